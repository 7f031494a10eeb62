"""Real SSH clients using channels (tests/tools/ssh_channel_server): commands with standard output, standard
error and exit status; remote forwards (-R) and direct-tcpip (-W, -L) carrying data both ways with half-closes;
many channels at once; a stalled channel next to busy ones; a client that vanishes mid-transfer.

Data is checked end to end by SHA-256. SSH_CHANNEL_TEST_MIB sets the size moved per channel in the parallel
test (default 8)."""
import asyncio
import hashlib
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import warnings

import pytest
from tool_process import ToolProcess

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("SSHTUNNEL_BUILD_DIR", ROOT / "build" / "asan")).resolve()
PARALLEL_MIB = int(os.environ.get("SSH_CHANNEL_TEST_MIB", "8"))


def need(program):
    path = shutil.which(program)
    if not path:
        pytest.skip(f"{program} is not installed")
    return path


def server_binary():
    path = BUILD / "ssh_channel_server"
    if not path.exists():
        pytest.skip(f"ssh_channel_server is not built in {BUILD}")
    return str(path)


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", path.name, "-f", str(path)], check=True)
    return path


def fingerprint(pub):
    out = subprocess.run(["ssh-keygen", "-lf", str(pub)], check=True, capture_output=True, text=True).stdout
    return out.split()[1]


def blob(path):
    return " ".join(pathlib.Path(str(path) + ".pub").read_text().split()[:2])


def payload(size, seed):
    return random.Random(seed).randbytes(size)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    k = {"host": keygen(d / "host_ed25519"), "user": keygen(d / "id_ed25519"), "dir": d}
    (d / "authorized_keys").write_text(pathlib.Path(str(k["user"]) + ".pub").read_text())
    k["authorized_keys"] = d / "authorized_keys"
    return k


@pytest.fixture
def server(keys):
    servers = []

    def start(*extra):
        s = ToolProcess(server_binary(), ["--listen", "127.0.0.1:0", "--host-key", str(keys["host"]),
                                          "--authorized-keys", str(keys["authorized_keys"]), *extra])
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def processes():
    """Client processes, killed at the end of the test."""
    procs = []

    def run(args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(args, **kw)
        procs.append(p)
        return p

    yield run
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.communicate()


# ---- local services the forwards lead to ----

class Service:
    """A TCP service on 127.0.0.1 running handle(conn) per connection on a thread."""

    def __init__(self, handle):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self.sock.getsockname()[1]
        self.handle = handle
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            conn.shutdown(socket.SHUT_WR)
            return
        conn.sendall(data)


def digest_reply(conn):
    """Reads to the end of the data (the half-close must arrive), then answers with its SHA-256."""
    h = hashlib.sha256()
    while True:
        data = conn.recv(65536)
        if not data:
            break
        h.update(data)
    conn.sendall(h.hexdigest().encode())


@pytest.fixture
def services():
    made = []

    def make(handle):
        s = Service(handle)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def connect(port, timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def roundtrip(port, data, timeout=120):
    """Sends data (then half-closes) while reading what comes back until the end; returns it."""
    s = connect(port, timeout)
    try:
        sender_error = []

        def send():
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError as e:
                sender_error.append(e)

        t = threading.Thread(target=send, daemon=True)
        t.start()
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        t.join(timeout)
        assert not sender_error, sender_error
        return b"".join(chunks)
    finally:
        s.close()


def wait_for_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- OpenSSH ----

def openssh(keys, server, tmp_path, *args, user="tester"):
    kh = tmp_path / "known_hosts"
    kh.write_text(f"[127.0.0.1]:{server.port} {blob(keys['host'])}\n")
    return [need("ssh"), "-F", "/dev/null", "-p", str(server.port), "-i", str(keys["user"]),
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-o", f"UserKnownHostsFile={kh}", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "ExitOnForwardFailure=yes", *args, f"{user}@127.0.0.1"]


EXEC_CASES = [
    # command, stdin, stdout, stderr, exit status
    ("printf out; printf err >&2; exit 7", b"", b"out", b"err", 7),
    ("cat", b"through standard input\n", b"through standard input\n", b"", 0),
    ("head -c 3000000 /dev/zero; echo done >&2", b"", b"\0" * 3000000, b"done\n", 0),
    ("kill -TERM $$", b"", b"", b"", None),
]


@pytest.mark.parametrize("command,stdin,stdout,stderr,status", EXEC_CASES, ids=["status", "stdin", "bulk", "signal"])
def test_openssh_exec(keys, server, tmp_path, command, stdin, stdout, stderr, status):
    srv = server()
    r = subprocess.run(openssh(keys, srv, tmp_path, "-T") + [command], input=stdin, capture_output=True, timeout=60)
    assert r.stdout == stdout
    if status is None:
        # Killed by a signal: no normal exit status reaches the client.
        assert r.returncode != 0
        return
    assert r.returncode == status, r.stderr
    assert r.stderr == stderr


def test_openssh_exec_large_input_is_checked_end_to_end(keys, server, tmp_path):
    srv = server()
    data = payload(20 << 20, 1)
    r = subprocess.run(openssh(keys, srv, tmp_path, "-T") + ["sha256sum"], input=data, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0].decode() == hashlib.sha256(data).hexdigest()


def test_openssh_remote_forward_carries_data_both_ways_with_half_close(keys, server, processes, services, tmp_path):
    srv = server()
    digest = services(digest_reply)
    client = processes(openssh(keys, srv, tmp_path, "-N", "-R", f"0:127.0.0.1:{digest.port}"))
    port = int(srv.wait_for(r"^FORWARD tester (\d+)$").group(1))
    for size in (0, 1, 100_000, 5 << 20):
        data = payload(size, size)
        assert roundtrip(port, data) == hashlib.sha256(data).hexdigest().encode(), size
    assert client.poll() is None


def test_openssh_cancelled_forward_stops_listening(keys, server, processes, services, tmp_path):
    srv = server()
    echo_service = services(echo)
    control = tmp_path / "control"
    client = processes(openssh(keys, srv, tmp_path, "-N", "-M", "-S", str(control), "-R",
                               f"0:127.0.0.1:{echo_service.port}"))
    port = int(srv.wait_for(r"^FORWARD tester (\d+)$").group(1))
    assert roundtrip(port, b"ping") == b"ping"
    # The client names the forward as it asked for it (port 0) and sends the allocated port.
    subprocess.run(openssh(keys, srv, tmp_path, "-S", str(control), "-O", "cancel", "-R",
                           f"0:127.0.0.1:{echo_service.port}"), check=True, capture_output=True, timeout=30)
    srv.wait_for(rf"^CANCEL tester {port}$")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert client.poll() is None


def test_openssh_remote_forward_to_nothing_is_refused_cleanly(keys, server, processes, tmp_path):
    srv = server()
    dead = free_port()
    client = processes(openssh(keys, srv, tmp_path, "-N", "-R", f"0:127.0.0.1:{dead}"))
    port = int(srv.wait_for(r"^FORWARD tester (\d+)$").group(1))
    # The client refuses the channel (nothing listens on its side): the visitor is closed, the connection
    # stays.
    for _ in range(3):
        s = connect(port, 20)
        assert s.recv(10) == b""
        s.close()
    r = subprocess.run(openssh(keys, srv, tmp_path, "-T") + ["echo still serving"], capture_output=True, timeout=30)
    assert r.stdout == b"still serving\n"
    assert client.poll() is None


def test_openssh_direct_tcpip(keys, server, processes, services, tmp_path):
    srv = server()
    digest = services(digest_reply)
    data = payload(3 << 20, 5)
    # -W: standard input and output of the client are the channel.
    r = subprocess.run(openssh(keys, srv, tmp_path, "-W", f"127.0.0.1:{digest.port}"), input=data,
                       capture_output=True, timeout=60)
    assert r.stdout == hashlib.sha256(data).hexdigest().encode(), r.stderr
    # -L: a local listener of the client opens a channel per connection.
    local = free_port()
    client = processes(openssh(keys, srv, tmp_path, "-N", "-L", f"{local}:127.0.0.1:{digest.port}"))
    wait_for_port(local)
    for seed in range(3):
        data = payload(1 << 20, seed)
        assert roundtrip(local, data) == hashlib.sha256(data).hexdigest().encode()
    # A target that refuses: the client's connection is closed, nothing else breaks.
    dead = free_port()
    r = subprocess.run(openssh(keys, srv, tmp_path, "-W", f"127.0.0.1:{dead}"), capture_output=True, timeout=30)
    assert r.returncode != 0
    assert b"connect failed" in r.stderr.lower() or b"open failed" in r.stderr.lower(), r.stderr
    assert client.poll() is None


@pytest.mark.parametrize("direction", ["local", "remote"])
def test_openssh_many_channels_at_once(keys, server, processes, services, tmp_path, direction):
    srv = server("--threads", "2")
    echo_service = services(echo)
    if direction == "local":
        port = free_port()
        processes(openssh(keys, srv, tmp_path, "-N", "-L", f"{port}:127.0.0.1:{echo_service.port}"))
        wait_for_port(port)
    else:
        processes(openssh(keys, srv, tmp_path, "-N", "-R", f"0:127.0.0.1:{echo_service.port}"))
        port = int(srv.wait_for(r"^FORWARD tester (\d+)$").group(1))
    size = PARALLEL_MIB << 20
    results = {}

    def one(i):
        data = payload(size, 100 + i)
        got = roundtrip(port, data, timeout=300)
        results[i] = (len(got), hashlib.sha256(got).digest() == hashlib.sha256(data).digest())

    started = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    elapsed = time.monotonic() - started
    assert results == {i: (size, True) for i in range(32)}
    print(f"{direction}: 32 channels x {PARALLEL_MIB} MiB echoed in {elapsed:.1f} s "
          f"({2 * 32 * size / elapsed / 1e6:.0f} MB/s both ways)")


def test_stalled_channel_does_not_hold_up_the_others(keys, server, processes, services, tmp_path):
    """The target of one channel stops reading: the server stops granting that channel window, and the other
    channels of the same connection keep moving."""
    srv = server("--window", str(256 * 1024))
    release = threading.Event()
    stalled_digest = []

    def stall(conn):
        release.wait(120)
        h = hashlib.sha256()
        while True:
            data = conn.recv(65536)
            if not data:
                break
            h.update(data)
        stalled_digest.append(h.hexdigest())

    slow = services(stall)
    echo_service = services(echo)
    slow_port, fast_port = free_port(), free_port()
    processes(openssh(keys, srv, tmp_path, "-N", "-L", f"{slow_port}:127.0.0.1:{slow.port}",
                      "-L", f"{fast_port}:127.0.0.1:{echo_service.port}"))
    wait_for_port(slow_port)
    wait_for_port(fast_port)
    big = payload(40 << 20, 9)
    sender = connect(slow_port, 120)
    sent = threading.Thread(target=lambda: (sender.sendall(big), sender.shutdown(socket.SHUT_WR)), daemon=True)
    sent.start()
    # The stalled sender fills every buffer on its way; the other channel still echoes.
    for i in range(20):
        data = payload(200_000, 1000 + i)
        assert roundtrip(fast_port, data, timeout=30) == data
    assert sent.is_alive(), "40 MiB cannot all be buffered for a target that reads nothing"
    release.set()
    sent.join(120)
    assert not sent.is_alive()
    # (The probe that waited for the listener made an empty connection of its own.)
    want = hashlib.sha256(big).hexdigest()
    deadline = time.monotonic() + 60
    while want not in stalled_digest and time.monotonic() < deadline:
        time.sleep(0.05)
    sender.close()
    assert want in stalled_digest


def test_client_vanishing_mid_transfer_leaves_nothing_behind(keys, server, processes, services, tmp_path):
    srv = server()
    echo_service = services(echo)
    # Warm up, so that lazily opened descriptors do not count as leaks.
    subprocess.run(openssh(keys, srv, tmp_path, "-T") + ["true"], capture_output=True, timeout=30)
    srv.wait_for(r"^END tester ")
    baseline = srv.open_fds()
    port = free_port()
    client = processes(openssh(keys, srv, tmp_path, "-N", "-L", f"{port}:127.0.0.1:{echo_service.port}"))
    wait_for_port(port)
    streams = []
    for i in range(4):
        s = connect(port, 30)
        threading.Thread(target=lambda s=s: s.sendall(payload(50 << 20, i)), daemon=True).start()
        streams.append(s)
    producer = processes(openssh(keys, srv, tmp_path, "-T") + ["cat /dev/zero"], stdout=subprocess.PIPE)
    assert len(producer.stdout.read(1 << 20)) == 1 << 20
    time.sleep(0.2)
    client.send_signal(signal.SIGKILL)
    producer.send_signal(signal.SIGKILL)
    srv.wait_for(r"^END tester ", count=3)
    for s in streams:
        s.close()
    # Every socket, pipe and child of the dead connections is released.
    deadline = time.monotonic() + 20
    while srv.open_fds() > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    assert srv.open_fds() <= baseline
    r = subprocess.run(openssh(keys, srv, tmp_path, "-T") + ["echo alive"], capture_output=True, timeout=30)
    assert r.stdout == b"alive\n"


# ---- Dropbear ----

def dropbear(keys, server, tmp_path, *args, user="dbuser"):
    dbclient = need("dbclient")
    convert = need("dropbearconvert")
    key = tmp_path / "id.dropbear"
    if not key.exists():
        subprocess.run([convert, "openssh", "dropbear", str(keys["user"]), str(key)], check=True, capture_output=True)
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True, exist_ok=True)
    (home / ".ssh" / "known_hosts").write_text(f"127.0.0.1 {blob(keys['host'])}\n")
    return [dbclient, "-p", str(server.port), "-i", str(key), *args, f"{user}@127.0.0.1"], \
        {**os.environ, "HOME": str(home)}


def test_dropbear_exec_and_remote_forward(keys, server, processes, services, tmp_path):
    srv = server()
    args, env = dropbear(keys, srv, tmp_path)
    r = subprocess.run(args + ["printf out; printf err >&2; exit 3"], capture_output=True, env=env, timeout=60)
    assert (r.stdout, r.returncode) == (b"out", 3), r.stderr
    assert b"err" in r.stderr
    digest = services(digest_reply)
    port = free_port()
    args, env = dropbear(keys, srv, tmp_path, "-N", "-T", "-W", "1048576", "-R",
                         f"127.0.0.1:{port}:127.0.0.1:{digest.port}")
    client = processes(args, env=env)
    srv.wait_for(rf"^FORWARD dbuser {port}$")
    data = payload(4 << 20, 3)
    assert roundtrip(port, data) == hashlib.sha256(data).hexdigest().encode()
    assert client.poll() is None


# ---- PuTTY ----

def putty(keys, server, tmp_path, *args, user="puttyuser"):
    plink = need("plink")
    puttygen = need("puttygen")
    key = tmp_path / "id.ppk"
    if not key.exists():
        subprocess.run([puttygen, str(keys["user"]), "-O", "private", "-o", str(key)], check=True, capture_output=True)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    return [plink, "-batch", "-ssh", "-P", str(server.port), "-noagent", "-i", str(key), "-hostkey",
            fingerprint(str(keys["host"]) + ".pub"), *args, f"{user}@127.0.0.1"], {**os.environ, "HOME": str(home)}


def test_putty_exec_and_remote_forward(keys, server, processes, services, tmp_path):
    srv = server()
    args, env = putty(keys, srv, tmp_path)
    r = subprocess.run(args + ["printf out; printf err >&2; exit 4"], capture_output=True, env=env, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert (r.stdout, r.stderr, r.returncode) == (b"out", b"err", 4)
    digest = services(digest_reply)
    port = free_port()
    args, env = putty(keys, srv, tmp_path, "-N", "-R", f"127.0.0.1:{port}:127.0.0.1:{digest.port}")
    client = processes(args, env=env)
    srv.wait_for(rf"^FORWARD puttyuser {port}$")
    data = payload(4 << 20, 4)
    assert roundtrip(port, data) == hashlib.sha256(data).hexdigest().encode()
    assert client.poll() is None


# ---- asyncssh ----

def asyncssh_module():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            import asyncssh
        except ImportError:
            pytest.skip("asyncssh is not installed")
    return asyncssh


def test_asyncssh_exec_direct_and_remote_forward(keys, server, services):
    asyncssh = asyncssh_module()
    srv = server()
    digest = services(digest_reply)
    echo_service = services(echo)
    kh = asyncssh.import_known_hosts(f"[127.0.0.1]:{srv.port} {blob(keys['host'])}\n")

    async def run():
        async with asyncssh.connect("127.0.0.1", srv.port, username="async", known_hosts=kh,
                                    client_keys=[str(keys["user"])], agent_path=None) as conn:
            r = await conn.run("printf out; printf err >&2; exit 5", check=False)
            assert (r.stdout, r.stderr, r.exit_status) == ("out", "err", 5)
            data = payload(2 << 20, 6)
            reader, writer = await conn.open_connection("127.0.0.1", digest.port)
            writer.write(data)
            writer.write_eof()
            assert await reader.read() == hashlib.sha256(data).hexdigest().encode()
            writer.close()
            with pytest.raises(asyncssh.ChannelOpenError) as refused:
                await conn.open_connection("127.0.0.1", free_port())
            assert refused.value.code == 2  # connect failed
            listener = await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo_service.port)
            port = listener.get_port()
            assert port > 0
            data = payload(1 << 20, 7)
            assert await asyncio.get_running_loop().run_in_executor(None, roundtrip, port, data) == data
            listener.close()
            await listener.wait_closed()
            srv.wait_for(rf"^CANCEL async {port}$")

    asyncio.run(run())
    srv.wait_for(r"^END async ")
