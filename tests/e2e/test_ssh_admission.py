"""Who gets in: allowlisted keys, the start-rate limit, the version blocklist and the handshake limits."""
import re
import socket
import subprocess
import time

import pytest


@pytest.fixture
def keys(tmp_path):
    """Two client keys; only the first is in the allowlist."""
    for name in ("allowed", "other"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"{name}@test",
                        "-f", str(tmp_path / name)], check=True)
    allow = tmp_path / "authorized_keys"
    allow.write_text((tmp_path / "allowed.pub").read_text())
    allow.chmod(0o600)
    return tmp_path


def ssh_port(server):
    return int(server.wait_for(r"SSH serving 127\.0\.0\.1:(\d+)").group(1))


def ssh_login(port, *identities, timeout=20):
    """Runs ssh -N until it authenticates (then ends it) or exits; returns (authenticated, stderr)."""
    args = ["ssh", "-v", "-N", "-p", str(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10"]
    for ident in identities:
        args += ["-i", str(ident)]
    proc = subprocess.Popen(args + ["tester@127.0.0.1"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.monotonic() + timeout
    try:
        for line in proc.stderr:
            lines.append(line)
            if line.startswith("Authenticated to"):
                return True, "".join(lines)
            if time.monotonic() > deadline:
                break
        return False, "".join(lines)
    finally:
        proc.kill()
        proc.wait()


def raw_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def closed_without_data(s, timeout=5):
    s.settimeout(timeout)
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True


def test_allowlist_accepts_listed_key_and_refuses_others(start_server, keys):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"))
    port = ssh_port(s)
    ok, err = ssh_login(port, keys / "allowed")
    assert ok, err
    ok, err = ssh_login(port, keys / "other")
    assert not ok and "Permission denied (publickey)" in err, err
    # A refused key followed by an accepted one.
    ok, err = ssh_login(port, keys / "other", keys / "allowed")
    assert ok, err
    # An edit of the file applies to the next connection without a reload.
    (keys / "authorized_keys").write_text((keys / "other.pub").read_text())
    assert ssh_login(port, keys / "other")[0]
    assert not ssh_login(port, keys / "allowed")[0]
    assert s.stop() == 0


def test_refused_logins_and_a_refused_allowlist_are_logged_for_the_operator(start_server, keys):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"))
    port = ssh_port(s)
    other = subprocess.run(["ssh-keygen", "-l", "-f", str(keys / "other.pub")], capture_output=True, text=True,
                           check=True).stdout.split()[1]
    assert not ssh_login(port, keys / "other")[0]
    s.wait_for(r'level=WARN msg="SSH login refused: public key is not authorized" remoteIP=127\.0\.0\.1 '
               rf'fingerprint={re.escape(other)} keyType=ssh-ed25519')
    # Throttled per address: more refused logins at once add no lines (counted once later lines are read).
    for _ in range(3):
        assert not ssh_login(port, keys / "other")[0]
    # A file that breaks as a whole refuses every key; the operator hears which file, which line and why.
    allow = keys / "authorized_keys"
    allow.write_text(allow.read_text() + "not a key\n")
    assert not ssh_login(port, keys / "allowed")[0]
    s.wait_for(r'level=WARN msg="Allowlist refused as a whole; every key login fails until it is mended" '
               rf'file={re.escape(str(allow))} error="parse authorized_keys line 2"')
    assert sum("SSH login refused" in line for line in s.lines) == 1


def test_start_rate_limit(start_server, keys):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"),
                     env={"SSH_START_BURST": "3", "SSH_START_INTERVAL": "1h", "SSH_BANNER_TIMEOUT": "5s"})
    port = ssh_port(s)
    held = [raw_connect(port) for _ in range(3)]
    refused = raw_connect(port)
    assert closed_without_data(refused, timeout=3)
    s.wait_for(r'level=WARN msg="SSH connection rejected: start rate limited" remoteIP=127\.0\.0\.1')
    for h in held:
        h.close()
    assert s.stop() == 0


def test_start_interval_zero_is_unlimited(start_server, keys):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"),
                     env={"SSH_START_BURST": "1", "SSH_START_INTERVAL": "0"})
    port = ssh_port(s)
    for _ in range(20):
        c = raw_connect(port)
        c.sendall(b"SSH-2.0-probe\r\n")
        c.settimeout(10)
        assert c.recv(7) == b"SSH-2.0"  # the server's identification line: not refused
        c.close()
    assert "start rate limited" not in "\n".join(s.lines)
    assert s.stop() == 0


@pytest.mark.parametrize("line, blocked", [
    (b"SSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u2\r\n", True),
    (b"SSH-2.0-OpenSSH_7.9p1 Raspbian-10+deb10u2\n", True),
    (b"SSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u3\r\n", False),
    (b"SSH-2.0-OpenSSH_7.9p1 debian-10+deb10u2\r\n", False),
])
def test_version_blocklist(start_server, keys, line, blocked):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"))
    port = ssh_port(s)
    c = raw_connect(port)
    c.sendall(line)
    if blocked:
        assert closed_without_data(c)
        s.wait_for(r'msg="SSH connection rejected: blocked client version" remoteIP=127\.0\.0\.1 '
                   r'clientVersion="' + re.escape(line.decode().strip()) + '"')
    else:
        c.settimeout(10)
        assert c.recv(7) == b"SSH-2.0"
    c.close()
    assert s.stop() == 0


def test_silent_client_dropped_without_taking_a_slot(start_server, keys):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"),
                     env={"SSH_BANNER_TIMEOUT": "300ms", "SSH_HANDSHAKE_SLOTS": "1", "SSH_HANDSHAKE_QUEUE_SLOTS": "0"})
    port = ssh_port(s)
    silent = raw_connect(port)
    # While the silent client waits in the pre-read, the only handshake slot is still free.
    ok, err = ssh_login(port, keys / "allowed")
    assert ok, err
    started = time.monotonic()
    assert closed_without_data(silent)
    assert time.monotonic() - started < 3
    assert s.stop() == 0


def test_per_address_handshake_limit(start_server, keys):
    s = start_server("-authorized_keys", str(keys / "authorized_keys"),
                     env={"MAX_SSH_HANDSHAKES_PER_IP": "1", "SSH_HANDSHAKE_TIMEOUT": "10s"})
    port = ssh_port(s)
    first = raw_connect(port)
    first.sendall(b"SSH-2.0-holder\r\n")
    first.settimeout(10)
    assert first.recv(7) == b"SSH-2.0"  # in the handshake now, holding this address's admission
    second = raw_connect(port)
    second.sendall(b"SSH-2.0-second\r\n")
    assert closed_without_data(second)
    s.wait_for(r'msg="SSH connection rejected: too many handshakes" remoteIP=127\.0\.0\.1 queueTimeout=2s')
    first.close()
    # Once the first is gone its admission is returned.
    deadline = time.monotonic() + 10
    while True:
        ok, err = ssh_login(port, keys / "allowed")
        if ok or time.monotonic() > deadline:
            break
    assert ok, err
    assert s.stop() == 0
