"""Public TCP forwards through the real server with real clients."""
import asyncio
import re
import shutil
import socket
import subprocess

import pytest

from tunnels import GREEN, RED, RESET, Reader, Service, Tunnels, exchange, run, asyncssh


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def test_openssh_port_zero_half_close(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    client = t.ssh("alice", "-T", "-R", f"0:localhost:{svc.port}")
    out, err = Reader(client.stdout), Reader(client.stderr)
    try:
        port = int(out.wait_for(re.escape(GREEN) + r"Forwarding TCP connections from localhost:(\d+)\r\n" + re.escape(RESET)).group(1))
        assert int(err.wait_for(r"Allocated port (\d+)").group(1)) == port
        # The visitor sends, shuts its write side down, and still gets the whole answer.
        payload = b"x" * 3_000_000
        assert exchange(port, payload) == b"got 3000000"
        t.server.wait_for(rf"TCP connection from 127\.0\.0\.1:\d+ to {port}")
    finally:
        client.kill()


def test_cancel_needs_bound_port_and_closes_visitors(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service("echo")

    async def scenario():
        async with await t.connect("alice") as conn:
            proc = await conn.create_process()
            listener = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            port = listener.get_port()
            assert port != 0
            line = await asyncio.wait_for(proc.stdout.readline(), 10)
            assert line == f"{GREEN}Forwarding TCP connections from localhost:{port}\r\n"
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"ping")
            assert await asyncio.wait_for(reader.readexactly(4), 10) == b"ping"
            # asyncssh cancels with the port it was given, so the forward is found and ends.
            listener.close()
            await listener.wait_closed()
            assert await asyncio.wait_for(reader.read(), 10) == b""
            writer.close()
            with pytest.raises(OSError):
                await asyncio.open_connection("127.0.0.1", port)

    run(scenario())
    t.server.wait_for(r'msg="TCP forwarding ended"')


def test_refusals_port_in_use_and_lower_bound(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    busy = socket.socket()
    busy.bind(("0.0.0.0", 0))
    busy.listen()
    busy_port = busy.getsockname()[1]

    async def scenario():
        async with await t.connect("alice") as conn:
            proc = await conn.create_process()
            with pytest.raises(asyncssh.ChannelListenError):
                await conn.forward_remote_port("localhost", busy_port, "127.0.0.1", svc.port)
            with pytest.raises(asyncssh.ChannelListenError):
                await conn.forward_remote_port("localhost", 1023, "127.0.0.1", svc.port)
            high = free_port()
            listener = await conn.forward_remote_port("localhost", high, "127.0.0.1", svc.port)
            assert listener.get_port() == high
            assert await asyncio.to_thread(exchange, high, b"abc") == b"got 3"
            # Each refusal its red line, saying why; then the forward that worked.
            want = (f"{RED}Port {busy_port} is already taken. Choose another, or 0 for any free port.\r\n{RESET}"
                    f"{RED}Public forwarding of ports lower than 1024 is disallowed. Choose a higher port, or "
                    f"specify a private alias, e.g. myalias:1023:localhost:1023.\r\n{RESET}"
                    f"{GREEN}Forwarding TCP connections from localhost:{high}\r\n{RESET}")
            got = await asyncio.wait_for(proc.stdout.readexactly(len(want)), 10)
            assert got == want

    run(scenario())
    busy.close()
    t.server.wait_for(rf"Failed to listen on :{busy_port}: ")


def test_max_port_forwardings(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server, env={"MAX_PORT_FORWARDINGS": "1"})
    svc = Service()

    async def scenario():
        async with await t.connect("alice") as conn:
            proc = await conn.create_process()
            first = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            with pytest.raises(asyncssh.ChannelListenError):
                await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            want = (f"{GREEN}Forwarding TCP connections from localhost:{first.get_port()}\r\n{RESET}"
                    f"{RED}Port forwarding limit reached{RESET}")
            assert await asyncio.wait_for(proc.stdout.readexactly(len(want)), 10) == want

    run(scenario())
    t.server.wait_for("Port forwarding request rejected: port forwarding limit reached")


def _dropbear_client(t, tmp_path, port, svc_port):
    key = tmp_path / "alice.dropbear"
    subprocess.run(["dropbearconvert", "openssh", "dropbear", str(t.keys["alice"]), str(key)], check=True,
                   capture_output=True)
    host_key = (tmp_path / "hostkey.pub")
    subprocess.run(f"ssh-keygen -y -f {tmp_path / 'hostkey'} > {host_key}", shell=True, check=True)
    (tmp_path / ".ssh").mkdir(exist_ok=True)
    # dbclient wants the bare "host type key" form, without a comment.
    kind, blob = host_key.read_text().split()[:2]
    (tmp_path / ".ssh" / "known_hosts").write_text(f"127.0.0.1 {kind} {blob}\n")
    return ["dbclient", "-N", "-T", "-W", "1048576", "-p", str(t.port), "-i", str(key),
            "-R", f"localhost:{port}:127.0.0.1:{svc_port}", "alice@127.0.0.1"]


def _putty_client(t, tmp_path, port, svc_port):
    key = tmp_path / "alice.ppk"
    subprocess.run(["puttygen", str(t.keys["alice"]), "-O", "private", "-o", str(key)], check=True,
                   capture_output=True)
    fp = subprocess.run(["ssh-keygen", "-l", "-f", str(tmp_path / "hostkey")], check=True, capture_output=True,
                        text=True).stdout.split()[1]
    return ["plink", "-batch", "-ssh", "-P", str(t.port), "-noagent", "-i", str(key), "-hostkey", fp, "-N",
            "-R", f"localhost:{port}:127.0.0.1:{svc_port}", "alice@127.0.0.1"]


@pytest.mark.parametrize("make_client", [_dropbear_client, _putty_client], ids=["dbclient", "plink"])
def test_other_clients_public_forward(tmp_path, start_server, make_client):
    program = {"_dropbear_client": "dbclient", "_putty_client": "plink"}[make_client.__name__]
    if not shutil.which(program):
        pytest.skip(f"{program} is not installed")
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    port = free_port()
    args = make_client(t, tmp_path, port, svc.port)
    client = subprocess.Popen(args, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        try:
            t.server.wait_for(rf'msg="TCP forwarding started" pf.Port={port}')
        except AssertionError:
            client.kill()
            raise AssertionError(f"{program} did not forward: {client.communicate()[1].decode(errors='replace')}")
        assert exchange(port, b"y" * 200_000) == b"got 200000"
    finally:
        client.kill()
        client.wait()


def test_all_interfaces_bind_addresses_are_public_and_port_zero_replies_carry_the_port(tmp_path, start_server):
    # Libraries send "" (RFC 4254: all protocol families), others "*", "0.0.0.0" or "::": each means what
    # "localhost" means here, a public forward. A port-0 request to a private alias gets its port (0) in the
    # reply, so that clients can parse it.
    t = Tunnels(tmp_path, start_server)
    svc = Service("echo")

    async def scenario():
        async with await t.connect("alice") as conn:
            for bind in ("", "*", "0.0.0.0", "::"):
                listener = await conn.forward_remote_port(bind, 0, "127.0.0.1", svc.port)
                port = listener.get_port()
                assert port != 0, bind
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(b"ping")
                assert await asyncio.wait_for(reader.readexactly(4), 10) == b"ping", bind
                writer.close()
                listener.close()
                await listener.wait_closed()
            web = await conn.forward_remote_port("", 80, "127.0.0.1", svc.port)
            alias = await conn.forward_remote_port("myalias", 0, "127.0.0.1", svc.port)
            assert alias.get_port() == 0
            web.close()
            alias.close()

    run(scenario())
    url = t.server.wait_for(r'msg="HTTP forwarding started" url=(\S+)').group(1)
    assert re.fullmatch(r"http://[a-z]+(-[a-z]+)*\.localhost:\d+", url), url
