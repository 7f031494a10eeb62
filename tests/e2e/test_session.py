"""The user's session on a tunnel connection: buffered lines, keys, and the timers that close idle connections."""
import asyncio
import re
import socket
import subprocess

import pytest

from tunnels import GREEN, RESET, Service, Tunnels, asyncssh, run


async def open_x11(conn):
    """Opens a channel of type x11 towards the server (asyncssh only does this through its internals)."""
    from asyncssh.channel import SSHClientChannel
    from asyncssh.packet import String, UInt32
    chan = SSHClientChannel(conn, asyncio.get_running_loop(), None, "strict", 2097152, 32768)
    await chan._open(b"x11", String("127.0.0.1"), UInt32(6010))


def test_lines_before_session_arrive_in_order(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service()

    async def scenario():
        async with await t.connect("alice") as conn:
            first = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            await conn.forward_remote_port("web", 7000, "127.0.0.1", svc.port)
            proc = await conn.create_process()
            want = (f"{GREEN}Forwarding TCP connections from localhost:{first.get_port()}\r\n{RESET}"
                    f"{GREEN}Forwarding TCP traffic from web:7000\r\n{RESET}")
            assert await asyncio.wait_for(proc.stdout.readexactly(len(want)), 10) == want
            # Enter answers with a new line; several bytes at once (pasted text) are ignored.
            proc.stdin.write("pasted")
            proc.stdin.write("\r")
            assert await asyncio.wait_for(proc.stdout.readexactly(2), 10) == "\r\n"
            # Ctrl-C closes the session channel, not the connection.
            proc.stdin.write("\x03")
            await asyncio.wait_for(proc.wait_closed(), 10)
            await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            # Channels that are neither sessions nor direct-tcpip are refused as unknown.
            with pytest.raises(asyncssh.ChannelOpenError) as e:
                await open_x11(conn)
            assert (e.value.code, e.value.reason) == (3, "unknown channel type: x11")

    run(scenario())


def test_lines_are_dropped_without_a_session(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service()

    async def scenario():
        async with await t.connect("alice") as conn:
            await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            await asyncio.to_thread(t.server.wait_for, "timed out waiting for initial session")
            proc = await conn.create_process()
            later = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            want = f"{GREEN}Forwarding TCP connections from localhost:{later.get_port()}\r\n{RESET}"
            assert await asyncio.wait_for(proc.stdout.readexactly(len(want)), 10) == want

    run(scenario())


def test_connection_without_forward_is_closed(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)

    async def scenario():
        async with await t.connect("alice") as conn:
            await conn.create_process()
            await asyncio.wait_for(conn.wait_closed(), 25)

    run(scenario())
    t.server.wait_for("closing SSH connection with no accepted forwarding")


def test_no_active_use_timeout(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server, env={"SSH_NO_ACTIVE_USE_TIMEOUT": "1s"})
    svc = Service()

    async def scenario():
        async with await t.connect("alice") as conn:
            listener = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            listener.close()
            # A new use in time keeps the connection: it is still there well after the timeout.
            kept = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            await asyncio.sleep(2)
            probe = await conn.forward_remote_port("localhost", 0, "127.0.0.1", svc.port)
            probe.close()
            kept.close()
            # The last use ended: closed a second later.
            await asyncio.wait_for(conn.wait_closed(), 10)

    run(scenario())


async def refused_exec(conn, command):
    """Runs a command the server refuses; returns what it wrote to standard error first. Clients drop data
    that arrives before the refusal of their request, so the channel's input is watched underneath."""
    from asyncssh.channel import SSHClientChannel
    got = []
    orig = SSHClientChannel._accept_data

    def spy(self, data, datatype=None):
        got.append(data if isinstance(data, bytes) else data.encode())
        return orig(self, data, datatype)

    SSHClientChannel._accept_data = spy
    try:
        with pytest.raises(asyncssh.ChannelOpenError):
            await conn.create_session(asyncssh.SSHClientSession, command)
    finally:
        SSHClientChannel._accept_data = orig
    return b"".join(got).decode()


def test_proxy_options_on_the_command_line(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)

    async def scenario():
        async with await t.connect("alice") as conn:
            # A bad option is refused with the reason on standard error; the connection stays.
            err = await refused_exec(conn, "--https-only --bogus")
            assert err.startswith("Zelvio: supported options: ") and err.endswith("\r\n")
            # The first good command configures the connection; a second session cannot change it.
            good = await conn.create_process("--https-only")
            err = await refused_exec(conn, "--https-only")
            assert err == "Zelvio: proxy options require the initial SSH session\r\n"
            good.stdin.write("\r")
            assert await asyncio.wait_for(good.stdout.readexactly(2), 10) == "\r\n"

    run(scenario())


def _red_line_for(t, user, request):
    """Asks for one forward with OpenSSH and returns the red line the session shows."""
    from tunnels import RED, Reader
    from web import forward_command
    client = forward_command(t, user, request)
    out = Reader(client.stdout)
    try:
        return out.wait_for(re.escape(RED) + r"([^\r\x1b]*)").group(1)
    finally:
        client.kill()
        client.wait()


def test_every_refused_forward_says_why(tmp_path, start_server, backend):
    from web import TXTServer, fingerprint, forward_command, start_forward
    dns = TXTServer({"bare.example.test": []})
    t = Tunnels(tmp_path, start_server, "-tcp_port_lower_bound", "1024",
                env={"SSHTUNNEL_TEST_DNS_SERVER": dns.address, "MAX_PORT_FORWARDINGS": "3", "SSH_START_BURST": "100"})
    svc = Service()
    busy = socket.socket()
    busy.bind(("", 0))
    busy.listen()
    busy_port = busy.getsockname()[1]
    held = []
    try:
        held.append(start_forward(t, "bob", f"shop:80:localhost:{backend.port}")[0])
        held.append(forward_command(t, "bob", f"db:5432:localhost:{svc.port}"))
        t.server.wait_for(r"Private forwarding started")
        alice_fp = fingerprint(tmp_path / "alice.pub")
        cases = [
            (f"shop:80:localhost:{backend.port}", "Subdomain shop.localhost is already taken. Please choose another."),
            (f"db:5432:localhost:{svc.port}", "Port forwarding failed; alias/port db:5432 already taken"),
            (f"admin:80:localhost:{backend.port}", "Subdomain admin.localhost is reserved. Please choose another."),
            (f"{busy_port}:localhost:{svc.port}",
             f"Port {busy_port} is already taken. Choose another, or 0 for any free port."),
            (f"1000:localhost:{svc.port}", "Public forwarding of ports lower than 1024 is disallowed."),
            (f"bare.example.test:80:localhost:{backend.port}",
             "Domain bare.example.test is not proven for your key: no TXT record at "
             f"_zelvio-authkey.bare.example.test or bare.example.test lists {alice_fp}. "
             f'Publish "{alice_fp}" at _zelvio-authkey.bare.example.test.'),
        ]
        for request, expected in cases:
            assert _red_line_for(t, "alice", request).startswith(expected), request
        held.append(forward_command(t, "bob", f"0:localhost:{svc.port}"))
        t.server.wait_for(r'msg="TCP forwarding started"')
        assert _red_line_for(t, "alice", f"0:localhost:{svc.port}") == "Port forwarding limit reached"
    finally:
        for c in held:
            c.kill()
            c.wait()
        busy.close()
        dns.close()


def test_a_connection_without_tunnels_hears_how_to_ask_for_one(tmp_path, start_server):
    from tunnels import Reader
    t = Tunnels(tmp_path, start_server)
    client = t.ssh("alice", "-T")
    out = Reader(client.stdout)
    try:
        out.wait_for(r"No tunnel is open on this connection\. To publish a local web service, connect with "
                     r"-R 80:localhost:PORT")
    finally:
        client.kill()
        client.wait()


def test_list_shows_the_identitys_tunnels_over_all_its_connections(tmp_path, start_server, backend):
    from web import forward_command, start_forward
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    held = []
    try:
        web, _, host, url = start_forward(t, "alice", f"80:localhost:{backend.port}")
        held.append(web)
        held.append(forward_command(t, "alice", f"0:localhost:{svc.port}"))
        port = int(t.server.wait_for(r'msg="TCP forwarding started" pf.Port=(\d+)').group(1))
        held.append(start_forward(t, "bob", f"bobs:80:localhost:{backend.port}")[0])
        listing = subprocess.run([*t.ssh_args("alice", "-T"), "alice@127.0.0.1", "--", "--list"],
                                 capture_output=True, timeout=30)
        text = listing.stdout.decode()
        assert listing.returncode == 0, listing.stderr
        lines = text.splitlines()
        assert lines[0] == "Tunnels open for your key:", text
        assert re.fullmatch(rf"  HTTP  {re.escape(url)}  up \d+s", lines[1]), text
        assert re.fullmatch(rf"  TCP   localhost:{port}  up \d+s", lines[2]), text
        assert "bobs" not in text and len(lines) == 3
        # "--list" is an option like the others: refused with a value, and listed in the usage text.
        bad = subprocess.run([*t.ssh_args("alice", "-T"), "alice@127.0.0.1", "--", "--list=x"],
                             capture_output=True, timeout=30)
        assert b"--remove-request-header=NAME, --list, --basic-auth=USER:PASSWORD" in bad.stderr
    finally:
        for c in held:
            c.kill()
            c.wait()
