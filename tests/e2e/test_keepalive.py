"""Server keep-alives: a client that stops answering loses its connection, and with it its names, within four
intervals of its last packet; a client that answers keeps its tunnel however long it stays quiet."""
import os
import signal
import time

from tunnels import Tunnels
from web import curl, start_forward

INTERVAL = 1.0


def test_a_stopped_client_is_closed_and_a_live_one_kept(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server, env={"SSH_KEEPALIVE_INTERVAL": f"{INTERVAL:g}s"})
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    live, _, live_host, _ = start_forward(t, "alice", f"live:80:localhost:{backend.port}")
    gone, _, gone_host, _ = start_forward(t, "bob", f"gone:80:localhost:{backend.port}")
    try:
        assert curl(http_port, live_host)[0] == 200
        assert curl(http_port, gone_host)[0] == 200
        quiet_since = time.monotonic()
        os.kill(gone.pid, signal.SIGSTOP)
        t.server.wait_for(r'msg="closing SSH connection with unanswered keep-alives"', timeout=4 * INTERVAL + 6)
        elapsed = time.monotonic() - quiet_since
        # Its last packet came at most an interval before it stopped (the answer to a keep-alive, if not
        # the exchange above), so it had three keep-alives' worth of chances and no more.
        assert 3 * INTERVAL - 0.5 <= elapsed <= 4 * INTERVAL + 1.5, elapsed
        t.server.wait_for(r'msg="HTTP forwarding ended"')
        assert curl(http_port, gone_host)[0] == 502

        # OpenSSH sends nothing of its own while idle: only its answers keep alice's connection, well past the
        # four intervals that closed bob's.
        time.sleep(max(0.0, quiet_since + 8 * INTERVAL - time.monotonic()))
        assert live.poll() is None, live.stderr.read().decode(errors="replace")
        assert curl(http_port, live_host)[0] == 200
    finally:
        os.kill(gone.pid, signal.SIGCONT)
        for c in (live, gone):
            c.kill()
            c.wait()
