"""Clients that try to hold the server's login capacity or descriptors: they are cut at the absolute
deadlines, their addresses are refused for a while after, and real logins go on meanwhile."""
import socket
import struct
import threading
import time

from test_ssh_admission import keys, ssh_login, ssh_port  # noqa: F401 (keys is a fixture)


def plain_packet(payload):
    """A binary packet in the clear, as before the first NEWKEYS."""
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + b"\0" * padding


IGNORE = plain_packet(b"\x02" + struct.pack(">I", 0))


def connect_from(source, port):
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))


def closed_within(sock, seconds):
    """True when the server ends the connection within the time (whatever it sent before)."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


class SlotHolder:
    """Sends its identification line, then an IGNORE every 300 ms, each well inside the per-read timeout;
    never starts the key exchange. Records when the server ended the connection."""

    def __init__(self, source, port):
        self.sock = connect_from(source, port)
        self.sock.sendall(b"SSH-2.0-holder\r\n")
        self.ended = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        started = time.monotonic()
        try:
            while not self._stop.wait(0.3):
                self.sock.sendall(IGNORE)
        except OSError:
            self.ended = time.monotonic() - started

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


def test_slot_holders_are_cut_at_the_grace_time_and_their_address_penalised(start_server, keys):  # noqa: F811
    s = start_server("-authorized_keys", str(keys / "authorized_keys"), "-ssh_login_grace_time", "2s",
                     "-ssh_penalty_exempt", "127.0.0.3",
                     env={"SSH_HANDSHAKE_SLOTS": "4", "SSH_HANDSHAKE_QUEUE_SLOTS": "4",
                          "SSH_HANDSHAKE_QUEUE_TIMEOUT": "10s", "MAX_SSH_HANDSHAKES_PER_IP": "4",
                          "MAX_SSH_HANDSHAKES_PER_PREFIX": "50", "SSH_START_INTERVAL": "0",
                          "SSH_BANNER_TIMEOUT": "5s"})
    port = ssh_port(s)
    holders = [SlotHolder("127.0.0.2", port) for _ in range(3)] + [SlotHolder("127.0.0.3", port)]
    try:
        # Every slot is taken; a real login queues, and gets in once the holders are cut.
        started = time.monotonic()
        ok, err = ssh_login(port, keys / "allowed", timeout=30)
        assert ok, err
        assert time.monotonic() - started >= 1, "the login must have waited for a slot to mean anything"
        deadline = time.monotonic() + 10
        while any(h.ended is None for h in holders) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(h.ended is not None and h.ended < 8 for h in holders), [h.ended for h in holders]
    finally:
        for h in holders:
            h.close()

    s.wait_for(r'level=WARN msg="SSH client address penalised" remoteIP=127\.0\.0\.2 reason="login grace time" '
               r'penalty=15s')
    # The penalised address is turned away at once, before its identification line is even read; the
    # exempt one is not penalised, and waits for its line as usual.
    again = connect_from("127.0.0.2", port)
    assert closed_within(again, 2)
    exempt = connect_from("127.0.0.3", port)
    assert not closed_within(exempt, 1)
    exempt.close()
    assert not any("remoteIP=127.0.0.3" in line and "penalised" in line for line in s.lines)
    # Other addresses log in as before.
    ok, err = ssh_login(port, keys / "allowed")
    assert ok, err
    assert s.stop() == 0


def test_trickled_identification_line_is_cut_at_its_total_deadline(start_server, keys):  # noqa: F811
    # Each byte arrives inside the 400 ms per-read timeout; the line as a whole gets five of them.
    s = start_server("-authorized_keys", str(keys / "authorized_keys"), env={"SSH_BANNER_TIMEOUT": "400ms"})
    port = ssh_port(s)
    trickle = connect_from("127.0.0.4", port)
    started = time.monotonic()
    ended = None
    try:
        for byte in b"SSH-2.0-" + b"x" * 60:
            trickle.sendall(bytes([byte]))
            time.sleep(0.25)
            if time.monotonic() - started > 12:
                break
    except OSError:
        ended = time.monotonic() - started
    if ended is None:
        assert closed_within(trickle, 2)
        ended = time.monotonic() - started
    assert 1.5 < ended < 6, ended
    s.wait_for(r'msg="SSH client address penalised" remoteIP=127\.0\.0\.4 reason="identification line deadline"')
    assert s.stop() == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_unread_channels_cannot_make_the_server_buffer_without_bound(tmp_path, start_server):
    # Session channels that nobody on the server reads, each sent as much as it will take: what the server
    # buffers for the connection stays within its budget (16 MiB by default) instead of a window per channel.
    import asyncio

    import asyncssh
    from asyncssh.channel import SSHClientChannel
    from tunnels import Tunnels, run

    # Freed memory goes back at once, so the resident size shows what is held.
    t = Tunnels(tmp_path, start_server, env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"})
    channels, chunk = 256, b"x" * (1 << 20)

    async def scenario():
        async with await t.connect("alice") as conn:
            # A forward keeps the connection in use (one without is closed after 15 s).
            await conn.forward_remote_port("hold", 80, "127.0.0.1", 9)
            before = rss_kib(t.server.proc.pid)
            opened = []
            for _ in range(channels):
                chan = SSHClientChannel(conn, asyncio.get_running_loop(), None, "strict", 2097152, 32768)
                await chan._open(b"session")
                chan._session = asyncssh.SSHClientSession()  # receives the pause when the window runs out
                opened.append(chan)
            for chan in opened:
                chan.write(chunk)
            # Wait until the server has taken all it will: what the channels still hold (beyond their
            # windows) stops shrinking, and then the server's size stops changing.
            last, still = None, None
            for _ in range(600):
                await asyncio.sleep(0.1)
                still = sum(c.get_write_buffer_size() for c in opened)
                if still == last and conn._transport.get_write_buffer_size() == 0:
                    break
                last = still
            sizes = [rss_kib(t.server.proc.pid)]
            for _ in range(100):
                await asyncio.sleep(0.2)
                sizes.append(rss_kib(t.server.proc.pid))
                if len(sizes) >= 4 and max(sizes[-4:]) - min(sizes[-4:]) < 1024:
                    break
            taken = channels * len(chunk) - still
            grown = sizes[-1] - before
            return taken, grown

    taken, grown = run(scenario())
    assert taken <= 17 << 20 and grown < 64 << 10, f"the server took {taken} bytes and grew by {grown} KiB"
    assert t.server.stop() == 0
