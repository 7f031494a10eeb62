"""The HTTP edge end to end with OpenSSH and curl: HTTPS, proxy options, header rules, custom domains proven
through DNS, upgrades that outlive the exchange timeouts, streaming and the backend pool."""
import concurrent.futures
import http.client
import json
import re
import socket
import subprocess
import threading

import pytest

from tunnels import GREEN, Tunnels
from web import (LEAKED_RESPONSE_HEADER, TXTServer, curl, curl_raw, fingerprint, forward_command, pattern_bytes,
                 sha256, start_forward)


def http_port_of(server):
    return int(server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))


def self_signed(tmp_path, name):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName=DNS:{name}"], check=True, capture_output=True)
    return cert, key


def test_https_visitors_and_https_only(tmp_path, start_server, backend):
    cert, key = self_signed(tmp_path, "secure.localhost")
    t = Tunnels(tmp_path, start_server, "-https_listen_addr", "127.0.0.1:0",
                "-tls_cert_path", str(cert), "-tls_key_path", str(key))
    http_port = http_port_of(t.server)
    https_port = int(t.server.wait_for(r"HTTPS serving 127\.0\.0\.1:(\d+)").group(1))
    client, _, host, url = start_forward(t, "alice", f"secure:80:localhost:{backend.port}", "--https-only")
    try:
        # With an HTTPS listener the printed address is the HTTPS one.
        assert re.fullmatch(r"https://secure\.localhost(:\d+)?", url), url
        url = f"https://secure.localhost:{https_port}"
        out = curl_raw(f"{url}/over/tls?q=1", "--cacert", str(cert),
                       "--resolve", f"secure.localhost:{https_port}:127.0.0.1")
        assert out.returncode == 0, out.stderr.decode(errors="replace")
        head, _, body = out.stdout.partition(b"\r\n\r\n")
        assert head.split()[1] == b"200", head
        seen = json.loads(body)
        assert seen["path"] == "/over/tls?q=1"
        assert seen["headers"]["x-forwarded-proto"] == "https"
        assert seen["headers"]["x-forwarded-host"] == f"secure.localhost:{https_port}"
        # Plain HTTP to an --https-only tunnel is sent to the same URL on the HTTPS listener, without
        # reaching the service.
        before = backend.connections
        status, head, _ = curl(http_port, f"secure.localhost:{http_port}", "/p?x=1")
        assert status == 307
        assert f"location: https://secure.localhost:{https_port}/p?x=1" in head.lower()
        assert backend.connections == before
    finally:
        client.kill()
        client.wait()


def test_tls_suites_order_and_alpn(tmp_path, start_server):
    cert, key = self_signed(tmp_path, "tls.localhost")
    t = Tunnels(tmp_path, start_server, "-https_listen_addr", "127.0.0.1:0",
                "-tls_cert_path", str(cert), "-tls_key_path", str(key))
    port = int(t.server.wait_for(r"HTTPS serving 127\.0\.0\.1:(\d+)").group(1))

    def handshake(*args):
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "tls.localhost",
                              *args], input=b"", capture_output=True, timeout=30).stdout.decode(errors="replace")
        m = re.search(r"Cipher is (\S+)", out)
        return (m.group(1) if m and m.group(1) != "(NONE)" else None), out

    cases = [
        # TLS 1.2: forward-secret AEAD suites only, in the server's order.
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], "ECDHE-ECDSA-AES128-GCM-SHA256"),
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"], "ECDHE-ECDSA-CHACHA20-POLY1305"),
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"], None),
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"],
         "ECDHE-ECDSA-AES128-GCM-SHA256"),
        (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], None),
        (["-tls1_3"], "TLS_AES_256_GCM_SHA384"),
    ]
    for args, want in cases:
        got, out = handshake(*args)
        assert got == want, (args, out[-600:])
    _, out = handshake("-alpn", "h2,http/1.1")
    assert "ALPN protocol: http/1.1" in out
    _, out = handshake("-alpn", "h2")
    assert "No ALPN negotiated" in out
    assert t.server.stop() == 0


def test_proxy_options_and_header_rules(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    http_port = http_port_of(t.server)
    client, _, host, _ = start_forward(t, "alice", f"opts:80:localhost:{backend.port}",
                                       "--host-header=internal.example:8443", "--request-header=X-Team:blue",
                                       "--remove-request-header=user-agent")
    try:
        status, head, body = curl(http_port, host, "/h", "-H", "X-Zelvio-Tunnel-ID: forged",
                                  "-H", "X-Real-Ip: 6.6.6.6", "-H", "Forwarded: for=6.6.6.6",
                                  "-H", "X-Forwarded-Host: evil.example", "-H", "X-Team: red")
        assert status == 200, head
        seen = json.loads(body)["headers"]
        assert seen["host"] == "internal.example:8443"
        assert seen["x-team"] == "blue"
        assert "user-agent" not in seen
        # Client-supplied forwarding and internal headers are gone; the edge's own are set.
        for name in ("x-zelvio-tunnel-id", "forwarded"):
            assert name not in seen, name
        assert seen["x-forwarded-for"] == seen["x-real-ip"] == "127.0.0.1"
        assert seen["x-forwarded-host"] == "opts.localhost"
        assert seen["x-forwarded-proto"] == "http"
        # Internal headers from the local service do not reach the visitor; its own headers do.
        assert LEAKED_RESPONSE_HEADER[0].lower() not in head.lower()
        assert "x-backend: yes" in head.lower()
    finally:
        client.kill()
        client.wait()


USAGE = ("supported options: --host-header=HOST[:PORT], --https-only, --request-header=NAME:VALUE, "
         "--remove-request-header=NAME, --list, --basic-auth=USER:PASSWORD, --allow-ip=CIDR[,CIDR...], "
         "--deny-ip=CIDR[,CIDR...], --log-requests, --help (no shell commands)")
OPTION_ERRORS = [
    ("--https-only --verbose", USAGE),
    ("--https-only " + "a" * 520, "SSH options exceed 512 bytes"),
    ("--request-header=X-A:1 --remove-request-header=x-a", "each request header may be changed only once"),
    ("--host-header=a/b", "invalid Host header"),
    ("--host-header=example.com:0", "Host port must be between 1 and 65535"),
    ("--host-header=" + ("a" * 63 + ".") * 4 + "b", "Host name too long"),
    ("--host-header=[1.2.3.4]", "bracketed Host must be IPv6"),
    ("--host-header=-bad.example", "invalid Host name"),
    ("--request-header=NoColon", "request header must be NAME:VALUE without whitespace"),
    ("--request-header=X-A:a\x01b", "invalid request header value"),
    ("--request-header=X(A:1", "invalid request header name"),
    ("--remove-request-header=X-Zelvio-Tunnel-ID", "Zelvio routing headers cannot be changed"),
    ("--remove-request-header=Connection", "hop-by-hop and routing headers cannot be changed"),
    ("--basic-auth=:secret", "invalid basic auth user"),
    ("--basic-auth=me:", "invalid basic auth password"),
    ("--allow-ip=10.0.0.0/8,300.1.1.1", 'invalid IP range "300.1.1.1"'),
    ("--log-requests=yes", USAGE),
]


def test_option_errors_reach_the_users_stderr(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server, env={"SSH_START_BURST": "100"})
    for command, text in OPTION_ERRORS:
        client = forward_command(t, "alice", f"80:localhost:{backend.port}", command)
        _, err = client.communicate(timeout=30)
        assert f"Zelvio: {text}\r\n" in err.decode(errors="replace"), (command, err)


def test_custom_domains_proven_through_dns(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    alice, bob = fingerprint(tmp_path / "alice.pub"), fingerprint(tmp_path / "bob.pub")
    dns = TXTServer({
        # The dedicated proof name.
        "_zelvio-authkey.app.example.test": [alice],
        # The domain's own records, proof among others.
        "own.example.test": ["v=spf1 -all", "authkeyfp=" + alice],
        # Both: the dedicated name wins.
        "_zelvio-authkey.both.example.test": [bob],
        "both.example.test": ["authkeyfp=" + alice],
        # A domain that exists but publishes no proof.
        "bare.example.test": [],
    })
    t.server.stop()
    t.server = start_server(env={"SSHTUNNEL_TEST_DNS_SERVER": dns.address, "SSH_START_BURST": "100"})
    t.port = int(t.server.wait_for(r'SSH serving 127\.0\.0\.1:(\d+)').group(1))
    http_port = http_port_of(t.server)
    held = []
    try:
        for user, domain in [("alice", "app.example.test"), ("alice", "own.example.test"),
                             ("bob", "both.example.test")]:
            client, _, host, url = start_forward(t, user, f"{domain}:80:localhost:{backend.port}")
            held.append(client)
            assert host == domain and re.fullmatch(rf"http://{re.escape(domain)}(:\d+)?", url), url
            status, head, body = curl(http_port, domain, "/custom")
            assert status == 200 and json.loads(body)["headers"]["host"] == domain, head
        refused = [("bob", "app.example.test"), ("bob", "own.example.test"), ("alice", "both.example.test"),
                   ("alice", "bare.example.test"), ("alice", "missing.example.test")]
        for case in refused:
            user, domain = case
            client = forward_command(t, user, f"{domain}:80:localhost:{backend.port}", fail_fast=True)
            out, err = client.communicate(timeout=30)
            assert client.returncode != 0 and GREEN.encode() not in out, (case, err)
            assert b"remote port forwarding failed" in err, (case, err)
        assert "_zelvio-authkey.missing.example.test" in dns.asked
    finally:
        for client in held:
            client.kill()
            client.wait()
        dns.close()


def test_upgraded_connection_outlives_exchange_timeouts(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server, env={"HTTP_READ_TIMEOUT": "1s", "HTTP_WRITE_TIMEOUT": "1s"})
    http_port = http_port_of(t.server)
    client, _, host, _ = start_forward(t, "alice", f"ws:80:localhost:{backend.port}")
    try:
        # The shortened write timeout is in force: an answer that takes longer never arrives.
        out = curl_raw(f"http://127.0.0.1:{http_port}/slow?3", "-H", f"Host: {host}")
        assert b"200 OK" not in out.stdout
        with socket.create_connection(("127.0.0.1", http_port), timeout=15) as ws:
            ws.sendall(f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = ws.recv(4096)
                assert chunk, head
                head += chunk
            assert head.startswith(b"HTTP/1.1 101"), head
            head, _, early = head.partition(b"\r\n\r\n")
            assert early == b""
            for message in (b"first", b"after the timeouts"):
                # Idle well past both timeouts, then talk both ways.
                threading.Event().wait(2.5)
                ws.sendall(message)
                got = b""
                while len(got) < len(message):
                    chunk = ws.recv(4096)
                    assert chunk, "the upgraded connection was closed"
                    got += chunk
                assert got == message
    finally:
        client.kill()
        client.wait()


def test_streaming_refusals_and_backend_reuse(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    http_port = http_port_of(t.server)
    client, _, host, _ = start_forward(t, "alice", f"stream:80:localhost:{backend.port}")
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))  # bound, never listening: the client's connect is refused
    refusing, _, refusing_host, _ = start_forward(t, "bob", f"refused:80:localhost:{dead.getsockname()[1]}")
    try:
        size = 48 << 20
        out = subprocess.run(["curl", "-sS", "--max-time", "60", "-H", f"Host: {host}",
                              f"http://127.0.0.1:{http_port}/big?{size}"], capture_output=True, timeout=90)
        assert out.returncode == 0, out.stderr
        assert len(out.stdout) == size and sha256(out.stdout) == sha256(pattern_bytes(size))
        upload = tmp_path / "upload"
        upload.write_bytes(pattern_bytes(3 << 20))
        status, _, body = curl(http_port, host, "/up", "-X", "PUT", "-H", "Transfer-Encoding: chunked", "-H", "Expect:",
                               "--data-binary", f"@{upload}", "-H", "Content-Type: application/octet-stream")
        assert status == 200 and json.loads(body)["body_sha256"] == sha256(upload.read_bytes())
        # Visitors come and go; the tunnel connection to the local service stays in the pool.
        before = backend.connections
        for _ in range(4):
            assert curl(http_port, host, "/again")[0] == 200
        assert backend.connections <= before + 1
        # The client cannot reach its local service: the channel is refused and the visitor gets 502.
        status, _, body = curl(http_port, refusing_host)
        assert (status, body) == (502, b"")
    finally:
        for c in (client, refusing):
            c.kill()
            c.wait()
        dead.close()


@pytest.mark.parametrize("kept", [0, 10, 64])
def test_backend_idle_per_tunnel(tmp_path, start_server, backend, kept):
    # Rounds of concurrent keep-alive visitors: with room for every visitor's connection in the pool, each
    # round re-uses the channels of the one before; with none kept, every request opens its own. With the
    # default, more channels are open at once than the SSH connection's buffer budget holds whole windows
    # for, and idle kept ones never give theirs back: every request must still be answered.
    t = Tunnels(tmp_path, start_server, env={"HTTP_BACKEND_IDLE_PER_TUNNEL": str(kept)})
    http_port = http_port_of(t.server)
    client, _, host, _ = start_forward(t, "alice", f"pool:80:localhost:{backend.port}")
    visitors, rounds = 12, 4
    barrier = threading.Barrier(visitors)

    def visit(_):
        c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
        statuses = []
        for _ in range(rounds):
            barrier.wait(timeout=30)
            c.request("GET", "/pooled", headers={"Host": host})
            r = c.getresponse()
            r.read()
            statuses.append(r.status)
        c.close()
        return statuses

    try:
        before = backend.connections
        with concurrent.futures.ThreadPoolExecutor(visitors) as pool:
            results = list(pool.map(visit, range(visitors)))
        assert all(s == 200 for statuses in results for s in statuses)
        opened = backend.connections - before
        if kept == 0:
            assert opened == visitors * rounds
        elif kept == 64:
            # (A connection is put back just after its response left: a visitor quicker than that may, rarely,
            # find the pool one short.)
            assert opened <= visitors + 2, opened
    finally:
        client.kill()
        client.wait()
