"""Operator endpoints: metrics on the monitoring listener, and the admin API behind its token."""
import json
import urllib.error
import urllib.request


def get(url, headers=None, data=None, method=None):
    req = urllib.request.Request(url, headers=headers or {}, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()
    except (OSError, ConnectionError) as e:  # not an HTTP listener (the SSH port)
        return None, None, str(e)


def test_metrics_and_admin(start_server):
    s = start_server("-monitoring_addr", "127.0.0.1:0", "-admin_listen_addr", "127.0.0.1:0",
                     env={"ZELVIO_ADMIN_TOKEN": "s3cret"})
    s.wait_for(r'msg="Loaded SSH host keys"')
    # The listeners announce the configured addresses; find the bound ports from /proc.
    ports = listening_ports(s.proc.pid)
    metrics = None
    admin = None
    seen = []
    for port in ports:
        status, _, body = get(f"http://127.0.0.1:{port}/metrics")
        seen.append((port, status, body[:80]))
        if status == 200 and "ssh_connections_open" in body:
            metrics = (port, body)
        elif status == 404:  # the admin router knows one path only
            if get(f"http://127.0.0.1:{port}/admin/tunnels/disconnect-user", method="POST", data=b"{}")[0] == 401:
                admin = port
    assert metrics, seen
    assert "# TYPE ssh_connections_open gauge" in metrics[1]
    assert "process_resident_memory_bytes" in metrics[1]
    assert admin, ports
    status, ctype, body = get(f"http://127.0.0.1:{admin}/admin/tunnels/disconnect-user", method="POST",
                              headers={"Authorization": "Bearer wrong"}, data=b"{}")
    assert status == 401
    status, ctype, body = get(f"http://127.0.0.1:{admin}/admin/tunnels/disconnect-user", method="POST",
                              headers={"Authorization": "Bearer s3cret"}, data=b"{}")
    assert status == 400 and body.strip() == "user_id required", (status, body)
    assert s.stop() == 0


def listening_ports(pid):
    """TCP ports the process listens on (from its socket inodes)."""
    import os
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:
                    ports.append(int(parts[1].split(":")[1], 16))
    return ports


def gauge(body, name):
    for line in body.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError(f"no {name} in metrics")


def test_gauges_follow_real_tunnels_and_admin_ends_http_tunnels(tmp_path, start_server):
    import asyncio
    from tunnels import Service, Tunnels, run

    t = Tunnels(tmp_path, start_server, "-monitoring_addr", "127.0.0.1:0", "-admin_listen_addr", "127.0.0.1:0",
                env={"ZELVIO_ADMIN_TOKEN": "s3cret"})
    ports = listening_ports(t.server.proc.pid)
    monitoring = next(p for p in ports if get(f"http://127.0.0.1:{p}/metrics")[0] == 200)
    admin = next(p for p in ports if get(f"http://127.0.0.1:{p}/admin/tunnels/disconnect-user", method="POST",
                                         data=b"{}")[0] == 401)
    echo = Service("echo")

    async def scenario():
        async with await t.connect("alice") as alice, await t.connect("bob") as bob:
            await alice.forward_remote_port("localhost", 80, "127.0.0.1", echo.port)
            tcp = await alice.forward_remote_port("localhost", 0, "127.0.0.1", echo.port)
            await alice.forward_remote_port("db", 5432, "127.0.0.1", echo.port)
            visitor_r, visitor_w = await asyncio.open_connection("127.0.0.1", tcp.get_port())
            visitor_w.write(b"x")
            await visitor_r.readexactly(1)
            bridge_r, bridge_w = await bob.open_connection("db", 5432)
            bridge_w.write(b"y")
            await bridge_r.readexactly(1)

            body = (await asyncio.to_thread(get, f"http://127.0.0.1:{monitoring}/metrics"))[2]
            want = {"active_http_tunnels": 1, "active_tcp_tunnels": 1, "active_tunnels": 1,
                    "tcp_ch_to_conn_copiers": 1, "tcp_conn_to_ch_copiers": 1, "ssh_private_tcp_connections": 1,
                    "ssh_connections_with_active_use": 2, "ssh_connections_established": 2,
                    "websocket_ch_to_conn_copiers": 0, "anonymous_http_tunnels": 0}
            assert {k: gauge(body, k) for k in want} == want
            assert "zelvio_standalone_plugin_calls_total{" not in body, "no plugin series without a plugin"

            # The admin disconnect ends the user's HTTP tunnels only.
            user_id = "standalone:" + fingerprint(tmp_path / "alice.pub")
            status, _, answer = await asyncio.to_thread(
                get, f"http://127.0.0.1:{admin}/admin/tunnels/disconnect-user", {"Authorization": "Bearer s3cret"},
                json.dumps({"user_id": user_id}).encode(), "POST")
            assert status == 200, answer
            assert json.loads(answer)["count"] == 1
            body = (await asyncio.to_thread(get, f"http://127.0.0.1:{monitoring}/metrics"))[2]
            assert (gauge(body, "active_http_tunnels"), gauge(body, "active_tcp_tunnels")) == (0, 1)
            visitor_w.close()
            bridge_w.close()

    run(scenario())


def fingerprint(pub):
    import subprocess
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(pub)], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[1]  # "SHA256:..." 


def test_head_answers_carry_no_body(start_server):
    import http.client
    s = start_server("-monitoring_addr", "127.0.0.1:0")
    s.wait_for(r'msg="SSH serving')
    port = next(p for p in listening_ports(s.proc.pid) if get(f"http://127.0.0.1:{p}/metrics")[0] == 200)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    # On one kept-alive connection: a body after the HEAD answer would be read as the next answer.
    conn.request("HEAD", "/metrics")
    head = conn.getresponse()
    assert head.status == 200 and int(head.getheader("Content-Length")) > 0
    assert head.read() == b""
    conn.request("GET", "/debug/pprof/cmdline")
    res = conn.getresponse()
    assert res.status == 200 and res.read().startswith(b"/")
    conn.close()


def test_operator_listeners_do_not_wait_on_strangers(start_server):
    import socket
    import time
    s = start_server("-monitoring_addr", "127.0.0.1:0", "-admin_listen_addr", "127.0.0.1:0",
                     env={"ZELVIO_ADMIN_TOKEN": "s3cret"})
    s.wait_for(r'msg="Loaded SSH host keys"')
    admin = monitoring = None
    for port in listening_ports(s.proc.pid):
        status, _, body = get(f"http://127.0.0.1:{port}/metrics")
        if status == 200 and "ssh_connections_open" in body:
            monitoring = port
        elif status == 404 and get(f"http://127.0.0.1:{port}/admin/tunnels/disconnect-user", method="POST")[0] == 401:
            admin = port
    assert admin and monitoring

    def ends_within(sock, seconds):
        """Everything the server sends until it closes, or None if it is still open after the time."""
        sock.settimeout(seconds)
        got = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    return got
                got += chunk
        except socket.timeout:
            return None

    # Without the token the answer comes from the header alone: the announced megabyte is never awaited.
    c = socket.create_connection(("127.0.0.1", admin))
    c.sendall(b"POST /admin/tunnels/disconnect-user HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer wrong\r\n"
              b"Content-Length: 1000000\r\n\r\n")
    got = ends_within(c, 3)
    assert got is not None and got.startswith(b"HTTP/1.1 401 "), got
    # With the token, a body that never comes is given up after 5 s.
    c = socket.create_connection(("127.0.0.1", admin))
    c.sendall(b"POST /admin/tunnels/disconnect-user HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer s3cret\r\n"
              b"Content-Length: 100\r\n\r\n{")
    started = time.monotonic()
    assert ends_within(c, 15) is not None
    assert 4 < time.monotonic() - started < 12
    # The monitoring listener closes a connection that never sends its request.
    c = socket.create_connection(("127.0.0.1", monitoring))
    started = time.monotonic()
    assert ends_within(c, 15) == b""
    assert time.monotonic() - started < 12
    assert s.stop() == 0
