#!/usr/bin/python3
"""Claims tunnel names as fast as the servers grant them, and times it.

    claim_load.py USER KEY KNOWN_HOSTS CONNS PER_CONN PREFIX HOST:PORT...

Opens CONNS authenticated SSH connections spread round-robin over the servers (not timed), then each
connection asks for PER_CONN HTTP forwards in turn (PREFIX, the connection's number, "x" and the forward's
number, on port 80), all connections at once. Prints "claims GRANTED failed REFUSED seconds S" for the timed
part, then closes everything (which releases the names).
"""
import asyncio
import resource
import sys
import time
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


async def main():
    user, key, known_hosts, conns, per_conn, prefix = sys.argv[1:7]
    servers = [a.rsplit(":", 1) for a in sys.argv[7:]]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    gate = asyncio.Semaphore(16)

    async def connect(i):
        host, port = servers[i % len(servers)]
        async with gate:
            return await asyncssh.connect(host, int(port), username=user, client_keys=[key],
                                          known_hosts=known_hosts, keepalive_interval=0)

    connections = await asyncio.gather(*(connect(i) for i in range(int(conns))))
    granted = refused = 0

    async def claim(c, conn):
        nonlocal granted, refused
        for i in range(int(per_conn)):
            try:
                await conn.forward_remote_port(f"{prefix}{c}x{i}", 80, "127.0.0.1", 9)
                granted += 1
            except (asyncssh.Error, OSError):
                refused += 1

    started = time.monotonic()
    await asyncio.gather(*(claim(c, conn) for c, conn in enumerate(connections)))
    print(f"claims {granted} failed {refused} seconds {time.monotonic() - started:.3f}", flush=True)
    for conn in connections:
        conn.close()


asyncio.run(main())
