#!/usr/bin/python3
"""Holds idle authenticated SSH connections open, each with one remote TCP forward (port 0), so that a server
that ends connections without forwards keeps them.

    idle_conns.py HOST PORT USER KEY KNOWN_HOSTS COUNT

Prints "ready N" once COUNT connections are authenticated and their forwards are granted (N: how many
succeeded), then holds them until standard input closes.
"""
import asyncio
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


async def one(host, port, user, key, known_hosts, gate):
    async with gate:
        conn = await asyncssh.connect(host, port, username=user, client_keys=[key], known_hosts=known_hosts,
                                      keepalive_interval=0)
        await conn.forward_remote_port("localhost", 0, "127.0.0.1", 9)
        return conn


async def main():
    host, port, user, key, known_hosts, count = sys.argv[1:7]
    gate = asyncio.Semaphore(8)  # a few handshakes at a time, well inside both servers' start-up limits
    results = await asyncio.gather(*(one(host, int(port), user, key, known_hosts, gate) for _ in range(int(count))),
                                   return_exceptions=True)
    conns = [c for c in results if not isinstance(c, BaseException)]
    errors = {repr(e) for e in results if isinstance(e, BaseException)}
    for e in list(errors)[:3]:
        print("error:", e, file=sys.stderr)
    print("ready", len(conns), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for c in conns:
        c.close()


asyncio.run(main())
