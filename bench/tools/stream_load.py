#!/usr/bin/python3
"""Bulk TCP streams through a forwarded port, for the throughput benchmark.

    stream_load.py service PORT
        The service behind the tunnel (client side). Per connection it reads an 8-byte big-endian count N:
        N == 0: it reads until EOF and discards (sink); N > 0: it sends N bytes and closes (source).
    stream_load.py load PORT BYTES STREAMS to-client|from-client
        The loader (server side): STREAMS connections to PORT share BYTES. to-client: it sends its share and
        half-closes, then waits for the service to close (so every byte crossed the tunnel); from-client: it
        asks for its share and reads until EOF. Prints one `key=value` line: moved bytes, seconds from the
        first connect to the last close, MB/s (10^6 bytes), its own CPU seconds, errors.
    stream_load.py connect PORT SECONDS WORKERS
        New connections per second: WORKERS threads each connect, ask for 16 bytes, half-close, read to EOF and
        close, again and again for SECONDS. Prints `conns=... seconds=... cps=... loader_cpu_s=... errors=...`.

One buffer of 1 MiB per stream, sent and received without copies in Python (memoryview, recv_into); the
socket calls release the interpreter lock, so the threads of 16 streams run in parallel.
"""
import resource
import socket
import struct
import sys
import threading
import time

CHUNK = 1 << 20


def nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            break
        data += part
    return data


def drain(sock, buf):
    total = 0
    view = memoryview(buf)
    while True:
        n = sock.recv_into(view)
        if n == 0:
            return total
        total += n


def send_bytes(sock, n, buf):
    view = memoryview(buf)
    left = n
    while left > 0:
        k = min(left, len(view))
        sock.sendall(view[:k])
        left -= k


def serve_one(conn):
    buf = bytearray(CHUNK)
    try:
        with conn:
            nodelay(conn)
            head = recv_exact(conn, 8)
            if len(head) < 8:
                return
            (count,) = struct.unpack(">Q", head)
            if count == 0:
                drain(conn, buf)
            else:
                send_bytes(conn, count, buf)
                conn.shutdown(socket.SHUT_WR)
                drain(conn, buf)
    except OSError:
        pass


def service(port):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(256)
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=serve_one, args=(conn,), daemon=True).start()


def load(port, total, streams, direction):
    share = [total // streams + (1 if i < total % streams else 0) for i in range(streams)]
    moved = [0] * streams
    errors = []

    def run(i):
        buf = bytearray(CHUNK)
        try:
            with socket.create_connection(("127.0.0.1", port)) as sock:
                nodelay(sock)
                if direction == "to-client":
                    sock.sendall(struct.pack(">Q", 0))
                    send_bytes(sock, share[i], buf)
                    sock.shutdown(socket.SHUT_WR)
                    drain(sock, buf)  # the service closes after it has read everything
                    moved[i] = share[i]
                else:
                    sock.sendall(struct.pack(">Q", share[i]))
                    sock.shutdown(socket.SHUT_WR)
                    moved[i] = drain(sock, buf)
        except OSError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(streams)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - t0
    ru = resource.getrusage(resource.RUSAGE_SELF)
    done = sum(moved)
    print(f"bytes={done} seconds={seconds:.3f} mbs={done / seconds / 1e6:.1f} "
          f"loader_cpu_s={ru.ru_utime + ru.ru_stime:.2f} errors={len(errors)}")
    if errors:
        print(f"stream_load: {errors[0]}", file=sys.stderr)
    return 0 if done == total else 1


def connect(port, seconds, workers):
    done = [0] * workers
    errors = []
    stop = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < stop:
            try:
                with socket.create_connection(("127.0.0.1", port)) as sock:
                    nodelay(sock)
                    sock.sendall(struct.pack(">Q", 16))
                    sock.shutdown(socket.SHUT_WR)
                    if len(recv_exact(sock, 16)) == 16:
                        done[i] += 1
            except OSError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(workers)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    ru = resource.getrusage(resource.RUSAGE_SELF)
    total = sum(done)
    print(f"conns={total} seconds={elapsed:.3f} cps={total / elapsed:.1f} "
          f"loader_cpu_s={ru.ru_utime + ru.ru_stime:.2f} errors={len(errors)}")
    if errors:
        print(f"stream_load: {errors[0]}", file=sys.stderr)
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "service":
        service(int(sys.argv[2]))
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "load" and sys.argv[5] in ("to-client", "from-client"):
        return load(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    if len(sys.argv) == 5 and sys.argv[1] == "connect":
        return connect(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
