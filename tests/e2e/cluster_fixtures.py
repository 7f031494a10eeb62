"""Several nodes sharing names through etcd: one etcd (Debian's etcd-server) and N server processes, all on
loopback ports, started with the cluster settings. Each node is a tunnels.Tunnels over its own server, so
the usual client helpers (ssh, ssh_args, connect) work per node.

    def test_something(cluster):
        c = cluster(3)              # three nodes: c.nodes[0..2]; c.etcd can be stopped and started
        client = c.nodes[1].ssh("alice", "-T", "-R", "web:80:localhost:8000")
"""
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from tunnels import Tunnels, keygen

ETCD = "/usr/bin/etcd"
DOMAIN = "tunnel.test"
USERS = ("alice", "bob", "carol")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Etcd:
    """A one-member etcd in its own folder; stop() and start() keep its data, as a restart would."""

    def __init__(self, folder):
        if not os.access(ETCD, os.X_OK):
            pytest.skip("etcd is not installed (Debian etcd-server)")
        self.dir = pathlib.Path(folder)
        self.dir.mkdir(exist_ok=True)
        self.client_port, self.peer_port = free_port(), free_port()
        self.endpoint = f"http://127.0.0.1:{self.client_port}"
        self.proc = None
        self.start()

    def start(self):
        peer = f"http://127.0.0.1:{self.peer_port}"
        self.proc = subprocess.Popen(
            [ETCD, f"--data-dir={self.dir / 'data'}", f"--listen-client-urls={self.endpoint}",
             f"--advertise-client-urls={self.endpoint}", f"--listen-peer-urls={peer}",
             f"--initial-advertise-peer-urls={peer}", f"--initial-cluster=default={peer}",
             "--logger=zap", f"--log-outputs={self.dir / 'etcd.log'}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_ready()

    def wait_ready(self, timeout=20):
        """Waits until etcd answers a read (it has elected itself)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"etcd exited; see {self.dir / 'etcd.log'}"
            done = subprocess.run(["curl", "-sf", "--max-time", "1", "-X", "POST", f"{self.endpoint}/v3/kv/range",
                                   "-d", '{"key":"AA=="}'], capture_output=True)
            if done.returncode == 0:
                return
            time.sleep(0.05)
        raise AssertionError("etcd did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


class Node(Tunnels):
    """One server process of the cluster, with the cluster's users and the client helpers of Tunnels."""

    def __init__(self, cluster, node_id, server):
        self.tmp, self.keys, self.known_hosts = cluster.tmp, cluster.keys, cluster.tmp / "known_hosts"
        self.id = node_id
        self.server = server
        self.port = int(server.wait_for(r"SSH serving 127\.0\.0\.1:(\d+)").group(1))
        self.http_port = int(server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
        self.internal_addr = cluster.internal[node_id]
        self.monitoring = cluster.monitoring[node_id]


class Cluster:
    """etcd plus `count` nodes; every node gets the same extra arguments. With relay=True each node also
    takes SSH connections on a relay socket (PROXY v1), as behind HAProxy (see HAProxy below)."""

    def __init__(self, tmp_path, start_server, count, *extra, ttl="2s", relay=False):
        self.tmp = tmp_path
        self.keys = {name: keygen(tmp_path / name) for name in USERS}
        ak = tmp_path / "authorized_keys"
        ak.write_text("".join((tmp_path / f"{n}.pub").read_text() for n in USERS))
        ak.chmod(0o600)
        self.secret = tmp_path / "cluster.secret"
        self.secret.write_bytes(os.urandom(32).hex().encode())
        self.secret.chmod(0o600)
        self.etcd = Etcd(tmp_path / "etcd")
        self.start_server = start_server
        self.ttl = ttl
        self.extra = extra
        self.relay = relay
        self.internal = {}
        self.monitoring = {}
        self.nodes = [self.add(f"node{i + 1}") for i in range(count)]

    def args(self, node_id):
        self.internal.setdefault(node_id, f"127.0.0.1:{free_port()}")
        self.monitoring.setdefault(node_id, f"127.0.0.1:{free_port()}")
        relay = ["-ssh_proxy_socket", str(self.relay_socket(node_id))] if self.relay else []
        return [*relay, "-user_content_domain", DOMAIN, "-monitoring_addr", self.monitoring[node_id],
                "-cluster_etcd_endpoints", self.etcd.endpoint, "-cluster_node_id", node_id,
                "-cluster_listen_addr", self.internal[node_id], "-cluster_advertise_addr", self.internal[node_id],
                "-cluster_secret_file", str(self.secret), "-cluster_lease_ttl", self.ttl]

    def relay_socket(self, node_id):
        return self.tmp / f"{node_id}.relay.sock"

    def add(self, node_id):
        """Starts one more node (nodes start one at a time: they share the generated host key file)."""
        # Every client comes from 127.0.0.1: the per-address start and handshake limits would throttle the test.
        env = {"SSH_START_BURST": "100", "MAX_SSH_HANDSHAKES_PER_IP": "8"}
        return Node(self, node_id, self.start_server(*self.args(node_id), *self.extra, env=env))


class HAProxy:
    """HAProxy in front of a cluster started with relay=True: SSH round-robin to the nodes' relay sockets with
    a PROXY v1 header, HTTP round-robin to their HTTP listeners. `ssh_port` and `http_port` are its own."""

    def __init__(self, cluster):
        if not shutil.which("haproxy"):
            pytest.skip("haproxy is not installed")
        self.ssh_port, self.http_port = free_port(), free_port()
        ssh = "".join(f"    server {n.id} unix@{cluster.relay_socket(n.id)} send-proxy\n" for n in cluster.nodes)
        web = "".join(f"    server {n.id} 127.0.0.1:{n.http_port}\n" for n in cluster.nodes)
        config = cluster.tmp / "haproxy.cfg"
        config.write_text(f"""global
    maxconn 1000
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend ssh
    bind 127.0.0.1:{self.ssh_port}
    default_backend ssh_nodes
backend ssh_nodes
    balance roundrobin
{ssh}frontend http
    bind 127.0.0.1:{self.http_port}
    default_backend http_nodes
backend http_nodes
    balance roundrobin
{web}""")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            assert self.proc.poll() is None, self.proc.stderr.read().decode(errors="replace")
            try:
                socket.create_connection(("127.0.0.1", self.http_port), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "haproxy did not start"
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def cluster(tmp_path, start_server):
    """cluster(count, *extra_server_args, ttl="2s", relay=False) starts etcd and the nodes; all stop with
    the test. cluster.haproxy(c) puts HAProxy in front of a cluster started with relay=True."""
    made, proxies = [], []

    def make(count, *extra, ttl="2s", relay=False):
        c = Cluster(tmp_path, start_server, count, *extra, ttl=ttl, relay=relay)
        made.append(c)
        return c

    def haproxy(c):
        h = HAProxy(c)
        proxies.append(h)
        return h

    make.haproxy = haproxy
    yield make
    for h in proxies:
        h.stop()
    for c in made:
        c.etcd.stop()
