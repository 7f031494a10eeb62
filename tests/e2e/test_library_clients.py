"""SSH libraries with their defaults: paramiko and libssh send "" as the bind address, and libssh's cipher list
ends with a comma. Each logs in, gets a public port for port 0 (with the port in the reply) and an HTTP name
for port 80, and carries a visitor's bytes."""
import re
import shutil
import subprocess
import warnings

import pytest

from tunnels import Reader, Service, Tunnels, exchange

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    paramiko = pytest.importorskip("paramiko")

HERE = __import__("pathlib").Path(__file__).resolve().parent


def test_paramiko_with_its_defaults(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect("127.0.0.1", t.port, username="alice", key_filename=str(t.keys["alice"]), look_for_keys=False,
                   allow_agent=False, timeout=15)
    try:
        transport = client.get_transport()
        port = transport.request_port_forward("", 0)
        assert port != 0
        assert transport.request_port_forward("", 80) == 80
        url = t.server.wait_for(r'msg="HTTP forwarding started" url=(\S+)').group(1)
        assert re.fullmatch(r"http://[a-z]+(-[a-z]+)*\.localhost:\d+", url), url

        import threading
        answer = {}
        visitor = threading.Thread(target=lambda: answer.update(got=exchange(port, b"z" * 100_000)))
        visitor.start()
        channel = transport.accept(15)
        assert channel is not None
        # Relay the visitor to the local service the way a client's forward would.
        import socket
        with socket.create_connection(("127.0.0.1", svc.port)) as local:
            data = b""
            while True:
                piece = channel.recv(65536)
                if not piece:
                    break
                data += piece
            local.sendall(data)
            local.shutdown(socket.SHUT_WR)
            channel.sendall(local.recv(4096))
        channel.shutdown_write()
        visitor.join(15)
        channel.close()
        assert answer.get("got") == b"got 100000"
    finally:
        client.close()


def test_libssh_with_its_defaults(tmp_path, start_server):
    if not shutil.which("gcc"):
        pytest.skip("no C compiler")
    program = tmp_path / "libssh_forward"
    built = subprocess.run(["gcc", "-O1", "-o", str(program), str(HERE / "clients" / "libssh_forward.c"), "-lssh"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.fail("building the libssh client failed:\n" + built.stderr)
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    # libssh reads ~/.ssh/config and known_hosts; a home of its own keeps the caller's out.
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
    (home / ".ssh" / "config").write_text("StrictHostKeyChecking no\nUserKnownHostsFile /dev/null\n")
    for forward_port in (0, 80):
        client = subprocess.Popen([str(program), "127.0.0.1", str(t.port), "alice", str(t.keys["alice"]),
                                   str(forward_port), str(svc.port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out = Reader(client.stdout)
        try:
            bound = int(out.wait_for(r"bound (\d+)\n", timeout=20).group(1))
            if forward_port == 0:
                assert bound != 0
                assert exchange(bound, b"q" * 50_000) == b"got 50000"
                out.wait_for("relayed")
            else:
                url = t.server.wait_for(r'msg="HTTP forwarding started" url=(\S+)').group(1)
                assert re.fullmatch(r"http://[a-z]+(-[a-z]+)*\.localhost:\d+", url), url
        finally:
            client.kill()
            client.wait()
            if client.returncode not in (0, -9):
                print(client.stderr.read().decode(errors="replace"))
