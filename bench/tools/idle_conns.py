#!/usr/bin/python3
"""Holds idle authenticated SSH connections open, each with one remote forward, so that a server that ends
connections without forwards keeps them.

    idle_conns.py HOST PORT USER KEY KNOWN_HOSTS COUNT [NAME_PREFIX]

Without NAME_PREFIX each connection asks for a TCP forward on port 0; with it, for an HTTP forward of its own
name (NAME_PREFIX followed by the connection's number, on port 80). Nothing ever connects to the forward's
target. Prints "ready N SECONDS" once COUNT connections are authenticated and their forwards are granted (N: how
many succeeded, SECONDS: how long the logins took), then holds them until standard input closes.
"""
import asyncio
import resource
import sys
import time
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


async def one(host, port, user, key, known_hosts, gate, listen):
    async with gate:
        conn = await asyncssh.connect(host, port, username=user, client_keys=[key], known_hosts=known_hosts,
                                      keepalive_interval=0)
        await conn.forward_remote_port(*listen, "127.0.0.1", 9)
        return conn


async def main():
    host, port, user, key, known_hosts, count = sys.argv[1:7]
    prefix = sys.argv[7] if len(sys.argv) > 7 else ""
    # One descriptor per connection: take the whole hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A few handshakes at a time, well inside both servers' start-up limits.
    gate = asyncio.Semaphore(16 if prefix else 8)
    started = time.monotonic()
    results = await asyncio.gather(
        *(one(host, int(port), user, key, known_hosts, gate, (f"{prefix}{i}", 80) if prefix else ("localhost", 0))
          for i in range(int(count))),
        return_exceptions=True)
    conns = [c for c in results if not isinstance(c, BaseException)]
    errors = {repr(e) for e in results if isinstance(e, BaseException)}
    for e in list(errors)[:3]:
        print("error:", e, file=sys.stderr)
    print("ready", len(conns), f"{time.monotonic() - started:.1f}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for c in conns:
        c.close()


asyncio.run(main())
