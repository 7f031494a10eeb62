"""Real SSH clients against the server's SSH layer (tests/tools/ssh_testserver): key exchange, ciphers, host keys,
public-key authentication, the failure cap and key re-exchange, as OpenSSH, Dropbear, PuTTY and asyncssh do them.

A client counts as authenticated when the server prints its AUTH line and the client is still connected."""
import asyncio
import os
import pathlib
import re
import shutil
import signal
import subprocess
import threading
import time
import warnings

import pytest
from tool_process import ToolProcess

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("SSHTUNNEL_BUILD_DIR", ROOT / "build" / "asan")).resolve()


def need(program):
    path = shutil.which(program)
    if not path:
        pytest.skip(f"{program} is not installed")
    return path


def server_binary():
    path = BUILD / "ssh_testserver"
    if not path.exists():
        pytest.skip(f"ssh_testserver is not built in {BUILD}")
    return str(path)


def keygen(path, kind, bits=None):
    args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", path.name, "-f", str(path)]
    if bits:
        args += ["-b", str(bits)]
    subprocess.run(args, check=True)
    return path


def fingerprint(pub):
    out = subprocess.run(["ssh-keygen", "-lf", str(pub)], check=True, capture_output=True, text=True).stdout
    return out.split()[1]


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    k = {
        "host_ed25519": keygen(d / "host_ed25519", "ed25519"),
        "host_rsa": keygen(d / "host_rsa", "rsa", 2048),
        "host_ecdsa": keygen(d / "host_ecdsa", "ecdsa", 256),
        "ed25519": keygen(d / "id_ed25519", "ed25519"),
        "rsa": keygen(d / "id_rsa", "rsa", 2048),
        "ecdsa256": keygen(d / "id_ecdsa256", "ecdsa", 256),
        "ecdsa384": keygen(d / "id_ecdsa384", "ecdsa", 384),
        "ecdsa521": keygen(d / "id_ecdsa521", "ecdsa", 521),
        "stranger": keygen(d / "id_stranger", "ed25519"),
    }
    allowed = [k[n] for n in ("ed25519", "rsa", "ecdsa256", "ecdsa384", "ecdsa521")]
    (d / "authorized_keys").write_text("".join(pathlib.Path(str(p) + ".pub").read_text() for p in allowed))
    k["authorized_keys"] = d / "authorized_keys"
    k["dir"] = d
    return k


@pytest.fixture
def start_server(keys):
    servers = []

    def start(*extra, host_keys=("host_ed25519", "host_rsa", "host_ecdsa")):
        args = ["--listen", "127.0.0.1:0", "--authorized-keys", str(keys["authorized_keys"])]
        for name in host_keys:
            args += ["--host-key", str(keys[name])]
        server = ToolProcess(server_binary(), args + list(extra))
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def clients():
    """Client processes, killed at the end of the test."""
    procs = []

    def run(args, env=None, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=env, **kw)
        procs.append(p)
        return p

    yield run
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.communicate()


def known_hosts(keys, server, path, bracketed=True):
    host = f"[127.0.0.1]:{server.port}" if bracketed else "127.0.0.1"
    lines = []
    for name in ("host_ed25519", "host_rsa", "host_ecdsa"):
        kind, blob = pathlib.Path(str(keys[name]) + ".pub").read_text().split()[:2]
        lines.append(f"{host} {kind} {blob}\n")
    path.write_text("".join(lines))
    return path


def openssh_args(keys, server, tmp_path, identities, options=()):
    kh = known_hosts(keys, server, tmp_path / "known_hosts")
    args = [need("ssh"), "-N", "-v", "-F", "/dev/null", "-p", str(server.port),
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-o", f"UserKnownHostsFile={kh}", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "ExitOnForwardFailure=yes"]
    for i in identities:
        args += ["-i", str(keys[i])]
    for o in options:
        args += ["-o", o]
    return args + ["tester@127.0.0.1"]


def assert_connected(server, client, key_pub, user="tester"):
    m = server.wait_for(rf"^AUTH {re.escape(user)} (\S+)$")
    assert m.group(1) == fingerprint(key_pub)
    # Still there a moment later: the server did not drop it after authentication.
    time.sleep(0.3)
    assert client.poll() is None, client.stderr.read().decode(errors="replace") if client.stderr else ""


OPENSSH_CASES = [
    # kex, cipher, mac, host key algorithm, user key, public key algorithm
    ("curve25519-sha256", "chacha20-poly1305@openssh.com", "hmac-sha2-256-etm@openssh.com", "ssh-ed25519",
     "ed25519", "ssh-ed25519"),
    ("curve25519-sha256@libssh.org", "aes128-gcm@openssh.com", "hmac-sha2-256", "ecdsa-sha2-nistp256",
     "ecdsa256", "ecdsa-sha2-nistp256"),
    ("ecdh-sha2-nistp256", "aes256-gcm@openssh.com", "hmac-sha2-256", "rsa-sha2-512", "rsa", "rsa-sha2-512"),
    ("ecdh-sha2-nistp384", "aes128-ctr", "hmac-sha2-256", "rsa-sha2-256", "rsa", "rsa-sha2-256"),
    ("ecdh-sha2-nistp521", "aes192-ctr", "hmac-sha2-512-etm@openssh.com", "ssh-ed25519", "ecdsa384",
     "ecdsa-sha2-nistp384"),
    ("diffie-hellman-group14-sha256", "aes256-ctr", "hmac-sha2-256-etm@openssh.com", "ecdsa-sha2-nistp256",
     "ecdsa521", "ecdsa-sha2-nistp521"),
    ("diffie-hellman-group16-sha512", "aes128-ctr", "hmac-sha2-512", "ssh-ed25519", "ed25519", "ssh-ed25519"),
]


@pytest.mark.parametrize("kex,cipher,mac,hostkey,userkey,pubkey_alg", OPENSSH_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[4]}" for c in OPENSSH_CASES])
def test_openssh_negotiates_each_algorithm(keys, start_server, clients, tmp_path, kex, cipher, mac, hostkey,
                                           userkey, pubkey_alg):
    server = start_server()
    client = clients(openssh_args(keys, server, tmp_path, [userkey], [
        f"KexAlgorithms={kex}", f"Ciphers={cipher}", f"MACs={mac}", f"HostKeyAlgorithms={hostkey}",
        f"PubkeyAcceptedAlgorithms={pubkey_alg}"]))
    assert_connected(server, client, str(keys[userkey]) + ".pub")
    client.terminate()
    client.wait(timeout=10)
    log = client.stderr.read().decode(errors="replace")
    assert f"kex: algorithm: {kex}" in log
    assert f"kex: host key algorithm: {hostkey}" in log
    assert f"server->client cipher: {cipher}" in log
    assert f"Server accepts key: {keys[userkey]}" in log
    server.wait_for(r"^END tester ")


def test_openssh_refused_key_then_accepted_key(keys, start_server, clients, tmp_path):
    server = start_server()
    client = clients(openssh_args(keys, server, tmp_path, ["stranger", "ecdsa256"]))
    assert_connected(server, client, str(keys["ecdsa256"]) + ".pub")


def test_openssh_with_only_refused_keys_is_denied(keys, start_server, clients, tmp_path):
    server = start_server()
    client = clients(openssh_args(keys, server, tmp_path, ["stranger"]))
    assert client.wait(timeout=20) == 255
    assert b"Permission denied (publickey)" in client.stderr.read()
    assert not any(line and line.startswith("AUTH") for line in server.lines)


def test_openssh_wrong_host_key_is_detected(keys, start_server, clients, tmp_path):
    # The client's known host key is one we do not hold: the signature check fails on its side.
    server = start_server(host_keys=("host_ecdsa",))
    args = openssh_args(keys, server, tmp_path, ["ed25519"], ["HostKeyAlgorithms=ssh-ed25519,ecdsa-sha2-nistp256"])
    (tmp_path / "known_hosts").write_text(
        f"[127.0.0.1]:{server.port} " + " ".join(pathlib.Path(str(keys["host_ed25519"]) + ".pub").read_text().split()[:2]) + "\n")
    client = clients(args)
    assert client.wait(timeout=20) == 255
    assert b"Host key verification failed" in client.stderr.read()


def test_server_initiated_rekey_keeps_openssh_connected(keys, start_server, clients, tmp_path):
    # Every keepalive crosses the 1-byte limit, so the server re-keys again and again under live traffic.
    server = start_server("--rekey-bytes", "1")
    client = clients(openssh_args(keys, server, tmp_path, ["ed25519"], ["ServerAliveInterval=1"]))
    assert_connected(server, client, str(keys["ed25519"]) + ".pub")
    server.wait_for(r"^KEX tester ([3-9]|\d\d+)$", timeout=30)
    assert client.poll() is None


def test_client_initiated_rekey(keys, start_server, clients, tmp_path):
    # Allowed at any pace here; by default a client may start one key exchange per 10 s (or per GiB).
    server = start_server("--client-rekey-seconds", "0")
    client = clients(openssh_args(keys, server, tmp_path, ["ed25519"],
                                  ["RekeyLimit=default 1s", "ServerAliveInterval=1"]))
    assert_connected(server, client, str(keys["ed25519"]) + ".pub")
    server.wait_for(r"^KEX tester ([3-9]|\d\d+)$", timeout=30)
    assert client.poll() is None


def test_client_rekeying_more_often_than_allowed_is_disconnected(keys, start_server, clients, tmp_path):
    server = start_server()
    client = clients(openssh_args(keys, server, tmp_path, ["ed25519"],
                                  ["RekeyLimit=default 1s", "ServerAliveInterval=1"]))
    assert_connected(server, client, str(keys["ed25519"]) + ".pub")
    server.wait_for(r"^END tester key re-exchange too frequent$", timeout=30)
    assert client.wait(timeout=10) != 0


def test_dropbear_client(keys, start_server, clients, tmp_path):
    dbclient = need("dbclient")
    convert = need("dropbearconvert")
    key = tmp_path / "id_ed25519.dropbear"
    subprocess.run([convert, "openssh", "dropbear", str(keys["ed25519"]), str(key)], check=True,
                   capture_output=True)
    server = start_server()
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    known_hosts(keys, server, home / ".ssh" / "known_hosts", bracketed=False)
    client = clients([dbclient, "-N", "-T", "-p", str(server.port), "-i", str(key), "dbuser@127.0.0.1"],
                     env={**os.environ, "HOME": str(home)})
    assert_connected(server, client, str(keys["ed25519"]) + ".pub", user="dbuser")


def test_putty_client(keys, start_server, clients, tmp_path):
    plink = need("plink")
    puttygen = need("puttygen")
    key = tmp_path / "id_ed25519.ppk"
    subprocess.run([puttygen, str(keys["ed25519"]), "-O", "private", "-o", str(key)], check=True,
                   capture_output=True)
    server = start_server()
    home = tmp_path / "home"
    home.mkdir()
    client = clients([plink, "-batch", "-ssh", "-P", str(server.port), "-noagent", "-i", str(key), "-hostkey",
                      fingerprint(str(keys["host_ed25519"]) + ".pub"), "-N", "puttyuser@127.0.0.1"],
                     env={**os.environ, "HOME": str(home)})
    assert_connected(server, client, str(keys["ed25519"]) + ".pub", user="puttyuser")


def asyncssh_module():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            import asyncssh
        except ImportError:
            pytest.skip("asyncssh is not installed")
    return asyncssh


@pytest.mark.parametrize("userkey", ["ed25519", "rsa", "ecdsa256", "ecdsa521"])
def test_asyncssh_client(keys, start_server, userkey):
    asyncssh = asyncssh_module()
    server = start_server()
    kh = asyncssh.import_known_hosts("".join(
        f"[127.0.0.1]:{server.port} " + " ".join(pathlib.Path(str(keys[n]) + ".pub").read_text().split()[:2]) + "\n"
        for n in ("host_ed25519", "host_rsa", "host_ecdsa")))

    async def run():
        async with asyncssh.connect("127.0.0.1", server.port, username="async", known_hosts=kh,
                                    client_keys=[str(keys[userkey])], agent_path=None) as conn:
            server.wait_for(rf"^AUTH async {re.escape(fingerprint(str(keys[userkey]) + '.pub'))}$")
            # The connection works after authentication: a session is refused, not dropped.
            for _ in range(3):
                with pytest.raises(asyncssh.ChannelOpenError):
                    await conn.open_session()

    asyncio.run(run())
    server.wait_for(r"^END async ")


def test_asyncssh_failure_cap(keys, start_server):
    asyncssh = asyncssh_module()
    server = start_server()
    strangers = [asyncssh.generate_private_key("ssh-ed25519") for _ in range(70)]
    kh = asyncssh.import_known_hosts(
        f"[127.0.0.1]:{server.port} " + " ".join(pathlib.Path(str(keys["host_ed25519"]) + ".pub").read_text().split()[:2]))

    async def run():
        with pytest.raises((asyncssh.DisconnectError, asyncssh.PermissionDenied)) as info:
            async with asyncssh.connect("127.0.0.1", server.port, username="greedy", known_hosts=kh,
                                        client_keys=strangers, agent_path=None, server_host_key_algs=["ssh-ed25519"]):
                pass
        return info.value

    err = asyncio.run(run())
    assert getattr(err, "code", None) == 14, repr(err)
    server.wait_for(r"^FAIL .*too many authentication failures")
