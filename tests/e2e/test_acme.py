"""Automatic HTTPS certificates: the wildcard certificate for the user-content domain, obtained from an ACME CA
(Debian's pebble) through the built-in dns-01 responder, kept in the cache across restarts, and a CA that is
down never keeping the server from serving."""
import http.client
import json
import os
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import threading
import urllib.request

import pytest

DOMAIN = "tunnels.test"


def free_port(udp_too=False):
    """A port free for TCP (and UDP, when asked) on loopback."""
    for _ in range(50):
        with socket.socket() as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            if not udp_too:
                return port
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    raise RuntimeError("no free port")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_directory_tls(folder):
    """A test root and a certificate for localhost/127.0.0.1 signed by it, for pebble's own listeners."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=directory test root", "-keyout", "root.key", "-out", "root.pem", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "dir.key", "-out", "dir.csr", cwd=folder)
    (folder / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "dir.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext.cnf", "-out", "dir.pem", cwd=folder)
    return folder / "root.pem"


class Pebble:
    def __init__(self, folder, dns_port, **extra_env):
        if not shutil.which("pebble"):
            pytest.skip("pebble is not installed (scripts/deps.sh installs it)")
        self.root = make_directory_tls(folder)
        self.port = free_port()
        self.management = free_port()
        config = {"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.management}",
            "certificate": str(folder / "dir.pem"), "privateKey": str(folder / "dir.key"),
            "httpPort": free_port(), "tlsPort": free_port(),
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}
        (folder / "pebble.json").write_text(json.dumps(config))
        # Some nonces are refused on purpose (pebble's default), so the client's retry is exercised too.
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", **extra_env)
        self.proc = subprocess.Popen(["pebble", "-config", str(folder / "pebble.json"),
                                      "-dnsserver", f"127.0.0.1:{dns_port}"],
                                     cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.output = []
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace")
            self.output.append(line)
            if "ACME directory available at" in line:
                break
        else:
            raise AssertionError("pebble did not start:\n" + "".join(self.output))
        # Its log goes on being read, so that pebble never blocks on a full pipe.
        threading.Thread(target=lambda: self.output.extend(l.decode(errors="replace") for l in self.proc.stdout),
                         daemon=True).start()
        self.directory = f"https://127.0.0.1:{self.port}/dir"

    def issuing_root(self):
        context = ssl.create_default_context(cafile=str(self.root))
        with urllib.request.urlopen(f"https://127.0.0.1:{self.management}/roots/0", context=context,
                                    timeout=10) as r:
            return r.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def dns_query(name, port, qtype=16, tcp=False):
    """Asks the responder one question; returns (rcode, answer count, authoritative, recursion available)."""
    labels = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    query = struct.pack(">6H", 0xBEEF, 0x0100, 1, 0, 0, 0) + labels + struct.pack(">2H", qtype, 1)
    if tcp:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(struct.pack(">H", len(query)) + query)
            size = struct.unpack(">H", s.recv(2, socket.MSG_WAITALL))[0]
            answer = s.recv(size, socket.MSG_WAITALL)
    else:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(query, ("127.0.0.1", port))
            answer = s.recv(4096)
    ident, flags, _, ancount = struct.unpack(">4H", answer[:8])
    assert ident == 0xBEEF
    return flags & 0xF, ancount, bool(flags & 0x0400), bool(flags & 0x0080)


def https_port(server):
    return int(server.wait_for(r"HTTPS serving \S+:(\d+)").group(1))


def curl_verified(name, port, root):
    """Fetches https://name:port/ trusting only `root`; returns (exit status, HTTP status, stderr)."""
    proc = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                           "--cacert", str(root), "--resolve", f"{name}:{port}:127.0.0.1", f"https://{name}:{port}/"],
                          capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


def acme_args(directory, ca_root, cache, dns_port):
    return ["-user_content_domain", DOMAIN, "-https_listen_addr", "127.0.0.1:0",
            "-acme_directory_url", directory, "-acme_ca_root", str(ca_root), "-acme_cache_dir", str(cache),
            "-acme_dns_listen_addr", f"127.0.0.1:{dns_port}", "-acme_email", "ops@example.org"]


@pytest.fixture(scope="module")
def issued(tmp_path_factory):
    """A server that obtained its wildcard certificate from pebble: the cache folder, pebble and its root."""
    folder = tmp_path_factory.mktemp("acme")
    dns_port = free_port(udp_too=True)
    pebble = Pebble(folder, dns_port)
    yield {"folder": folder, "pebble": pebble, "dns_port": dns_port, "cache": folder / "cache"}
    pebble.stop()


def test_wildcard_certificate_is_obtained_and_served(issued, start_server, tmp_path):
    pebble = issued["pebble"]
    monitoring = free_port()
    server = start_server(*acme_args(pebble.directory, pebble.root, issued["cache"], issued["dns_port"]),
                          "-monitoring_addr", f"127.0.0.1:{monitoring}")
    port = https_port(server)
    server.wait_for(r'msg="ACME certificate obtained" name="?\*\.tunnels\.test', timeout=90)
    with urllib.request.urlopen(f"http://127.0.0.1:{monitoring}/metrics", timeout=10) as r:
        metrics = dict(line.rsplit(" ", 1) for line in r.read().decode().splitlines() if line.startswith("acme_"))
    assert metrics["acme_certificates"] == "1"
    assert metrics['acme_orders_total{result="valid"}'] == "1"
    assert float(metrics["acme_certificate_expiry_seconds"]) > 86400
    root = tmp_path / "issuing-root.pem"
    root.write_bytes(pebble.issuing_root())
    for name in ("abc.tunnels.test", "tunnels.test"):
        rc, status, err = curl_verified(name, port, root)
        assert rc == 0, f"{name}: {err}"
        assert status.isdigit() and int(status) > 0
    # A name the certificate does not cover gets no certificate at all.
    rc, _, _ = curl_verified("a.b.tunnels.test", port, root)
    assert rc != 0
    cache = issued["cache"]
    assert stat.S_IMODE(cache.stat().st_mode) == 0o700
    for f in ("account.key", f"wildcard.{DOMAIN}.key", f"wildcard.{DOMAIN}.crt"):
        assert stat.S_IMODE((cache / f).stat().st_mode) == 0o600, f
    text = "\n".join(server.lines)
    assert "PRIVATE KEY" not in text
    issued["root"] = root
    server.stop()


def test_directory_certificate_is_verified(issued, start_server, tmp_path):
    """A directory whose certificate the configured roots do not vouch for is never talked to."""
    pebble = issued["pebble"]
    stranger = make_directory_tls(tmp_path)  # a root of the same shape that did not sign pebble's certificate
    server = start_server(*acme_args(pebble.directory, stranger, tmp_path / "cache", free_port(udp_too=True)))
    server.wait_for(r'level=WARN msg="ACME certificate not obtained" name="?\*\.tunnels\.test err=.*certificate verify failed')


def test_ca_problems_are_logged_and_nonce_retries_are_bounded(start_server, tmp_path):
    dns_port = free_port(udp_too=True)
    pebble = Pebble(tmp_path, dns_port, PEBBLE_WFE_NONCEREJECT="100")  # every nonce refused
    try:
        server = start_server(*acme_args(pebble.directory, pebble.root, tmp_path / "cache", dns_port))
        server.wait_for(r'level=WARN msg="ACME request refused" url=\S+ status=400 '
                        r'type=urn:ietf:params:acme:error:badNonce detail=')
        server.wait_for(r'level=WARN msg="ACME certificate not obtained" name="?\*\.tunnels\.test err=.*badNonce')
    finally:
        pebble.stop()


def test_restart_serves_the_cached_certificate_without_the_ca(issued, start_server):
    if "root" not in issued:
        pytest.skip("no certificate was obtained")
    pebble = issued["pebble"]
    pebble.stop()  # any order would fail now
    server = start_server(*acme_args(pebble.directory, pebble.root, issued["cache"], free_port(udp_too=True)))
    port = https_port(server)
    server.wait_for(r'msg="ACME certificate loaded from the cache" name="?\*\.tunnels\.test')
    rc, _, err = curl_verified("xyz.tunnels.test", port, issued["root"])
    assert rc == 0, err
    assert not any("ACME certificate not obtained" in l or "ACME request" in l for l in server.lines)


def test_certificate_files_keep_their_names_beside_acme(issued, start_server, tmp_path):
    if "root" not in issued:
        pytest.skip("no certificate was obtained")
    pebble = issued["pebble"]
    pebble.stop()
    files_root = make_directory_tls(tmp_path)  # dir.pem covers localhost
    server = start_server(*acme_args(pebble.directory, pebble.root, issued["cache"], free_port(udp_too=True)),
                          "-tls_cert_path", str(tmp_path / "dir.pem"), "-tls_key_path", str(tmp_path / "dir.key"))
    port = https_port(server)
    server.wait_for(r'msg="ACME certificate loaded from the cache"')
    for name, root in (("localhost", files_root), ("abc.tunnels.test", issued["root"]), ("tunnels.test", issued["root"])):
        rc, _, err = curl_verified(name, port, root)
        assert rc == 0, f"{name}: {err}"


def test_unreachable_ca_leaves_the_server_serving(start_server, tmp_path):
    closed = free_port()
    dns_port = free_port(udp_too=True)
    root = make_directory_tls(tmp_path)
    server = start_server(*acme_args(f"https://127.0.0.1:{closed}/dir", root, tmp_path / "cache", dns_port))
    http_port = int(server.wait_for(r"HTTP serving \S+:(\d+)").group(1))
    https = https_port(server)
    server.wait_for(r'level=WARN msg="ACME certificate not obtained" name="?\*\.tunnels\.test err=.*connect')
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    conn.request("GET", "/", headers={"Host": f"nobody.{DOMAIN}"})
    assert conn.getresponse().status == 502  # plain HTTP answers: no tunnel has that name
    conn.close()
    # The dns-01 responder answers for its one name only, with nothing pending, over UDP and TCP.
    for tcp in (False, True):
        assert dns_query(f"_acme-challenge.{DOMAIN}", dns_port, tcp=tcp) == (0, 0, True, False)
        assert dns_query(f"www.{DOMAIN}", dns_port, tcp=tcp)[0] == 5  # REFUSED
        assert dns_query("example.org", dns_port, tcp=tcp)[0] == 5
    # HTTPS has nothing to serve yet and says so in the handshake instead of hanging.
    rc, _, _ = curl_verified(f"abc.{DOMAIN}", https, root)
    assert rc != 0
    assert server.proc.poll() is None


def test_dns_responder_limits_each_source(start_server, tmp_path):
    """A source that floods the responder gets its burst answered and the rest dropped."""
    dns_port = free_port(udp_too=True)
    server = start_server(*acme_args(f"https://127.0.0.1:{free_port()}/dir", make_directory_tls(tmp_path),
                                     tmp_path / "cache", dns_port))
    server.wait_for(r"ACME DNS responder serving")
    labels = b"".join(bytes([len(l)]) + l.encode() for l in f"_acme-challenge.{DOMAIN}".split(".")) + b"\0"
    sent = 200
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(sent):
            s.sendto(struct.pack(">6H", i, 0, 1, 0, 0, 0) + labels + struct.pack(">2H", 16, 1), ("127.0.0.1", dns_port))
        answered = 0
        s.settimeout(1)  # the answers come back at once; the wait only ends the count
        try:
            while True:
                s.recv(512)
                answered += 1
        except socket.timeout:
            pass
    assert 40 <= answered < sent


@pytest.mark.parametrize("args, message", [
    (["-acme_directory_url", "https://127.0.0.1:1/dir"], "-acme_directory_url requires -https_listen_addr"),
    (["-acme_dns_listen_addr", "127.0.0.1:0", "-https_listen_addr", "127.0.0.1:0", "-tls_cert_path", "c",
      "-tls_key_path", "k"], "-acme_dns_listen_addr requires -acme_directory_url"),
    (["-acme_directory_url", "https://127.0.0.1:1/dir", "-https_listen_addr", "127.0.0.1:0", "-tls_cert_path", "c"],
     "-tls_cert_path and -tls_key_path go together"),
    (["-acme_directory_url", "https://127.0.0.1:1/dir", "-https_listen_addr", "127.0.0.1:0",
      "-acme_dns_listen_addr", "localhost:53"], "the host must be an IP address"),
])
def test_settings_that_cannot_work_stop_the_start(args, message, tmp_path):
    from conftest import run_server
    keys = tmp_path / "authorized_keys"
    keys.write_text("")
    status, err = run_server(["-authorized_keys", str(keys), "-ssh_listen_addr", "127.0.0.1:0", "-http_listen_addr", "127.0.0.1:0",
                              "-monitoring_addr", "", "-private_key_path", "", "-telemetry=false",
                              "-acme_cache_dir", str(tmp_path / "cache"), *args], tmp_path)
    assert status == 1, err
    assert message in err
