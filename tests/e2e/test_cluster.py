"""Several nodes sharing names, aliases and limits through etcd: one holder per name across the nodes, the
identity's limit counted across them, a dead node's names freed within its lease, and what happens while
etcd is away."""
import copy
import json
import re
import signal
import sys
import time

from cluster_fixtures import DOMAIN, cluster  # noqa: F401  (the fixture)
from test_operations import gauge, get
from test_plugin import CAPACITY_LINE, FAKE_PLUGIN, check, decision, manifest
from tunnels import GREEN, RED, Reader, Service
from web import curl

TAKEN = RED + "Subdomain {} is already taken. Please choose another.\r\n"
UNAVAILABLE = RED + "cluster store unavailable, try again\r\n"
FORWARDING = re.escape(GREEN) + r"Forwarding HTTP traffic from http://{}(:\d+)?\r\n"


def ask(node, user, name, port):
    """An OpenSSH client asking `node` for an HTTP forward of `name`; returns it and its output reader."""
    client = node.ssh(user, "-T", "-R", f"{name}:80:localhost:{port}")
    return client, Reader(client.stdout)


def answer(out, host):
    """'ok', 'taken' or 'unavailable': the line the server wrote for one request."""
    m = out.wait_for(FORWARDING.format(re.escape(host)) + "|" + re.escape(TAKEN.format(host)) + "|" +
                     re.escape(UNAVAILABLE))
    text = m.group(0)
    return "ok" if GREEN in text else "unavailable" if "cluster store" in text else "taken"


def attempt(node, user, name, port):
    """One request; the client is ended unless it won (then it is returned to keep the forward)."""
    client, out = ask(node, user, name, port)
    result = answer(out, f"{name}.{DOMAIN}")
    if result != "ok":
        client.kill()
        client = None
    return result, client


def test_a_name_has_one_holder_across_nodes(cluster, backend):
    c = cluster(3)
    host = f"race.{DOMAIN}"
    clients = []
    try:
        # Three users on three nodes at once, several rounds: every round exactly one wins.
        for round_ in range(3):
            name = f"race{round_}"
            asks = [ask(node, user, name, backend.port) for node, user in zip(c.nodes, ("alice", "bob", "carol"))]
            clients += [client for client, _ in asks]
            results = sorted(answer(out, f"{name}.{DOMAIN}") for _, out in asks)
            assert results == ["ok", "taken", "taken"], results
        # The winner's node serves the name; the others know it is held and do not route it themselves.
        client, out = ask(c.nodes[0], "alice", "race", backend.port)
        clients.append(client)
        assert answer(out, host) == "ok"
        status, _, body = curl(c.nodes[0].http_port, host, "/hello")
        assert status == 200 and json.loads(body)["path"] == "/hello"
        client, out = ask(c.nodes[2], "alice", "race", backend.port)
        clients.append(client)
        assert answer(out, host) == "taken", "the same identity on another node does not take a name over"
    finally:
        for client in clients:
            client.kill()


def test_aliases_are_unique_across_nodes_and_metrics_see_the_cluster(cluster):
    c = cluster(3)
    svc = Service("echo")
    owner = c.nodes[0].ssh("alice", "-T", "-R", f"db:5432:localhost:{svc.port}")
    other = None
    try:
        Reader(owner.stdout).wait_for(re.escape(GREEN + "Forwarding TCP traffic from db:5432\r\n"))
        other = c.nodes[1].ssh("bob", "-T", "-R", f"db:5432:localhost:{svc.port}")
        Reader(other.stdout).wait_for(re.escape(RED + "Port forwarding failed; alias/port db:5432 already taken\r\n"))
        # Another port of the same alias is another key.
        third = c.nodes[2].ssh("bob", "-T", "-R", f"db:5433:localhost:{svc.port}")
        Reader(third.stdout).wait_for(re.escape(GREEN + "Forwarding TCP traffic from db:5433\r\n"))

        def cluster_metrics():
            body = get(f"http://{c.nodes[2].monitoring}/metrics")[2]
            try:
                return (gauge(body, "cluster_members_seen"), gauge(body, 'cluster_forwards{node="node1"}'),
                        gauge(body, 'cluster_forwards{node="node3"}'))
            except AssertionError:  # a series shows up once the watch has told the node of it
                return None
        deadline = time.monotonic() + 10
        while cluster_metrics() != (3, 1, 1) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert cluster_metrics() == (3, 1, 1)
        third.kill()
    finally:
        owner.kill()
        if other:
            other.kill()


def test_identity_limit_counts_forwards_on_every_node(cluster, tmp_path):
    script = tmp_path / "plugin.json"
    script.write_text(json.dumps({"log": str(tmp_path / "plugin.log"),
                                  "initialize": {"result": manifest(check("auth.check"))},
                                  "answers": {"auth.check": decision(allow=True, max_tunnels=1)}}))
    c = cluster(3, "-plugin-command", f"{sys.executable} {FAKE_PLUGIN} {script}", "-auth-mode", "keys")
    svc = Service()
    first = c.nodes[0].ssh("alice", "-T", "-R", f"0:localhost:{svc.port}")
    second = None
    try:
        Reader(first.stdout).wait_for("Forwarding TCP connections")
        second = c.nodes[1].ssh("alice", "-T", "-R", f"0:localhost:{svc.port}")
        out = Reader(second.stdout)
        out.wait_for(re.escape(CAPACITY_LINE))
        assert "Forwarding" not in out.text()
        # Another identity is not counted against alice's place.
        other = c.nodes[2].ssh("bob", "-T", "-R", f"0:localhost:{svc.port}")
        Reader(other.stdout).wait_for("Forwarding TCP connections")
        other.kill()
        # Alice's place comes back when her forward ends, whichever node she then asks.
        first.kill()
        first.wait()
        deadline = time.monotonic() + 10
        while True:
            third = c.nodes[2].ssh("alice", "-T", "-R", f"0:localhost:{svc.port}")
            text = Reader(third.stdout).wait_for("Forwarding TCP connections|Tunnel capacity reached").group(0)
            third.kill()
            if text.startswith("Forwarding") or time.monotonic() > deadline:
                break
        assert text.startswith("Forwarding")
    finally:
        first.kill()
        if second:
            second.kill()


def test_names_of_a_killed_node_are_claimable_within_the_lease(cluster, backend):
    c = cluster(2, ttl="2s")
    name, host = "keep", f"keep.{DOMAIN}"
    _, holder = attempt(c.nodes[0], "alice", name, backend.port)
    assert holder
    assert attempt(c.nodes[1], "bob", name, backend.port)[0] == "taken"
    c.nodes[0].server.proc.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    try:
        while True:
            result, client = attempt(c.nodes[1], "bob", name, backend.port)
            if result == "ok":
                break
            assert result == "taken"
            assert time.monotonic() - killed < 2 + 2 + 5, "the name stayed held long after the lease"
        took = time.monotonic() - killed
        # The lease (2 s) plus the allowance; a client's connection to the node is part of the measure.
        assert took <= 2 + 2, f"claimable after {took:.1f}s"
        status, _, _ = curl(c.nodes[1].http_port, host, "/")
        assert status == 200
        client.kill()
    finally:
        holder.kill()


def test_names_of_a_stopped_node_are_free_at_once(cluster, backend):
    c = cluster(2, ttl="30s")
    name = "leaving"
    _, holder = attempt(c.nodes[0], "alice", name, backend.port)
    assert holder
    try:
        assert attempt(c.nodes[1], "bob", name, backend.port)[0] == "taken"
        c.nodes[0].server.proc.send_signal(signal.SIGTERM)
        assert c.nodes[0].server.proc.wait(timeout=10) == 0
        stopped = time.monotonic()
        # The node gave up its lease on the way out: nobody waits for its 30 s TTL. (The other node's
        # cache learns of it through its watch, within moments.)
        while True:
            result, client = attempt(c.nodes[1], "bob", name, backend.port)
            if result == "ok":
                break
            assert time.monotonic() - stopped < 5, "the name stayed held after a clean stop"
        client.kill()
    finally:
        holder.kill()


def test_a_second_process_under_a_live_nodes_id_is_refused(cluster, backend):
    c = cluster(1)
    second = c.start_server(*c.args("node1"))
    # It waits one TTL for a previous process's lease to expire, then gives up.
    second.wait_for("cluster node id node1 is in use by another live node")
    assert second.proc.wait(timeout=10) == 1
    result, client = attempt(c.nodes[0], "alice", "still-mine", backend.port)
    assert result == "ok"
    client.kill()


def test_etcd_away_keeps_tunnels_and_refuses_new_claims(cluster, backend):
    c = cluster(2, ttl="3s")
    _, held = attempt(c.nodes[0], "alice", "steady", backend.port)
    assert held
    try:
        c.etcd.stop()
        # New claims are refused with a line, on either node, rather than risk two holders.
        assert attempt(c.nodes[1], "bob", "fresh", backend.port)[0] == "unavailable"
        assert attempt(c.nodes[0], "bob", "fresh", backend.port)[0] == "unavailable"
        # The tunnel already held keeps serving.
        status, _, body = curl(c.nodes[0].http_port, f"steady.{DOMAIN}", "/still")
        assert status == 200 and json.loads(body)["path"] == "/still"

        c.etcd.start()
        # Without restarting a node: claims work again, and the old name is still this node's alone.
        deadline = time.monotonic() + 15
        while True:
            result, client = attempt(c.nodes[1], "bob", "fresh", backend.port)
            if result == "ok" or time.monotonic() > deadline:
                break
        assert result == "ok"
        client.kill()
        assert attempt(c.nodes[1], "bob", "steady", backend.port)[0] == "taken"
        status, _, _ = curl(c.nodes[0].http_port, f"steady.{DOMAIN}", "/")
        assert status == 200
    finally:
        held.kill()


def test_start_refuses_bad_cluster_settings(tmp_path):
    from conftest import run_server
    secret = tmp_path / "secret"
    secret.write_text("s3cret\n")
    secret.chmod(0o644)
    empty = tmp_path / "empty"
    empty.write_text("")
    empty.chmod(0o600)
    keys = tmp_path / "authorized_keys"
    keys.write_text("")
    keys.chmod(0o600)
    base = ["-authorized_keys", str(keys), "-ssh_listen_addr", "127.0.0.1:0", "-http_listen_addr", "127.0.0.1:0", "-monitoring_addr", "",
            "-private_key_path", "", "-ed25519_private_key_path", str(tmp_path / "hostkey"), "-telemetry=false"]
    cluster_args = ["-cluster_etcd_endpoints", "http://127.0.0.1:1", "-cluster_listen_addr", "127.0.0.1:0",
                    "-cluster_advertise_addr", "127.0.0.1:7000"]
    cases = [
        ([*cluster_args], "-cluster_etcd_endpoints requires -cluster_secret_file"),
        (["-cluster_etcd_endpoints", "http://127.0.0.1:1"], "requires -cluster_listen_addr"),
        ([*cluster_args, "-cluster_secret_file", str(secret)], "group or others have access"),
        ([*cluster_args, "-cluster_secret_file", str(empty)], ": empty"),
        ([*cluster_args, "-cluster_secret_file", str(tmp_path / "missing")], "No such file"),
        (["-cluster_etcd_endpoints", "https://127.0.0.1:1", *cluster_args[2:]], "TLS is not supported"),
    ]
    for args, want in cases:
        status, err = run_server([*base, *args], tmp_path)
        assert status == 1 and want in err, (args, status, err)
        assert "s3cret" not in err
    secret.chmod(0o600)
    status, err = run_server([*base, *cluster_args, "-cluster_secret_file", str(secret)], tmp_path)
    assert status == 1 and "cluster store" in err and "127.0.0.1:1" in err, err


def test_users_through_haproxy_land_on_every_node_and_names_stay_unique(cluster, backend):
    c = cluster(3, relay=True)
    front = cluster.haproxy(c)
    via = copy.copy(c.nodes[0])  # the client helpers, pointed at HAProxy's SSH port
    via.port = front.ssh_port

    def holder(host):
        for n in c.nodes:
            try:
                n.server.wait_for('HTTP forwarding started" url=http://' + re.escape(host), timeout=0.5)
                return n
            except AssertionError:
                pass
        return None

    clients = []
    try:
        # Round-robin spreads three users over the three nodes, through each node's relay socket.
        for user in ("alice", "bob", "carol"):
            result, client = attempt(via, user, f"app-{user}", backend.port)
            assert result == "ok", user
            clients.append(client)
        holders = {user: holder(f"app-{user}.{DOMAIN}") for user in ("alice", "bob", "carol")}
        assert {n.id for n in holders.values() if n} == {"node1", "node2", "node3"}, holders
        for user, n in holders.items():
            assert curl(n.http_port, f"app-{user}.{DOMAIN}", "/")[0] == 200
        # A name held on one node is refused to a user whom HAProxy sends to any other.
        for user in ("alice", "bob", "carol"):
            assert attempt(via, user, "app-alice", backend.port)[0] == "taken"
    finally:
        for client in clients:
            client.kill()
