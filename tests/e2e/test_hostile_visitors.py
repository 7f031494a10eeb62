"""Strangers on the public HTTP listener, before any tunnel is involved: connection caps, the budget for
unfinished request headers, and exchange deadlines that cut silence but never bytes that keep moving."""
import re
import socket
import threading
import time

from tunnels import Tunnels
from web import curl, start_forward


def http_port_of(server):
    return int(server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def connect(port, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(source, 0))
    return s


def closed_by_server(s, timeout=10):
    """True when the server ends the connection (EOF or reset) within the timeout."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_connection_caps_close_at_accept_with_one_warning(start_server):
    server = start_server(env={"HTTP_MAX_CONNS_PER_IP": "3", "HTTP_MAX_CONNS": "5"})
    port = http_port_of(server)
    server.wait_for(r'msg="Configured tunnel limits".* httpMaxConnsPerIP=3 httpMaxConns=5 ')
    held = [connect(port) for _ in range(3)]
    try:
        over = [connect(port) for _ in range(3)]
        assert all(closed_by_server(s) for s in over), "past the per-address cap"
        server.wait_for(r'level=WARN msg="HTTP connection refused: too many open connections" '
                        r'remoteAddr=127\.0\.0\.1 cap="per client address" limit=3')
        # Another address has places of its own, until the cap in all.
        held += [connect(port, "127.0.0.2") for _ in range(2)]
        assert not any(closed_by_server(s, 0.5) for s in held)
        extra = connect(port, "127.0.0.3")
        assert closed_by_server(extra)
        # A connection that ends gives its place back.
        held.pop(0).close()
        # The server sees the close on its next read; a new connection finds the place free soon after.
        deadline = time.monotonic() + 10
        while True:
            again = connect(port, "127.0.0.3")
            again.sendall(b"GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n")
            try:
                answer = again.recv(100)
            except ConnectionResetError:
                answer = b""
            if answer or time.monotonic() > deadline:
                break
            again.close()
        assert answer.startswith(b"HTTP/1.1 502"), answer
        held.append(again)
        # One warn line for the burst, not one per refused connection.
        assert len([l for l in server.lines if "too many open connections" in l]) == 1
    finally:
        for s in held:
            s.close()


def test_unfinished_headers_share_a_bounded_budget(start_server):
    # Allocator quarantine off, so the figure is what the server holds, not what the sanitizer keeps.
    server = start_server(env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"})
    port = http_port_of(server)
    before = rss_kib(server.proc.pid)
    piece = b"a" * 65536
    header = b"GET / HTTP/1.1\r\nHost: x.localhost\r\nX-Filler: "
    socks, answers = [], []
    lock = threading.Lock()

    def send_unfinished(source):
        s = connect(port, source)
        with lock:
            socks.append(s)
        try:
            s.sendall(header)
            for _ in range(15):  # just under the 1 MiB a header may have
                s.sendall(piece)
        except OSError:
            pass

    # 300 connections from three addresses, under the per-address cap.
    threads = [threading.Thread(target=send_unfinished, args=(f"127.0.0.{2 + i % 3}",)) for i in range(300)]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        # The senders are done once the kernel holds their bytes; the server reads them after. Nothing to
        # await from outside, so wait until its memory stops moving.
        last, deadline = 0, time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(1)
            now = rss_kib(server.proc.pid)
            if abs(now - last) < 1024:
                break
            last = now
        grown_mib = (rss_kib(server.proc.pid) - before) / 1024
        for s in socks:
            s.settimeout(0.05)
            try:
                answers.append(s.recv(100))
            except OSError:
                answers.append(None)  # still waiting for the header's end
        refused = sum(1 for a in answers if a and a.startswith(b"HTTP/1.1 431"))
        waiting = sum(1 for a in answers if a is None)
        assert grown_mib < 64, f"RSS grew {grown_mib:.0f} MiB"
        assert refused > 0 and waiting > 0, (refused, waiting)
        # A normal visitor is still served meanwhile.
        status, _, body = curl(port, "nobody.localhost")
        assert (status, body) == (502, b"")
    finally:
        for s in socks:
            s.close()


def test_streams_that_keep_moving_outlive_the_deadlines_and_silence_does_not(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server, env={"HTTP_READ_TIMEOUT": "2s", "HTTP_WRITE_TIMEOUT": "2s"})
    port = http_port_of(t.server)
    client, _, host, _ = start_forward(t, "alice", f"80:localhost:{backend.port}")
    results = {}

    def event_stream():
        # Server-sent events, one a second for 7 s: three and a half times both deadlines.
        with connect(port) as s:
            s.sendall(f"GET /events?7 HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            got = b""
            s.settimeout(15)
            while b"data: 6" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            results["events"] = got.count(b"data: ")

    def slow_reader():
        # A download read slowly: the answer waits on the visitor, but bytes keep leaving.
        size = 8 << 20
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET /big?{size} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            total, tail, start = 0, b"", time.monotonic()
            s.settimeout(15)
            while not tail.endswith(b"\r\n0\r\n\r\n"):
                chunk = s.recv(64 * 1024)
                if not chunk:
                    break
                total += len(chunk)
                tail = (tail + chunk)[-16:]
                time.sleep(0.05)
            results["download_bytes"] = total
            results["download_seconds"] = time.monotonic() - start

    def slow_upload():
        # A body trickled in a piece a second for 7 s.
        with connect(port) as s:
            s.sendall(f"POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
            for _ in range(7):
                time.sleep(1)
                s.sendall(b"5\r\nhello\r\n")
            s.sendall(b"0\r\n\r\n")
            s.settimeout(15)
            results["upload"] = s.recv(4096)

    try:
        idle = connect(port)
        started = time.monotonic()
        workers = [threading.Thread(target=f) for f in (event_stream, slow_reader, slow_upload)]
        for w in workers:
            w.start()
        assert closed_by_server(idle, 10), "an idle connection is cut"
        assert time.monotonic() - started < 5
        for w in workers:
            w.join(60)
        assert results.get("events") == 7, results
        assert results.get("upload", b"").startswith(b"HTTP/1.1 200"), results
        assert results["download_seconds"] > 4, results  # it really was slower than the deadlines
        assert results["download_bytes"] > 8 << 20, results  # the whole body arrived
    finally:
        client.kill()
        client.wait()
