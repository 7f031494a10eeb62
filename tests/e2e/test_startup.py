"""Starting the server: flags, settings from the environment and .env, listeners, host keys, fatal errors."""
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import urllib.request
import urllib.error

import pytest

from conftest import run_server


def allowlist(tmp_path):
    keys = tmp_path / "authorized_keys"
    if not keys.exists():
        keys.write_text("")
        keys.chmod(0o600)
    return ["-authorized_keys", str(keys)]

EVERY_FLAG_HELP = {
    "private_key_path": "the path to the host's private key file",
    "ed25519_private_key_path": "optional Ed25519 host private key file",
    "ssh_listen_addr": "ssh listener (:[port] or path to socket)",
    "ssh_proxy_socket": "optional private Unix socket requiring PROXY v1 metadata from webproxy",
    "http_listen_addr": "http listener (:[port] or path to socket)",
    "https_listen_addr": "optional HTTPS listener used in standalone mode",
    "tls_cert_path": "TLS certificate chain for the standalone HTTPS listener",
    "tls_key_path": "TLS private key for the standalone HTTPS listener",
    "monitoring_addr": "the address to bind to for serving metrics and profiling requests",
    "admin_listen_addr": "optional local/admin HTTP listener for tunnel control",
    "admin_token": "admin API bearer token; falls back to ZELVIO_ADMIN_TOKEN",
    "public_forward_edge_url": "webproxy public-forward control endpoint; empty preserves direct listeners",
    "public_forward_bridge_addr": "private endpoint for webproxy public-forward data bridges",
    "ssh_domain": "domain name used for SSH jump host instructions",
    "user_content_domain": "default domain name for URLs",
    "tcp_port_lower_bound": "the lowest port number allowed for TCP forwarding",
    "reserved_subdomains": "comma-separated subdomains that tunnels cannot claim",
    "authorized_keys": "authorized_keys allowlist; ignored when the plugin owns authentication",
    "auth-mode": "self-hosted authentication: auto (plugin manifest), keys, or plugin",
    "plugin-command": "trusted long-running plugin command using JSON-RPC over stdin/stdout (standalone only)",
    "ssh_idle_timeout": "how long before an idle SSH connection is disconnected",
    "enable_logging": "whether or not to log to stdout",
    "telemetry": "send one anonymous startup event to Zelvio; set false to opt out",
    "console_url": "Base URL for console",
    "webapp_url": "Base API URL for webapp",
}

DEFAULT_SUMMARY = ("maxPortForwardings=0 sshStartInterval=1s sshStartBurst=8 sshHandshakeSlots=96 "
                   "sshHandshakeQueueSlots=48 sshHandshakeQueueTimeout=2s sshBannerTimeout=2s "
                   "sshHandshakeTimeout=5s sshNoActiveUseTimeout=2m0s maxSSHHandshakesPerIP=2 "
                   "maxSSHHandshakesPerPrefix=12 sshLoginGraceTime=30s httpReadTimeout=1m0s httpWriteTimeout=2m0s"
                   + " nameReservationTime=10m0s httpMaxConnsPerIP=256 httpMaxConns={} httpHeaderBudget=33554432")


def default_max_http_conns():
    # Three quarters of the open-file limit the server raises itself to (its hard limit).
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 0 if hard == resource.RLIM_INFINITY else hard // 4 * 3


def test_help_prints_every_flag_and_exits_0(tmp_path):
    for arg in ("-h", "-help", "--help"):
        status, err = run_server([arg], tmp_path)
        assert status == 0, arg
        for name, help_text in EVERY_FLAG_HELP.items():
            assert re.search(rf"^  -{re.escape(name)}\b.*\n    \t{re.escape(help_text)}", err, re.M), name
    assert '(default "ssh_host_rsa_key")' in err
    assert "(default 10m0s)" in err and "(default 1024)" in err


@pytest.mark.parametrize("args, message", [
    (["-nope"], "flag provided but not defined: -nope"),
    (["-tcp_port_lower_bound", "x"], 'invalid value "x" for flag -tcp_port_lower_bound: parse error'),
    (["-ssh_idle_timeout=10"], 'invalid value "10" for flag -ssh_idle_timeout: parse error'),
    (["-enable_logging=maybe"], 'invalid boolean value "maybe" for -enable_logging: parse error'),
    (["-ssh_listen_addr"], "flag needs an argument: -ssh_listen_addr"),
])
def test_bad_flags_print_usage_and_exit_2(tmp_path, args, message):
    status, err = run_server(args, tmp_path)
    assert status == 2
    assert err.startswith(message + "\n")
    assert "Usage of " in err and "-webapp_url" in err


def test_defaults_need_the_rsa_host_key(tmp_path):
    status, err = run_server(["-http_listen_addr", "127.0.0.1:0", "-ssh_listen_addr", "127.0.0.1:0",
                              "-monitoring_addr", "", "-telemetry=false", *allowlist(tmp_path)], tmp_path)
    assert status == 1
    assert re.search(r"load private key: open ssh_host_rsa_key: No such file or directory", err), err
    # The HTTP listener was already open when the host key failed.
    assert err.index("HTTP serving") < err.index("load private key")


@pytest.mark.parametrize("args, env, message", [
    (["-private_key_path", "", "-ed25519_private_key_path", ""], {}, "at least one SSH host key path is required"),
    (["-https_listen_addr", "127.0.0.1:0", "-tls_cert_path", "cert.pem"], {},
     "-https_listen_addr requires -tls_cert_path and -tls_key_path"),
    (["-admin_listen_addr", "127.0.0.1:0"], {}, "-admin_listen_addr requires -admin_token or ZELVIO_ADMIN_TOKEN"),
    ([], {"PUBLIC_FORWARD_BRIDGE_ADDR": "127.0.0.1:9"}, "public forwarding requires both edge URL and bridge listen address"),
    (["-public_forward_edge_url", "http://edge.invalid"], {}, "public forwarding requires both edge URL and bridge listen address"),
    ([], {"PUBLIC_FORWARD_BRIDGE_ADDR": "127.0.0.1:9", "PUBLIC_FORWARD_EDGE_URL": "http://edge.invalid"},
     "public forwarding edge is not available in self-hosted mode"),
    (["-http_listen_addr", "256.0.0.1:80"], {}, "listen tcp 256.0.0.1:80"),
])
def test_fatal_start_up_errors(tmp_path, args, env, message):
    base = ["-http_listen_addr", "127.0.0.1:0", "-ssh_listen_addr", "127.0.0.1:0", "-monitoring_addr", "",
            "-private_key_path", "", "-ed25519_private_key_path", str(tmp_path / "k"), "-telemetry=false",
            *allowlist(tmp_path)]
    status, err = run_server(base + args, tmp_path, env=env)
    assert status == 1, err
    assert message in err


def test_ed25519_host_key_generated_then_reused(start_server, tmp_path):
    key = tmp_path / "keys" / "deep" / "host_ed25519"
    s = start_server("-ed25519_private_key_path", str(key))
    s.wait_for(r'msg="Generated Ed25519 SSH host key" path=\S*host_ed25519')
    s.wait_for(r'msg="Loaded SSH host keys" count=1')
    assert s.stop() == 0
    assert stat.S_IMODE(os.stat(key.parent).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    first = key.read_bytes()
    assert first.startswith(b"-----BEGIN OPENSSH PRIVATE KEY-----\n")
    out = subprocess.run(["ssh-keygen", "-l", "-f", str(key)], capture_output=True, text=True, check=True).stdout
    assert "zelvio ed25519 host key (ED25519)" in out

    again = start_server("-ed25519_private_key_path", str(key))
    again.wait_for(r'msg="Loaded SSH host keys" count=1')
    assert again.stop() == 0
    assert not any("Generated Ed25519" in l for l in again.lines)
    assert key.read_bytes() == first


def test_summary_record_with_defaults(start_server):
    s = start_server()
    m = s.wait_for(r'level=INFO msg="Configured tunnel limits" (.*)$')
    assert m.group(1) == DEFAULT_SUMMARY.format(default_max_http_conns())
    s.wait_for(r'msg="HTTP metrics serving "')  # empty monitoring address still announced
    assert s.stop(signal.SIGINT) == 0


def test_runtime_limits_from_env_and_dotenv(start_server, tmp_path):
    (tmp_path / ".env").write_text(
        "SSH_START_BURST=0\nMAX_PORT_FORWARDINGS=7\nSSH_HANDSHAKE_QUEUE_SLOTS=-1\n"
        "export MAX_SSH_HANDSHAKES_PER_IP=1x\nSSH_BANNER_TIMEOUT=' 3s '\n")
    s = start_server(env={"MAX_PORT_FORWARDINGS": " 5 ", "SSH_START_INTERVAL": "500ms", "SSH_HANDSHAKE_SLOTS": "   ",
                          "SSH_LOGIN_GRACE_TIME": "1m30s", "HTTP_WRITE_TIMEOUT": "5m"})
    s.wait_for(r'msg="Configured tunnel limits"')
    assert s.stop() == 0
    text = "\n".join(s.lines)
    assert re.search(r'level=WARN msg="Invalid integer setting" name=MAX_SSH_HANDSHAKES_PER_IP value=1x '
                     r'err="strconv.ParseInt: parsing \\"1x\\": invalid syntax"', text), text
    assert re.search(r'level=WARN msg="Invalid SSH_START_BURST effective value; using default" value=0 default=8', text)
    assert re.search(r'level=WARN msg="Invalid SSH_HANDSHAKE_QUEUE_SLOTS effective value; using default" '
                     r'value=-1 default=48', text)
    assert "SSH_HANDSHAKE_SLOTS effective" not in text
    summary = re.search(r'msg="Configured tunnel limits" (.*)', text).group(1)
    assert summary == ("maxPortForwardings=5 sshStartInterval=500ms sshStartBurst=8 sshHandshakeSlots=96 "
                       "sshHandshakeQueueSlots=48 sshHandshakeQueueTimeout=2s sshBannerTimeout=3s "
                       "sshHandshakeTimeout=5s sshNoActiveUseTimeout=2m0s maxSSHHandshakesPerIP=2 "
                       "maxSSHHandshakesPerPrefix=12 sshLoginGraceTime=1m30s httpReadTimeout=1m0s "
                       "httpWriteTimeout=5m0s nameReservationTime=10m0s httpMaxConnsPerIP=256 "
                       f"httpMaxConns={default_max_http_conns()} httpHeaderBudget=33554432")


def test_log_level(start_server):
    quiet = start_server(env={"LOG_LEVEL": "warn", "SSH_START_BURST": "0"})
    quiet.wait_for(r"level=WARN")
    assert quiet.stop() == 0
    assert not any("level=INFO" in l or "level=DEBUG" in l for l in quiet.lines), quiet.lines

    bad = start_server(env={"LOG_LEVEL": "verbose"})
    bad.wait_for(r'Invalid LOG_LEVEL=\\?"verbose\\?", defaulting to DEBUG')
    bad.wait_for(r'msg="Configured tunnel limits"')
    assert bad.stop() == 0


def test_logging_disabled_keeps_summary_then_silence(tmp_path):
    args = ["-enable_logging=false", "-http_listen_addr", "127.0.0.1:0", "-ssh_listen_addr", "127.0.0.1:0",
            "-monitoring_addr", "", "-private_key_path", "", "-ed25519_private_key_path", "", "-telemetry=false",
            *allowlist(tmp_path)]
    status, err = run_server(args, tmp_path)
    assert status == 1
    lines = [l for l in err.splitlines() if l]
    # Records before logging is switched off still reach standard error; the fatal host-key error does not.
    assert len(lines) == 2, err
    assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Configured tunnel limits maxPortForwardings=0 ", lines[0])
    assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Configured standalone mode authorizedKeys=0$", lines[1])


def test_unix_socket_listeners_replace_existing_files(start_server, tmp_path):
    (tmp_path / "localhost").write_text("stale")
    s = start_server("-ssh_listen_addr", "localhost", "-http_listen_addr", "http.sock")
    s.wait_for(r'msg="SSH serving localhost"')
    for name in ("localhost", "http.sock"):
        st = os.stat(tmp_path / name)
        assert stat.S_ISSOCK(st.st_mode), name
        assert stat.S_IMODE(st.st_mode) == 0o777, name
    with socket.socket(socket.AF_UNIX) as c:
        c.connect(str(tmp_path / "http.sock"))
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert c.recv(100).startswith(b"HTTP/1.1 502 ")
    assert s.stop() == 0


def test_public_http_answers_and_sigterm_exits_0(start_server):
    s = start_server()
    port = s.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1)
    s.wait_for(r'msg="Loaded SSH host keys"')
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10)
    assert e.value.code == 502
    assert s.stop(signal.SIGTERM) == 0
