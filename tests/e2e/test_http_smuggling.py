"""Request smuggling through a real tunnel, with nginx and a plain Python HTTP/1.1 service as the local
service: a visitor who hides a request in a body the edge forwards must not get it run, and must not get
another visitor's response."""
import json
import shutil
import socket
import subprocess
import time

import pytest

from tunnels import Tunnels
from web import start_forward

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: evil.example\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_response(sock):
    """One response with a Content-Length body: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            return 0, data
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        more = sock.recv(65536)
        if not more:
            break
        body += more
    return int(head.split()[1]), body[:length]


def request(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(raw)
        return read_response(s)


def attack(port, host):
    return request(port, b"POST /attack HTTP/1.1\r\nHost: %s\r\nConnection: Content-Length\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (host.encode(), len(SMUGGLED), SMUGGLED))


def victim(port, host, path="/victim", token="VICTIM-TOKEN"):
    return request(port, b"GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
                         % (path.encode(), host.encode(), token.encode()))


@pytest.fixture
def nginx(tmp_path):
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    port = free_port()
    root = tmp_path / "nginx"
    root.mkdir()
    (root / "nginx.conf").write_text(f"""
daemon off;
worker_processes 1;
user root;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format paths "$request_method $request_uri";
  access_log {root}/access.log paths;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  keepalive_requests 1000;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200 "for $request_uri $http_authorization"; }}
  }}
}}
""")
    proc = subprocess.Popen([binary, "-p", str(root), "-c", str(root / "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert proc.poll() is None and time.monotonic() < deadline, (root / "error.log").read_text()
            time.sleep(0.05)
    proc.port = port
    proc.access_log = root / "access.log"
    yield proc
    proc.terminate()
    proc.wait(timeout=15)


def test_smuggled_request_never_reaches_nginx(tmp_path, start_server, nginx):
    t = Tunnels(tmp_path, start_server)
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    client, _, host, _ = start_forward(t, "alice", f"ngx:80:localhost:{nginx.port}")
    try:
        assert attack(http_port, host) == (200, b"for /attack ")
        assert victim(http_port, host) == (200, b"for /victim Bearer VICTIM-TOKEN")
        assert victim(http_port, host, "/next", "ATTACKER") == (200, b"for /next Bearer ATTACKER")
    finally:
        client.kill()
        client.wait()
    # The forward is gone with its client, so nginx has logged every request it was sent.
    nginx.terminate()
    nginx.wait(timeout=15)
    assert nginx.access_log.read_text().split("\n")[:-1] == ["POST /attack", "GET /victim", "GET /next"]


def test_smuggled_request_never_reaches_a_plain_python_service(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    client, _, host, _ = start_forward(t, "alice", f"py:80:localhost:{backend.port}")
    try:
        status, body = attack(http_port, host)
        assert status == 200
        seen = json.loads(body)
        assert seen["path"] == "/attack" and seen["body"] == SMUGGLED.decode()
        for path, token in (("/victim", "VICTIM-TOKEN"), ("/next", "ATTACKER")):
            status, body = victim(http_port, host, path, token)
            seen = json.loads(body)
            assert (status, seen["path"], seen["headers"]["authorization"]) == (200, path, f"Bearer {token}")
    finally:
        client.kill()
        client.wait()
