"""Automatic HTTPS certificates: the wildcard certificate for the user-content domain, obtained from an ACME CA
(Debian's pebble) through the built-in dns-01 responder, kept in the cache across restarts, and a CA that is
down never keeping the server from serving."""
import http.client
import json
import os
import re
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
    """pebble on loopback. It resolves names through `dns_port` and validates http-01 on `http_port` and
    tls-alpn-01 on `tls_port` (the server's listeners, when the test is about those)."""

    def __init__(self, folder, dns_port, http_port=None, tls_port=None, validity=None, **extra_env):
        if not shutil.which("pebble"):
            pytest.skip("pebble is not installed (scripts/deps.sh installs it)")
        self.root = make_directory_tls(folder)
        self.port = free_port()
        self.management = free_port()
        config = {"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.management}",
            "certificate": str(folder / "dir.pem"), "privateKey": str(folder / "dir.key"),
            "httpPort": http_port or free_port(), "tlsPort": tls_port or free_port(),
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}
        if validity:
            config["pebble"]["certificateValidityPeriod"] = validity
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
    (["-acme_directory_url", "https://127.0.0.1:1/dir", "-https_listen_addr", "127.0.0.1:0",
      "-acme_challenges", "http-01,dns-01"], '-acme_challenges: unknown challenge type dns-01 (known: http-01, tls-alpn-01)'),
    (["-acme_directory_url", "https://127.0.0.1:1/dir", "-https_listen_addr", "127.0.0.1:0",
      "-acme_orders_in_flight", "0"], "-acme_orders_in_flight must be at least 1"),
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


# Certificates of their own for tunnel names the wildcard does not cover: pebble validates http-01 on the
# server's HTTP listener and tls-alpn-01 on its HTTPS listener, and resolves every name to loopback through
# pebble-challtestsrv, which also publishes the custom domain's ownership proof for the server's TXT look-ups.

class ChallTestSrv:
    """pebble-challtestsrv as a name server only: A 127.0.0.1 for any name, no AAAA, TXT records on request."""

    def __init__(self):
        if not shutil.which("pebble-challtestsrv"):
            pytest.skip("pebble-challtestsrv is not installed (scripts/deps.sh installs pebble)")
        self.dns_port = free_port(udp_too=True)
        self.management = free_port()
        self.proc = subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{self.dns_port}", "-http01", "", "-https01", "",
             "-tlsalpn01", "", "-management", f"127.0.0.1:{self.management}",
             "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.management), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None, "pebble-challtestsrv did not start"
                threading.Event().wait(0.05)  # the management port answers once it is up
        else:
            raise AssertionError("pebble-challtestsrv did not start")
        self.address = f"127.0.0.1:{self.dns_port}"

    def set_txt(self, name, value):
        body = json.dumps({"host": name.rstrip(".") + ".", "value": value}).encode()
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{self.management}/set-txt", data=body),
                               timeout=10).read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def names_ca(tmp_path_factory):
    """pebble pointed at fixed ports that each test's server then listens on, and the name server both use."""
    folder = tmp_path_factory.mktemp("acme-names")
    resolver = ChallTestSrv()
    ports = {"http": free_port(), "https": free_port()}
    pebble = Pebble(folder, resolver.dns_port, http_port=ports["http"], tls_port=ports["https"])
    root = folder / "issuing-root.pem"
    root.write_bytes(pebble.issuing_root())
    yield {"pebble": pebble, "resolver": resolver, "ports": ports, "root": root}
    pebble.stop()
    resolver.stop()


def names_args(ca, cache, *extra):
    """A server on the ports pebble validates, taking certificates of its own for every tunnel name."""
    pebble = ca["pebble"]
    return ["-user_content_domain", DOMAIN, "-http_listen_addr", f"127.0.0.1:{ca['ports']['http']}",
            "-https_listen_addr", f"127.0.0.1:{ca['ports']['https']}", "-acme_directory_url", pebble.directory,
            "-acme_ca_root", str(pebble.root), "-acme_cache_dir", str(cache), *extra]


def names_env(ca):
    return {"SSHTUNNEL_TEST_DNS_SERVER": ca["resolver"].address, "SSH_START_BURST": "100"}


@pytest.mark.parametrize("challenge", ["http-01", "tls-alpn-01"])
def test_tunnel_names_get_certificates_of_their_own(challenge, names_ca, start_server, backend, tmp_path):
    from tunnels import Tunnels
    from web import fingerprint, start_forward
    cache = tmp_path / "cache"
    monitoring = free_port()
    t = Tunnels(tmp_path, start_server, *names_args(names_ca, cache, "-acme_challenges", challenge),
                "-monitoring_addr", f"127.0.0.1:{monitoring}", env=names_env(names_ca))
    custom = f"{challenge.replace('-', '')}.example.net"
    multi = f"shop.{challenge.replace('-', '')}.{DOMAIN}"
    names_ca["resolver"].set_txt(f"_zelvio-authkey.{custom}", fingerprint(tmp_path / "alice.pub"))
    https = names_ca["ports"]["https"]
    # A name that is no tunnel's gets no order, whatever a visitor sends. The refusal comes from the server's
    # certificate choice (the alert), and the probe goes first: the manager handles events in order, so an
    # order it had caused would have started before the two below and shown up by the time they are obtained.
    nobody = f"nobody.{challenge.replace('-', '')}.example.net"
    assert https_port(t.server) == https
    rc, _, err = curl_verified(nobody, https, names_ca["root"])
    assert rc == 35 and "unrecognized name" in err, err
    clients = []
    try:
        for name in (custom, multi):
            client, _, host, _ = start_forward(t, "alice", f"{name}:80:localhost:{backend.port}")
            clients.append(client)
            assert host == name
            # A visitor who comes before the certificate waits for it during the handshake.
            rc, status, err = curl_verified(name, https, names_ca["root"])
            assert rc == 0 and status == "200", f"{name}: {err}"
            t.server.wait_for(rf'msg="ACME certificate obtained" name={re.escape(name)} ')
            t.server.wait_for(rf'msg="ACME challenge published" name={re.escape(name)} type={challenge}')
        # The challenge path of a token that is not pending goes to the tunnel as before.
        conn = http.client.HTTPConnection("127.0.0.1", names_ca["ports"]["http"], timeout=10)
        conn.request("GET", "/.well-known/acme-challenge/not-pending", headers={"Host": custom})
        reply = conn.getresponse()
        assert reply.status == 200 and json.loads(reply.read())["path"] == "/.well-known/acme-challenge/not-pending"
        conn.close()
        # Still none, now that other names have certificates.
        rc, _, err = curl_verified(nobody, https, names_ca["root"])
        assert rc == 35 and "unrecognized name" in err, err
        assert not any("nobody." in l for l in t.server.lines if "ACME" in l)
        for f in (f"name.{custom}.key", f"name.{custom}.crt", f"name.{multi}.key", f"name.{multi}.crt"):
            assert stat.S_IMODE((cache / f).stat().st_mode) == 0o600, f
        with urllib.request.urlopen(f"http://127.0.0.1:{monitoring}/metrics", timeout=10) as r:
            metrics = dict(l.rsplit(" ", 1) for l in r.read().decode().splitlines() if l.startswith("acme_"))
        assert metrics["acme_certificates"] == "2"
        assert metrics['acme_orders_total{result="valid"}'] == "2"
        assert metrics['acme_orders_total{result="failed"}'] == "0"
        assert float(metrics["acme_certificate_expiry_seconds"]) > 86400
    finally:
        for c in clients:
            c.kill()
            c.wait()
    t.server.stop()

    # After a restart the cached certificates serve again, without a new order.
    t.server = start_server(*names_args(names_ca, cache, "-acme_challenges", challenge), env=names_env(names_ca))
    t.port = int(t.server.wait_for(r'SSH serving 127\.0\.0\.1:(\d+)').group(1))
    clients = []
    try:
        for name in (custom, multi):
            client, _, _, _ = start_forward(t, "alice", f"{name}:80:localhost:{backend.port}")
            clients.append(client)
            t.server.wait_for(rf'msg="ACME certificate loaded from the cache" name={re.escape(name)} ')
            rc, status, err = curl_verified(name, https, names_ca["root"])
            assert rc == 0 and status == "200", f"{name}: {err}"
        assert not any("ACME certificate obtained" in l or "ACME request" in l for l in t.server.lines)
    finally:
        for c in clients:
            c.kill()
            c.wait()


def test_renewal_on_a_running_server(start_server, backend, tmp_path):
    """With certificates that live 30 seconds, the one of a live tunnel is renewed after about 20."""
    from tunnels import Tunnels
    from web import start_forward
    resolver = ChallTestSrv()
    ports = {"http": free_port(), "https": free_port()}
    pebble = Pebble(tmp_path, resolver.dns_port, http_port=ports["http"], tls_port=ports["https"], validity=30)
    ca = {"pebble": pebble, "resolver": resolver, "ports": ports}
    try:
        t = Tunnels(tmp_path, start_server, *names_args(ca, tmp_path / "cache"), env=names_env(ca))
        name = f"renew.me.{DOMAIN}"
        client, _, _, _ = start_forward(t, "alice", f"{name}:80:localhost:{backend.port}")
        try:
            first = t.server.wait_for(rf'msg="ACME certificate obtained" name={re.escape(name)} notAfter=(\d+)').group(1)
            again = t.server.wait_for(rf'msg="ACME certificate obtained" name={re.escape(name)} notAfter=(?!{first}\b)(\d+)',
                                      timeout=60).group(1)
            assert int(again) > int(first)
            root = tmp_path / "issuing-root.pem"
            root.write_bytes(pebble.issuing_root())
            rc, status, err = curl_verified(name, ports["https"], root)
            assert rc == 0 and status == "200", err
        finally:
            client.kill()
            client.wait()
    finally:
        pebble.stop()
        resolver.stop()


class BrokenDirectory:
    """An HTTPS server on loopback that answers every request with `body`."""

    def __init__(self, folder, body):
        import http.server
        root = make_directory_tls(folder)
        handler = type("H", (http.server.BaseHTTPRequestHandler,), {
            "do_GET": lambda self: self._answer(), "do_HEAD": lambda self: self._answer(),
            "log_message": lambda self, *a: None,
            "_answer": lambda self: (self.send_response(200), self.send_header("Content-Type", "application/json"),
                                     self.send_header("Content-Length", str(len(body))), self.end_headers(),
                                     self.wfile.write(body))})
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(folder / "dir.pem"), str(folder / "dir.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.root = root
        self.directory = f"https://127.0.0.1:{self.httpd.server_address[1]}/dir"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.mark.parametrize("ca, error", [
    ("down", "connect"),
    ("not json", r"malformed answer \(not a JSON object\)"),
    ("no newOrder", r"malformed answer \(no https URL for newOrder\)"),
])
def test_a_failing_ca_leaves_tunnels_served(ca, error, start_server, backend, tmp_path):
    """Whatever the CA does wrong, each name's failure is a warn line, plain HTTP serves the tunnel, HTTPS
    serves no certificate for it, and the hourly limit holds back the owner's further orders."""
    from tunnels import Tunnels
    from web import curl, start_forward
    broken = None
    if ca == "down":
        directory, root = f"https://127.0.0.1:{free_port()}/dir", make_directory_tls(tmp_path)
    else:
        body = b"<html>busy</html>" if ca == "not json" else json.dumps(
            {"newNonce": "https://127.0.0.1:1/n", "newAccount": "https://127.0.0.1:1/a", "newOrder": "ftp://x/o"}).encode()
        broken = BrokenDirectory(tmp_path, body)
        directory, root = broken.directory, broken.root
    try:
        t = Tunnels(tmp_path, start_server, "-user_content_domain", DOMAIN, "-https_listen_addr", "127.0.0.1:0",
                    "-acme_directory_url", directory, "-acme_ca_root", str(root),
                    "-acme_cache_dir", str(tmp_path / "cache"), "-acme_orders_per_hour", "1")
        http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
        https = https_port(t.server)
        first, second = f"one.two.{DOMAIN}", f"three.four.{DOMAIN}"
        clients = []
        try:
            for name in (first, second):
                client, _, _, _ = start_forward(t, "alice", f"{name}:80:localhost:{backend.port}")
                clients.append(client)
            t.server.wait_for(rf'level=WARN msg="ACME certificate not obtained" name={re.escape(first)} err=.*{error}')
            t.server.wait_for(rf'level=WARN msg="ACME order postponed: the hourly limit of the tunnel owner is reached" '
                              rf'name={re.escape(second)} limit=1')
            status, _, _ = curl(http_port, first, "/plain")
            assert status == 200
            rc, _, _ = curl_verified(first, https, root)
            assert rc != 0
            assert t.server.proc.poll() is None
        finally:
            for c in clients:
                c.kill()
                c.wait()
    finally:
        if broken:
            broken.close()


def test_a_refused_challenge_is_warned_with_the_cas_error(start_server, backend, tmp_path):
    """pebble cannot reach the HTTP listener it was told of: the authorization ends invalid, and the warn line
    names the tunnel name and pebble's problem type and detail."""
    from tunnels import Tunnels
    from web import start_forward
    resolver = ChallTestSrv()
    ports = {"http": free_port(), "https": free_port()}
    pebble = Pebble(tmp_path, resolver.dns_port, http_port=free_port(), tls_port=ports["https"])
    ca = {"pebble": pebble, "resolver": resolver, "ports": ports}
    try:
        t = Tunnels(tmp_path, start_server, *names_args(ca, tmp_path / "cache", "-acme_challenges", "http-01"),
                    env=names_env(ca))
        name = f"unreached.x.{DOMAIN}"
        client, _, _, _ = start_forward(t, "alice", f"{name}:80:localhost:{backend.port}")
        try:
            t.server.wait_for(rf'level=WARN msg="ACME certificate not obtained" name={re.escape(name)} '
                              rf'err="ACME authorization for {re.escape(name)} is invalid: '
                              r'urn:ietf:params:acme:error:connection: .*connection refused" retryIn=30s')
        finally:
            client.kill()
            client.wait()
    finally:
        pebble.stop()
        resolver.stop()
