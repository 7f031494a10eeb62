"""What a tunnel owner controls from the command line: Basic credentials, visitor address rules, the request
log and the help text, with OpenSSH and asyncssh as the owners' clients."""
import asyncio
import concurrent.futures
import http.client
import json
import re
import socket
import subprocess
import threading
import time

import pytest

from tunnels import GREEN, Reader, Service, Tunnels, run
from web import curl, forward_command, start_forward


def http_port_of(server):
    return int(server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))


def test_basic_auth(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    port = http_port_of(t.server)
    client, _, host, _ = start_forward(t, "alice", f"locked:80:localhost:{backend.port}",
                                       "--basic-auth=j\u00f6rg:p\u00e4ss:w\u00f6rd")
    try:
        before = backend.connections
        for args in [(), ("-u", "j\u00f6rg:wrong"), ("-u", "jorg:p\u00e4ss:w\u00f6rd"), ("-u", "j\u00f6rg:p\u00e4ss"),
                     ("-H", "Authorization: Bearer x")]:
            status, head, body = curl(port, host, "/secret", *args)
            assert status == 401, args
            assert 'www-authenticate: basic realm="sshtunnel"' in head.lower(), head
            assert body == b"", body
        # Two credentials, the right one among them, are still refused.
        status, _, _ = curl(port, host, "/secret", "-u", "j\u00f6rg:p\u00e4ss:w\u00f6rd",
                            "-H", "Authorization: Basic Zm9vOmJhcg==")
        assert status == 401
        assert backend.connections == before  # nothing reached the service
        status, head, body = curl(port, host, "/secret", "-u", "j\u00f6rg:p\u00e4ss:w\u00f6rd")
        assert status == 200, head
        seen = json.loads(body)
        assert seen["path"] == "/secret"
        assert "authorization" not in seen["headers"]  # the owner's password never reaches the service
    finally:
        client.kill()
        client.wait()
    assert "p\u00e4ss" not in "\n".join(t.server.lines)


@pytest.mark.parametrize("listen,cases", [
    ("127.0.0.1:0", [("--allow-ip=127.0.0.0/8", 200), ("--deny-ip=127.0.0.1", 403), ("--allow-ip=10.0.0.0/8", 403)]),
    ("[::1]:0", [("--allow-ip=::1", 200), ("--allow-ip=2001:db8::/32,10.0.0.0/8", 403), ("--deny-ip=::/0", 403),
                 ("--allow-ip=::1/128 --deny-ip=::1", 403)]),  # deny wins
])
def test_visitor_address_rules_http(tmp_path, start_server, backend, listen, cases):
    t = Tunnels(tmp_path, start_server, "-http_listen_addr", listen, env={"SSH_START_BURST": "100"})
    address, port = t.server.wait_for(r"HTTP serving (127\.0\.0\.1|\[::1\]):(\d+)").groups()
    for i, (options, want) in enumerate(cases):
        client, _, host, _ = start_forward(t, "alice", f"acl{i}:80:localhost:{backend.port}", *options.split())
        try:
            before = backend.connections
            out = subprocess.run(["curl", "-sS", "-i", "-g", f"http://{address}:{port}/x", "-H", f"Host: {host}"],
                                 capture_output=True, timeout=30)
            head, _, body = out.stdout.partition(b"\r\n\r\n")
            assert int(head.split()[1]) == want, (options, out)
            if want == 403:
                assert body == b"" and backend.connections == before
        finally:
            client.kill()
            client.wait()


def test_visitor_address_rules_public_tcp(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    svc = Service()
    refused = forward_command(t, "alice", f"0:localhost:{svc.port}", "--deny-ip=127.0.0.0/8")
    allowed = forward_command(t, "bob", f"0:localhost:{svc.port}", "--allow-ip=127.0.0.1,::1", "--log-requests")
    try:
        pattern = re.escape(GREEN) + r"Forwarding TCP connections from localhost:(\d+)"
        refused_port = int(Reader(refused.stdout).wait_for(pattern).group(1))
        allowed_out = Reader(allowed.stdout)
        allowed_port = int(allowed_out.wait_for(pattern).group(1))
        with socket.create_connection(("127.0.0.1", refused_port), timeout=10) as s:
            assert s.recv(100) == b""  # closed at once
        assert svc.conns == []  # no channel was opened
        with socket.create_connection(("127.0.0.1", allowed_port), timeout=10) as s:
            s.sendall(b"hello")
            s.shutdown(socket.SHUT_WR)
            assert s.recv(100) == b"got 5"
        # The owner's log: a line when the visitor came, one when it left, with the bytes each way.
        allowed_out.wait_for(rf"127\.0\.0\.1 TCP connected to port {allowed_port}\r\n")
        allowed_out.wait_for(r"127\.0\.0\.1 TCP closed after \d+\.\ds, 5 bytes from the visitor, 5 bytes to the visitor\r\n")
    finally:
        for c in (refused, allowed):
            c.kill()
            c.wait()


def test_rules_hold_for_a_visitor_ahead_of_the_session_command(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    port = http_port_of(t.server)
    result = {}

    def visit():
        result["status"] = curl(port, "early.localhost", "/early")[0]

    async def scenario():
        async with await t.connect("alice") as conn:
            await conn.forward_remote_port("early", 80, "127.0.0.1", backend.port)
            visitor = threading.Thread(target=visit)
            visitor.start()
            # The visitor's request is with the server (held) before the command arrives.
            await asyncio.sleep(0.3)
            assert visitor.is_alive()
            proc = await conn.create_process("--deny-ip=127.0.0.1")
            await asyncio.get_running_loop().run_in_executor(None, visitor.join, 10)
            proc.close()

    before = backend.connections
    run(scenario())
    assert result["status"] == 403
    assert backend.connections == before


def test_request_log(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    port = http_port_of(t.server)
    client, out, host, _ = start_forward(t, "alice", f"logged:80:localhost:{backend.port}", "--log-requests")
    try:
        status, _, body = curl(port, host, "/first?a=1")
        assert status == 200
        line = out.wait_for(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 127\.0\.0\.1 GET /first\?a=1 200 \d+ms (\d+) bytes\r\n")
        assert int(line.group(1)) == len(body)
        status, _, _ = curl(port, host, "/missing", "-X", "DELETE")
        out.wait_for(r"127\.0\.0\.1 DELETE /missing 501 \d+ms \d+ bytes\r\n")
        # A flood: every visitor is served; the session gets at most 20 lines a second and counts of the rest,
        # which add up to the requests made.
        def visitor(n):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            statuses = []
            for i in range(n):
                c.request("GET", f"/flood/{i}", headers={"Host": host})
                r = c.getresponse()
                r.read()
                statuses.append(r.status)
            c.close()
            return statuses

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            results = list(pool.map(visitor, [20] * 10))
        elapsed = time.monotonic() - started
        assert all(status == 200 for statuses in results for status in statuses)
        deadline = time.monotonic() + 10
        while True:
            flood_lines = len(re.findall(r"GET /flood/", out.text()))
            summarized = sum(int(n) for n in re.findall(r"(\d+) more requests\r\n", out.text()))
            if flood_lines + summarized == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert flood_lines + summarized == 200, out.text()
        assert summarized > 0 and flood_lines <= 20 * (elapsed + 2), (flood_lines, elapsed)
    finally:
        client.kill()
        client.wait()


def test_request_log_without_a_session_keeps_visitors_served(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    port = http_port_of(t.server)

    async def scenario():
        async with await t.connect("alice") as conn:
            await conn.forward_remote_port("quiet", 80, "127.0.0.1", backend.port)
            proc = await conn.create_process("--log-requests")
            assert (await asyncio.wait_for(proc.stdout.readline(), 10)).startswith(GREEN + "Forwarding HTTP")
            # The owner's session goes away; the tunnel stays, and visitors must not notice.
            proc.close()
            await proc.wait_closed()
            statuses = await asyncio.get_running_loop().run_in_executor(
                None, lambda: [curl(port, "quiet.localhost", f"/q{i}")[0] for i in range(30)])
            assert statuses == [200] * 30

    run(scenario())


def test_help(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server)
    out = subprocess.run([*t.ssh_args("alice", "-T"), "alice@127.0.0.1", "--", "--help"],
                         capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode()
    for option in ["--host-header=HOST[:PORT]", "--https-only", "--request-header=NAME:VALUE",
                   "--remove-request-header=NAME", "--list", "--basic-auth=USER:PASSWORD", "--allow-ip=CIDR[,CIDR...]",
                   "--deny-ip=CIDR[,CIDR...]", "--log-requests", "--help"]:
        assert re.search(rf"^  {re.escape(option)} +\S", text, re.M), option


def test_rules_that_come_late_apply_from_then_and_say_so(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    port = http_port_of(t.server)

    async def scenario():
        async with await t.connect("alice") as conn:
            await conn.forward_remote_port("late", 80, "127.0.0.1", backend.port)
            # Held until the server stops waiting for options, two seconds into the connection, then served.
            status = await asyncio.get_running_loop().run_in_executor(None, lambda: curl(port, "late.localhost")[0])
            assert status == 200
            proc = await conn.create_process("--deny-ip=127.0.0.1")
            line = await asyncio.wait_for(proc.stderr.readline(), 10)
            assert line.startswith("Zelvio: your options came late: access rules apply from now on"), line
            status = await asyncio.get_running_loop().run_in_executor(None, lambda: curl(port, "late.localhost")[0])
            assert status == 403
            proc.close()

    run(scenario())
