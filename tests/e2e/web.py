"""Helpers for HTTP tunnel tests: a local web service, curl against the public listeners, forwards opened
with OpenSSH, and a DNS server that answers TXT questions from a table."""
import hashlib
import http.server
import json
import re
import socket
import struct
import subprocess
import threading

from tunnels import GREEN, Reader

# Headers the backend adds to every answer that the edge must not pass on to visitors.
LEAKED_RESPONSE_HEADER = ("X-Zelvio-Tunnel-User-Email", "owner@example.test")


def pattern_bytes(n):
    """n bytes of a repeating pattern that a dropped or reordered chunk would change."""
    block = bytes(range(251)) * 261  # 65511 bytes: not a power of two, so chunk edges never line up
    return (block * (n // len(block) + 1))[:n]


class Backend:
    """A local web service. Most paths answer with the request's method, path, headers and body as JSON;
    "/big?N" streams N pattern bytes chunked; "/events?N" sends N server-sent events a second apart; "/slow?S"
    answers after S seconds; "/ws" accepts an upgrade and
    then echoes raw bytes. It counts the TCP connections it accepted."""

    def __init__(self):
        backend = self
        self.connections = 0
        self._lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                with backend._lock:
                    backend.connections += 1
                super().setup()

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

            def _big(self, n):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                data = pattern_bytes(n)
                for at in range(0, n, 65536):
                    chunk = data[at:at + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")

            def _events(self, n):
                # Server-sent events: one a second, each flushed as it is written.
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(n):
                    event = b"data: %d\n\n" % i
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                    self.wfile.flush()
                    if i + 1 < n:
                        threading.Event().wait(1)
                self.wfile.write(b"0\r\n\r\n")

            def _websocket(self):
                self.send_response(101)
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.end_headers()
                self.wfile.flush()
                self.close_connection = True
                conn = self.connection
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)

            def _answer(self):
                path, _, query = self.path.partition("?")
                if path == "/big":
                    return self._big(int(query))
                if path == "/events":
                    return self._events(int(query))
                if path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
                    return self._websocket()
                if path == "/slow":
                    threading.Event().wait(float(query))
                received = self._body()
                body = json.dumps({"method": self.command, "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": received.decode(errors="replace"),
                                   "body_sha256": sha256(received)}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("X-Backend", "yes")
                self.send_header(*LEAKED_RESPONSE_HEADER)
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


def curl_raw(url, *args, timeout=30):
    return subprocess.run(["curl", "-sS", "-i", "--max-time", "20", *args, url], capture_output=True,
                          timeout=timeout)


def curl(http_port, host, path="/", *args):
    """Returns (status, headers text, body bytes) of one request to the public HTTP listener."""
    out = curl_raw(f"http://127.0.0.1:{http_port}{path}", "-H", f"Host: {host}", *args)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return status, head.decode(errors="replace"), body


def forward_command(t, user, request, *command, fail_fast=False):
    """An OpenSSH client asking for a remote forward, optionally with a command (proxy options)."""
    extra = ["-o", "ExitOnForwardFailure=yes"] if fail_fast else []
    # "--" keeps ssh from reading the options meant for the server as its own.
    tail = ["--", *command] if command else []
    return subprocess.Popen([*t.ssh_args(user, "-T", *extra, "-R", request), f"{user}@127.0.0.1", *tail],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def start_forward(t, user, request, *command):
    """Opens an HTTP forward; returns (client, stdout reader, host name, URL printed)."""
    client = forward_command(t, user, request, *command)
    out = Reader(client.stdout)
    m = out.wait_for(re.escape(GREEN) + r"Forwarding HTTP traffic from (https?://([^:/\s]+)(?::\d+)?)\r\n")
    return client, out, m.group(2), m.group(1)


def fingerprint(pub_path):
    """The SHA256:... fingerprint of a public key file."""
    out = subprocess.run(["ssh-keygen", "-l", "-f", str(pub_path)], capture_output=True, text=True, check=True)
    return out.stdout.split()[1]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class TXTServer:
    """A UDP name server on loopback. records maps a lower-case name to its TXT texts; a name in the table
    with an empty list exists without TXT records; every other name does not exist (NXDOMAIN). It counts
    the questions it was asked."""

    def __init__(self, records):
        self.records = {k.lower().rstrip("."): v for k, v in records.items()}
        self.asked = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            try:
                self.sock.sendto(self._answer(data), peer)
            except (OSError, IndexError, struct.error):
                pass

    def _answer(self, query):
        at, labels = 12, []
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode().lower())
            at += 1 + query[at]
        qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
        question = query[12:at + 5]
        name = ".".join(labels)
        self.asked.append(name)
        texts = self.records.get(name)
        rcode = 3 if texts is None else 0
        answers = b""
        for text in (texts or []) if qtype == 16 else []:
            raw = text.encode()
            rdata = b"".join(bytes([len(raw[i:i + 255])]) + raw[i:i + 255] for i in range(0, len(raw), 255))
            answers += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(rdata)) + rdata
        count = len(texts or []) if qtype == 16 else 0
        return query[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, count, 0, 0) + question + answers

    def close(self):
        self.sock.close()
