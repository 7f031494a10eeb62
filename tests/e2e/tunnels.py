"""Helpers for tunnel tests: users with keys on the allowlist, a running server, local services and clients."""
import asyncio
import re
import socket
import subprocess
import threading
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

GREEN = "\x1b[32m"
RED = "\x1b[31m"
RESET = "\x1b[0m"


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", path.name, "-f", str(path)], check=True)
    return path


class Tunnels:
    """A server with two allowlisted users, alice and bob."""

    def __init__(self, tmp_path, start_server, *extra, env=None):
        self.tmp = tmp_path
        self.keys = {name: keygen(tmp_path / name) for name in ("alice", "bob")}
        ak = tmp_path / "authorized_keys"
        ak.write_text("".join((tmp_path / f"{n}.pub").read_text() for n in self.keys))
        ak.chmod(0o600)
        self.server = start_server(*extra, env=env)
        self.port = int(self.server.wait_for(r'SSH serving 127\.0\.0\.1:(\d+)').group(1))
        self.known_hosts = tmp_path / "known_hosts"

    def ssh_args(self, user, *args):
        return ["ssh", "-p", str(self.port), "-i", str(self.keys[user]), "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                "-o", f"UserKnownHostsFile={self.known_hosts}", *args]

    def ssh(self, user, *args):
        """An OpenSSH client; its output is read through the returned Popen's pipes."""
        return subprocess.Popen(self.ssh_args(user, *args, f"{user}@127.0.0.1"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    async def connect(self, user, **kw):
        return await asyncssh.connect("127.0.0.1", self.port, username=user, client_keys=[str(self.keys[user])],
                                      known_hosts=None, **kw)


class Reader:
    """Collects a byte stream in the background; wait_for() waits for a pattern in what arrived."""

    def __init__(self, stream):
        self.data = b""
        self.closed = threading.Event()
        self._cv = threading.Condition()
        self._t = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._t.start()

    def _run(self, stream):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not chunk:
                break
            with self._cv:
                self.data += chunk
                self._cv.notify_all()
        with self._cv:
            self.closed.set()
            self._cv.notify_all()

    def text(self):
        return self.data.decode(errors="replace")

    def wait_for(self, pattern, timeout=15):
        rx = re.compile(pattern)
        with self._cv:
            ok = self._cv.wait_for(lambda: rx.search(self.text()) or self.closed.is_set(), timeout)
            m = rx.search(self.text())
        assert m, f"no {pattern!r} in {self.text()!r} (closed={self.closed.is_set()}, waited={ok})"
        return m


class Service:
    """A local TCP service: reads until the client's end of data, then answers "got N <sha-ish>"; or echoes."""

    def __init__(self, mode="count"):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.mode = mode
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            total = 0
            while True:
                d = c.recv(65536)
                if not d:
                    break
                if self.mode == "echo":
                    c.sendall(d)
                total += len(d)
            if self.mode == "count":
                c.sendall(f"got {total}".encode())
            c.close()
        except OSError:
            pass

    def close(self):
        self.sock.close()


def exchange(port, payload, host="127.0.0.1", timeout=15):
    """Sends payload, half-closes, returns everything received until the server closes."""
    with socket.create_connection((host, port), timeout=timeout) as c:
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            d = c.recv(65536)
            if not d:
                return out
            out += d


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))
