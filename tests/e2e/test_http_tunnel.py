"""HTTP forwards end to end: OpenSSH publishes a local web service, curl visits it through the server's edge."""
import http.server
import json
import re
import subprocess
import threading

import pytest

from tunnels import GREEN, RED, RESET, Reader, Tunnels


class Backend:
    """A local web service that answers every request with its method, path, headers and body as JSON."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _body(self):
                if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _answer(self):
                body = json.dumps({"method": self.command, "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": self._body().decode(errors="replace")}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("X-Backend", "yes")
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = _answer

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.close()


def curl(http_port, host, path="/", *args):
    """Returns (status, headers text, body bytes) of one request to the public HTTP listener."""
    out = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", "-H", f"Host: {host}", *args,
                          f"http://127.0.0.1:{http_port}{path}"], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return status, head.decode(errors="replace"), body


def start_forward(t, user, spec):
    client = t.ssh(user, "-T", "-R", spec)
    out = Reader(client.stdout)
    m = out.wait_for(re.escape(GREEN) + r"Forwarding HTTP traffic from http://([^:/\s]+):(\d+)\r\n")
    return client, out, m.group(1)


def test_request_reaches_local_service(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    client, _, host = start_forward(t, "alice", f"80:localhost:{backend.port}")
    try:
        assert re.fullmatch(r"[a-z]{5,17}\.localhost", host)
        status, head, body = curl(http_port, host, "/hello?x=1", "-H", "X-Forwarded-For: 6.6.6.6")
        assert status == 200, head
        seen = json.loads(body)
        assert seen["path"] == "/hello?x=1"
        assert "6.6.6.6" not in seen["headers"].get("x-forwarded-for", ""), "client-supplied forwarding header kept"
        assert "x-backend: yes" in head.lower()
        # A chunked upload streams through and arrives whole.
        status, _, body = curl(http_port, host, "/up", "-X", "POST", "-H", "Transfer-Encoding: chunked",
                               "--data-binary", "a" * 100000)
        assert status == 200 and json.loads(body)["body"] == "a" * 100000
        # Unknown names get 502 with an empty body.
        status, _, body = curl(http_port, "nobody.localhost")
        assert (status, body) == (502, b"")
    finally:
        client.kill()
        client.wait()
    # After the owner's forward ends its name no longer routes.
    t.server.wait_for(r'msg="HTTP forwarding ended"')
    status, _, body = curl(http_port, host)
    assert (status, body) == (502, b"")


def test_names_stable_explicit_and_reserved(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    first, _, word = start_forward(t, "alice", f"80:localhost:{backend.port}")
    first.kill()
    first.wait()
    t.server.wait_for(r'msg="HTTP forwarding ended"')
    again, _, word_again = start_forward(t, "alice", f"80:localhost:{backend.port}")
    try:
        assert word_again == word, "the same address and user get the same name"
        # While it is held, the next connection of the same user gets the next word.
        other, _, other_word = start_forward(t, "alice", f"80:localhost:{backend.port}")
        other.kill()
        assert other_word != word
        named, _, named_host = start_forward(t, "bob", f"myname:80:localhost:{backend.port}")
        named.kill()
        assert named_host == "myname.localhost"
        reserved = t.ssh("bob", "-T", "-R", f"admin:80:localhost:{backend.port}")
        out = Reader(reserved.stdout)
        out.wait_for(re.escape(RED))
        reserved.kill()
        assert "admin" in out.text() and GREEN not in out.text()
    finally:
        again.kill()
