"""Shared fixtures for black-box tests: locating the built programs and running the server."""
import os
import pathlib
import re
import selectors
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("SSHTUNNEL_BUILD_DIR", ROOT / "build" / "asan")).resolve()


def binary(name):
    path = BUILD / name
    if not path.exists():
        pytest.skip(f"{name} is not built in {BUILD}")
    return str(path)


# Variables that would change the server's behaviour if inherited from the caller's environment (every flag
# reads the variable of its name too).
_SERVER_ENV_PREFIXES = ("SSH_", "MAX_", "LOG_LEVEL", "PUBLIC_FORWARD_", "ZELVIO_", "NO_COLOR", "HTTP_", "HTTPS_",
                        "PRIVATE_KEY_PATH", "ED25519_", "TLS_", "MONITORING_ADDR", "ADMIN_", "USER_CONTENT_DOMAIN",
                        "TCP_PORT_LOWER_BOUND", "RESERVED_SUBDOMAINS", "AUTHORIZED_KEYS", "AUTH_MODE", "PLUGIN_COMMAND",
                        "ENABLE_LOGGING", "TELEMETRY", "CONSOLE_URL", "WEBAPP_URL", "NAME_RESERVATION_TIME",
                        "TUNNEL_TAKEOVER", "ACME_", "CLUSTER_")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(_SERVER_ENV_PREFIXES)}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Server:
    """A running sshtunnel process whose standard error is collected line by line."""

    def __init__(self, args, cwd, env):
        self.lines = []
        self.proc = subprocess.Popen(
            [binary("sshtunnel"), *args], cwd=cwd, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._buf = b""

    def wait_for(self, pattern, timeout=20):
        """Returns the first match of pattern in a stderr line, reading as lines arrive."""
        rx = re.compile(pattern)
        for line in self.lines:
            m = rx.search(line)
            if m:
                return m
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stderr, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if not sel.select(timeout=deadline - time.monotonic()):
                    break
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if not chunk:
                    break
                self._buf += chunk
                *complete, self._buf = self._buf.split(b"\n")
                fresh = [raw.decode(errors="replace") for raw in complete]
                self.lines.extend(fresh)
                for line in fresh:
                    m = rx.search(line)
                    if m:
                        return m
        finally:
            sel.close()
        raise AssertionError(f"no line matching {pattern!r}; stderr so far:\n" + "\n".join(self.lines))

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rest = self.proc.communicate(timeout=timeout)[1]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest = self.proc.communicate()[1]
        text = (self._buf + (rest or b"")).decode(errors="replace")
        self.lines.extend(l for l in text.split("\n") if l)
        self._buf = b""
        return self.proc.returncode


@pytest.fixture
def start_server(tmp_path):
    """Starts sshtunnel in tmp_path with loopback listeners and a generated host key unless overridden."""
    servers = []

    def start(*extra, env=None, defaults=True):
        args = []
        keys = tmp_path / "authorized_keys"
        if not keys.exists():
            keys.write_text("")
            keys.chmod(0o600)
        if defaults:
            args = ["-ssh_listen_addr", "127.0.0.1:0", "-http_listen_addr", "127.0.0.1:0",
                    "-monitoring_addr", "", "-private_key_path", "",
                    "-ed25519_private_key_path", str(tmp_path / "hostkey"), "-telemetry=false",
                    "-authorized_keys", str(keys)]
        s = Server([*args, *extra], tmp_path, clean_env(**(env or {})))
        servers.append(s)
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


def run_server(args, cwd, env=None, timeout=30):
    """Runs sshtunnel to completion (for start-up failures); returns (status, stderr text)."""
    proc = subprocess.run([binary("sshtunnel"), *args], cwd=cwd, env=clean_env(**(env or {})),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stderr.decode(errors="replace")


@pytest.fixture
def backend():
    """A local web service (see web.Backend)."""
    from web import Backend
    b = Backend()
    yield b
    b.close()
