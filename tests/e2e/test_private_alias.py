"""Private aliases: registered by one user, reached by another through the server as jump host."""
import asyncio
import os
import shutil
import subprocess

import pytest

from tunnels import GREEN, RED, RESET, Reader, Service, Tunnels, asyncssh, keygen, run


@pytest.fixture
def sshd(tmp_path):
    """A real OpenSSH sshd on loopback that accepts bob's key: the alias owner's local SSH service."""
    if not shutil.which("sshd") and not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("sshd is not installed")
    d = tmp_path / "sshd"
    d.mkdir()
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    keygen(d / "hostkey")
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    (d / "config").write_text(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {d / 'hostkey'}
PidFile {d / 'sshd.pid'}
AuthorizedKeysFile {d / 'authorized_keys'}
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
""")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-f", str(d / "config"), "-D", "-e"], stderr=subprocess.PIPE)
    Reader(proc.stderr).wait_for("Server listening on")
    yield d, port
    proc.kill()
    proc.wait()


def test_jump_host_reaches_owners_sshd(tmp_path, start_server, sshd):
    sshd_dir, sshd_port = sshd
    t = Tunnels(tmp_path, start_server)
    (sshd_dir / "authorized_keys").write_text((tmp_path / "bob.pub").read_text())
    owner = t.ssh("alice", "-T", "-R", f"myalias:22:localhost:{sshd_port}")
    out = Reader(owner.stdout)
    try:
        out.wait_for("To connect")
        assert out.text() == (f"{GREEN}Forwarding SSH traffic from myalias:22\r\n{RESET}"
                              "To connect from a remote host: ssh -J localhost user@myalias\r\n")
        cfg = tmp_path / "jump_config"
        cfg.write_text(f"""Host jump
  HostName 127.0.0.1
  Port {t.port}
  User bob
Host *
  IdentityFile {t.keys['bob']}
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile {tmp_path / 'jump_known_hosts'}
""")
        user = os.environ.get("USER") or "root"
        done = subprocess.run(["ssh", "-F", str(cfg), "-J", "jump", f"{user}@myalias", "-s", "sftp"],
                              input=b"", capture_output=True, timeout=60)
        # The sftp subsystem answers nothing to empty input; reaching it means the hop worked: sshd saw bob's
        # key and accepted him.
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    finally:
        owner.kill()


def test_alias_claims_refusals_and_cancel(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service("echo")

    async def scenario():
        async with await t.connect("alice") as alice, await t.connect("bob") as bob:
            alice_out = await alice.create_process()
            bob_out = await bob.create_process()
            listener = await alice.forward_remote_port("db", 5432, "127.0.0.1", svc.port)
            line = await asyncio.wait_for(alice_out.stdout.readline(), 10)
            assert line == f"{GREEN}Forwarding TCP traffic from db:5432\r\n"

            # A second owner for the same alias and port is refused; another port is another key.
            with pytest.raises(asyncssh.ChannelListenError):
                await bob.forward_remote_port("db", 5432, "127.0.0.1", svc.port)
            other = await bob.forward_remote_port("db", 5433, "127.0.0.1", svc.port)
            want = (f"{RED}Port forwarding failed; alias/port db:5432 already taken\r\n{RESET}"
                    f"{GREEN}Forwarding TCP traffic from db:5433\r\n{RESET}")
            assert await asyncio.wait_for(bob_out.stdout.readexactly(len(want)), 10) == want
            other.close()

            for host in ("nosuch", "DB"):
                with pytest.raises(asyncssh.ChannelOpenError) as e:
                    await bob.open_connection(host, 5432)
                assert e.value.code == 2
                assert e.value.reason == f"Unknown alias/port combination {host}:5432"

            reader, writer = await bob.open_connection("db", 5432)
            writer.write(b"hello")
            assert await asyncio.wait_for(reader.readexactly(5), 10) == b"hello"
            # The owner's cancel ends every bridge into the alias and frees it at once.
            listener.close()
            await listener.wait_closed()
            assert await asyncio.wait_for(reader.read(), 10) == b""
            again = await bob.forward_remote_port("db", 5432, "127.0.0.1", svc.port)
            again.close()

    run(scenario())
