"""Visitors on another node: a visitor of an HTTP tunnel or a private alias who arrives at a node that does
not hold the name is served by the node that does, through the nodes' authenticated internal listeners, as if
it had arrived there; a stranger on the internal listener gets nothing."""
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import time

import pytest

from cluster_fixtures import DOMAIN, cluster  # noqa: F401  (the fixture)
from test_cluster import answer, ask
from test_operations import gauge, get
from test_plugin import FAKE_PLUGIN, check, decision, manifest
from test_private_alias import sshd  # noqa: F401  (the fixture)
from tunnels import GREEN, Reader, Service, asyncssh, run
from web import curl, fingerprint, pattern_bytes, sha256


def served(node, host, path="/", limit=10):
    """The first answer other than 502 from the node (its cache learns of a claim through etcd's watch)."""
    deadline = time.monotonic() + limit
    while True:
        status, head, body = curl(node.http_port, host, path)
        if status != 502 or time.monotonic() > deadline:
            return status, head, body
        time.sleep(0.05)


def test_a_visitor_on_another_node_reaches_the_tunnel_as_on_its_node(cluster, backend):
    c = cluster(2)
    holder, other = c.nodes
    host = f"web.{DOMAIN}"
    client, out = ask(holder, "alice", "web", backend.port)
    try:
        assert answer(out, host) == "ok"
        status, _, body = served(other, host, "/p?q=1")
        assert status == 200
        via_other = json.loads(body)
        status, _, body = curl(holder.http_port, host, "/p?q=1")
        assert status == 200
        direct = json.loads(body)
        # The service cannot tell the two visitors apart: same forwarding headers, nothing added on the way.
        assert via_other["headers"] == direct["headers"]
        assert via_other["headers"]["x-forwarded-for"] == "127.0.0.1"
        assert not [k for k in via_other["headers"] if k.startswith("sshtunnel-handoff")]

        # A streamed download arrives whole.
        n = 3 << 20
        status, _, body = curl(other.http_port, host, f"/big?{n}")
        assert status == 200 and sha256(body) == sha256(pattern_bytes(n))

        # A websocket passes through both nodes.
        with socket.create_connection(("127.0.0.1", other.http_port), timeout=10) as s:
            s.sendall(f"GET /ws HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                assert chunk, head
                head += chunk
            assert head.startswith(b"HTTP/1.1 101"), head
            for msg in (b"hello", b"over two nodes"):
                s.sendall(msg)
                got = b""
                while len(got) < len(msg):
                    got += s.recv(4096)
                assert got == msg

        metrics = get(f"http://{other.monitoring}/metrics")[2]
        assert gauge(metrics, 'cluster_handoffs_total{kind="http"}') >= 3
    finally:
        client.kill()


def test_ssh_jump_through_another_node_reaches_a_private_alias(cluster, sshd, tmp_path):  # noqa: F811
    sshd_dir, sshd_port = sshd
    c = cluster(2)
    holder, other = c.nodes
    (sshd_dir / "authorized_keys").write_text((tmp_path / "bob.pub").read_text())
    owner = holder.ssh("alice", "-T", "-R", f"myalias:22:localhost:{sshd_port}")
    try:
        Reader(owner.stdout).wait_for(re.escape(GREEN + "Forwarding SSH traffic from myalias:22\r\n"))
        cfg = tmp_path / "jump_config"
        cfg.write_text(f"""Host jump
  HostName 127.0.0.1
  Port {other.port}
  User bob
Host *
  IdentityFile {c.keys['bob']}
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile {tmp_path / 'jump_known_hosts'}
""")
        user = os.environ.get("USER") or "root"
        deadline = time.monotonic() + 10
        while True:  # until the other node's cache has heard of the alias
            done = subprocess.run(["ssh", "-F", str(cfg), "-J", "jump", f"{user}@myalias", "-s", "sftp"],
                                  input=b"", capture_output=True, timeout=60)
            if done.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        # Reaching the sftp subsystem means both hops worked: the owner's sshd saw bob's key.
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        metrics = get(f"http://{other.monitoring}/metrics")[2]
        assert gauge(metrics, 'cluster_handoffs_total{kind="alias"}') >= 1
    finally:
        owner.kill()


def test_a_forged_internal_connection_is_refused(cluster, backend):
    c = cluster(1)
    node = c.nodes[0]
    client, out = ask(node, "alice", "web", backend.port)
    try:
        assert answer(out, f"web.{DOMAIN}") == "ok"
        host, port = node.internal_addr.rsplit(":", 1)
        forged = [
            # A request that claims to come from another node, without authenticating.
            f"GET / HTTP/1.1\r\nHost: web.{DOMAIN}\r\nSshtunnel-Handoff-Visitor: 10.0.0.1:1 https\r\n\r\n".encode(),
            # The opening of a node with a made-up proof (it does not know the secret).
            b"STNODE1\n" + os.urandom(32) + b"\x06forger" + os.urandom(32),
        ]
        for attempt in forged:
            with socket.create_connection((host, int(port)), timeout=10) as s:
                s.sendall(attempt)
                got = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                assert b"HTTP/" not in got and len(got) < 200, got
        node.server.wait_for(r"Internal connection refused.*unexpected greeting")
        node.server.wait_for(r"Internal connection refused.*proof is wrong")
        assert backend.connections == 0
    finally:
        client.kill()


def test_the_holders_plugin_judges_a_user_connecting_on_another_node(cluster, tmp_path):
    refusal = "closed for maintenance " + "z" * 300
    log = tmp_path / "plugin.log"
    script = tmp_path / "plugin.json"
    script.write_text(json.dumps({"log": str(log), "initialize": {"result": manifest(check("private-tcp.connect.check"))},
                                  "answers": {"private-tcp.connect.check": [
                                      {"user": "bob", **decision(allow=False, reason=refusal)}]}}))
    c = cluster(2, "-plugin-command", f"{sys.executable} {FAKE_PLUGIN} {script}", "-auth-mode", "keys")
    holder, other = c.nodes
    svc = Service("echo")
    owner = holder.ssh("alice", "-T", "-R", f"db:5432:localhost:{svc.port}")
    try:
        Reader(owner.stdout).wait_for(re.escape(GREEN + "Forwarding TCP traffic from db:5432\r\n"))

        async def scenario():
            async with await other.connect("bob") as bob, await other.connect("carol") as carol:
                deadline = time.monotonic() + 10
                while True:  # until the other node's cache has heard of the alias
                    try:
                        reader, writer = await carol.open_connection("db", 5432)
                        break
                    except asyncssh.ChannelOpenError as e:
                        assert e.reason.startswith("Unknown alias") and time.monotonic() < deadline, e.reason
                        await asyncio.sleep(0.05)
                writer.write(b"ping")
                assert await asyncio.wait_for(reader.readexactly(4), 10) == b"ping"
                writer.close()
                with pytest.raises(asyncssh.ChannelOpenError) as refused:
                    await bob.open_connection("db", 5432)
                assert refused.value.code == asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED
                assert refused.value.reason == refusal[:200]

        run(scenario())
        frames = [json.loads(line)["frame"] for line in log.read_text().splitlines() if '"frame"' in line]
        asked = [f["params"] for f in frames
                 if isinstance(f, dict) and f.get("method") == "plugin.private-tcp.connect.check"]
        bob_asked = next(p for p in asked if p["ssh_user"] == "bob")
        bob_fp = fingerprint(tmp_path / "bob.pub")
        # The facts of bob's connection on the other node, and the holder's own record of the tunnel.
        assert bob_asked["identity"] == {"id": "standalone:" + bob_fp, "fingerprint": bob_fp, "label": "bob"}
        assert bob_asked["remote_ip"] == "127.0.0.1" and bob_asked["client_version"].startswith("SSH-2.0-")
        assert (bob_asked["tunnel"]["endpoint"], bob_asked["tunnel"]["ssh_user"]) == ("db:5432", "alice")
    finally:
        owner.kill()
        svc.close()
