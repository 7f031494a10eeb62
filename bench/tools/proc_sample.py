#!/usr/bin/python3
"""Samples a server's process tree while a benchmark runs; prints one `key=value` line when stopped.

    proc_sample.py PID [INTERVAL_S]      stop it with SIGTERM or SIGINT

CPU: the root's utime+stime+cutime+cstime, before and after. A forking server (one process per connection)
is measured through its reaped children: the kernel adds a child's CPU time, including that of the child's
own reaped children, to the parent's cutime/cstime when the parent waits for it. So after the load stops the
sampler waits until the root has no children left (at most 15 s) before the final reading; a threaded
server has no children and its own utime+stime is the whole figure.

Memory: every INTERVAL_S the sum of PSS (proportional set size: shared pages split among the processes that
map them, so forked processes are not counted twice) and of RSS over the root and all its descendants; the
peaks are reported, with the root's own VmHWM (the kernel's peak RSS of that one process).

System: the average number of busy cores of the whole machine over the window (from /proc/stat), to show
how much else was running.
"""
import os
import signal
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


class Stop(Exception):
    pass


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def cpu_ticks(pid):
    text = read(f"/proc/{pid}/stat")
    if not text:
        return None
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is the state (field 3 of stat): utime..cstime are fields 14..17.
    return sum(int(x) for x in fields[11:15])


def children(pid):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        out += [int(c) for c in read(f"/proc/{pid}/task/{tid}/children").split()]
    return out


def tree(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += children(p)
    return seen


def kib_field(text, name):
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def system_busy():
    parts = read("/proc/stat").splitlines()[0].split()[1:]
    values = [int(x) for x in parts]
    idle = values[3] + values[4]  # idle + iowait
    return sum(values[:8]) - idle, sum(values[:8])


def main():
    pid = int(sys.argv[1])
    interval = float(sys.argv[2]) if len(sys.argv) > 2 else 0.2
    # The handler raises, so a stop request ends a sleep at once instead of after it.
    def on_stop(*_):
        raise Stop()

    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)

    start_wall = time.monotonic()
    start_cpu = cpu_ticks(pid)
    if start_cpu is None:
        print(f"proc_sample: no process {pid}", file=sys.stderr)
        return 1
    busy0, total0 = system_busy()
    peak_pss = peak_rss = peak_procs = 0
    try:
        while True:
            pss = rss = 0
            procs = tree(pid)
            for p in procs:
                pss += kib_field(read(f"/proc/{p}/smaps_rollup"), "Pss")
                rss += kib_field(read(f"/proc/{p}/status"), "VmRSS")
            peak_pss, peak_rss, peak_procs = max(peak_pss, pss), max(peak_rss, rss), max(peak_procs, len(procs))
            time.sleep(interval)
    except Stop:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    wall = time.monotonic() - start_wall
    busy1, total1 = system_busy()
    ncpu = os.cpu_count() or 1

    deadline = time.monotonic() + 15
    while children(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = len(children(pid))
    end_cpu = cpu_ticks(pid)
    if end_cpu is None:
        print(f"proc_sample: process {pid} ended during the measurement", file=sys.stderr)
        return 1
    hwm = kib_field(read(f"/proc/{pid}/status"), "VmHWM")
    sys_busy_cores = (busy1 - busy0) / max(1, total1 - total0) * ncpu
    print(f"server_cpu_s={(end_cpu - start_cpu) / TICK:.2f} wall_s={wall:.2f} peak_pss_mb={peak_pss / 1024:.1f} "
          f"peak_rss_mb={peak_rss / 1024:.1f} peak_procs={peak_procs} root_hwm_mb={hwm / 1024:.1f} "
          f"children_left={left} sys_busy_cores={sys_busy_cores:.2f} cores={ncpu}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
