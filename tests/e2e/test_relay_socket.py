"""SSH connections passed on by a front proxy over the relay socket, each with a PROXY v1 header."""
import os
import socket
import stat

from conftest import run_server


def relay_connect(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(str(path))
    return s


def test_relay_carries_the_visitors_address(start_server, tmp_path):
    sock = tmp_path / "run" / "relay.sock"
    s = start_server("-ssh_proxy_socket", str(sock))
    s.wait_for(r"SSH serving " + str(sock))
    assert stat.S_IMODE(os.stat(sock).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(sock.parent).st_mode) == 0o700

    # Header and identification line in one packet: the line is not lost, and the address is the visitor's.
    c = relay_connect(sock)
    c.sendall(b"PROXY TCP4 203.0.113.9 192.0.2.1 51000 22\r\nSSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u2\r\n")
    assert c.recv(10) == b""
    s.wait_for(r'msg="SSH connection rejected: blocked client version" remoteIP=203\.0\.113\.9 ')

    good = relay_connect(sock)
    good.sendall(b"PROXY TCP6 2001:db8::9 2001:db8::1 51000 22\r\nSSH-2.0-probe\r\n")
    assert good.recv(7) == b"SSH-2.0"

    for bad in (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + bytes(12), b"PROXY UNKNOWN\r\n",
                b"PROXY TCP4 203.0.113.9 192.0.2.1 0 22\r\n"):
        c = relay_connect(sock)
        c.sendall(bad + b"SSH-2.0-x\r\n")
        assert c.recv(10) == b"", bad
    good.close()
    assert s.stop() == 0


def test_relay_socket_checks(start_server, tmp_path):
    sock = tmp_path / "relay.sock"
    # A stale socket file (nobody listening) is replaced.
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(sock))
    stale.close()
    first = start_server("-ssh_proxy_socket", str(sock))
    first.wait_for(r"SSH serving " + str(sock))

    base = ["-http_listen_addr", "127.0.0.1:0", "-ssh_listen_addr", "127.0.0.1:0", "-monitoring_addr", "",
            "-private_key_path", "", "-ed25519_private_key_path", str(tmp_path / "hk"), "-telemetry=false",
            "-authorized_keys", str(tmp_path / "authorized_keys")]
    status, err = run_server(base + ["-ssh_proxy_socket", str(sock)], tmp_path)
    assert status == 1 and "SSH relay socket already in use" in err, err
    assert first.stop() == 0

    status, err = run_server(base + ["-ssh_proxy_socket", "relative.sock"], tmp_path)
    assert status == 1 and "SSH relay socket must be an absolute path" in err, err

    regular = tmp_path / "file"
    regular.write_text("keep")
    status, err = run_server(base + ["-ssh_proxy_socket", str(regular)], tmp_path)
    assert status == 1 and f"refusing to replace non-socket {regular}" in err, err
    assert regular.read_text() == "keep"
