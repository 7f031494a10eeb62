"""A test tool from tests/tools run as a server: its standard output collected line by line as it arrives, its
first line "PORT n" naming the port it listens on."""
import os
import re
import signal
import subprocess
import threading
import time


class ToolProcess:
    def __init__(self, binary, args):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []  # None at the end once the tool has exited
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait_for(r"^PORT (\d+)$").group(1))

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, pattern, timeout=30, count=1):
        """The count-th line matching pattern, waiting for it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [m for m in (rx.search(x) for x in self.lines if x is not None) if m]
                if len(found) >= count:
                    return found[count - 1]
                if None in self.lines:
                    raise AssertionError(f"server exited before {pattern!r}: {self.lines}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r}; output so far: {self.lines}")
                self.cond.wait(left)

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        # A sanitizer report on the way out is a bug even when the test passed.
        assert b"ERROR: AddressSanitizer" not in err and b"runtime error:" not in err, err.decode(errors="replace")
