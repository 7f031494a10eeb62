"""The admin API of any node of a cluster lists and disconnects the tunnels of every node, and still
answers, from the nodes that do, while one of them is dead."""
import json
import re
import signal
import urllib.parse
import urllib.request

import pytest

from cluster_fixtures import DOMAIN, cluster  # noqa: F401  (the fixture)
from test_cluster import attempt
from test_operations import fingerprint, get, listening_ports
from test_operator_status import until
from test_plugin import plugin  # noqa: F401  (the fixture)

TOKEN = "s3cret"
BEARER = {"Authorization": f"Bearer {TOKEN}"}
ADMIN = ("-admin_listen_addr", "127.0.0.1:0", "-admin_token", TOKEN)
UNREACHABLE = "X-Sshtunnel-Nodes-Unreachable"


def admin_port(node):
    known = {node.port, node.http_port, int(node.internal_addr.rsplit(":", 1)[1]),
             int(node.monitoring.rsplit(":", 1)[1])}
    return next(p for p in listening_ports(node.server.proc.pid)
                if p not in known and get(f"http://127.0.0.1:{p}/api/tunnels")[0] == 401)


def call(port, path, data=None):
    """An admin request with the token: (status, headers, decoded JSON body)."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=BEARER, data=data,
                                 method="POST" if data is not None else "GET")
    with urllib.request.urlopen(req, timeout=15) as r:
        return r.status, r.headers, json.loads(r.read())


def walk(port, view, limit=1):
    """Every item of a view, following its cursors `limit` at a time; each answer must be complete."""
    items, cursor = [], ""
    while True:
        status, headers, page = call(port, f"/api/{view}?limit={limit}&cursor={urllib.parse.quote(cursor, safe='')}")
        assert status == 200 and headers.get(UNREACHABLE) is None, (status, dict(headers))
        assert len(page[view]) <= limit
        items += page[view]
        cursor = page["next_cursor"]
        if not cursor:
            return items
        assert cursor == (page[view][-1]["id"] if view == "tunnels" else page[view][-1]["identity"]["id"])


def host(tunnel):
    """The host name of an HTTP tunnel's endpoint ("http://NAME[:PORT]")."""
    return tunnel["endpoint"].split("://", 1)[1].split(":", 1)[0]


def hosts(port):
    return sorted(host(t) for t in walk(port, "tunnels", limit=100))


def test_admin_of_any_node_lists_and_disconnects_on_every_node(cluster, backend, tmp_path):
    c = cluster(3, *ADMIN)
    clients = []
    try:
        # alice on the first two nodes, bob on the second; the third holds nothing.
        for node, user, name in ((c.nodes[0], "alice", "a1"), (c.nodes[1], "bob", "b1"), (c.nodes[1], "alice", "a2")):
            result, client = attempt(node, user, name, backend.port)
            assert result == "ok"
            clients.append(client)
        admin = admin_port(c.nodes[2])

        tunnels = walk(admin, "tunnels")
        assert sorted(host(t) for t in tunnels) == [f"{n}.{DOMAIN}" for n in ("a1", "a2", "b1")]
        assert [t["id"] for t in tunnels] == sorted(t["id"] for t in tunnels), "one order across the nodes"
        assert [t["id"] for t in walk(admin, "tunnels", limit=2)] == [t["id"] for t in tunnels]
        identities = {i["identity"]["label"]: i for i in walk(admin, "identities")}
        assert {k: (v["ssh_connections"], v["tunnels"]) for k, v in identities.items()} == \
            {"alice": (2, 2), "bob": (1, 1)}, identities

        # A tunnel of another node, by id, from the status page's form.
        b1 = next(t for t in tunnels if host(t) == f"b1.{DOMAIN}")
        form = urllib.parse.urlencode({"tunnel_id": b1["id"], "token": TOKEN}).encode()
        status, _, _ = get(f"http://127.0.0.1:{admin}/disconnect", BEARER, form, "POST")
        assert status in (200, 303)
        assert until(lambda: hosts(admin) == [f"a1.{DOMAIN}", f"a2.{DOMAIN}"]), hosts(admin)
        c.nodes[2].server.wait_for(r'msg="Disconnected tunnel from the admin page" tunnelID=' + re.escape(b1["id"]) +
                                   r" found=true")

        # One account's HTTP tunnels on both nodes that hold them.
        user_id = "standalone:" + fingerprint(tmp_path / "alice.pub")
        status, headers, answer = call(admin, "/admin/tunnels/disconnect-user", json.dumps({"user_id": user_id}).encode())
        assert status == 200 and headers.get(UNREACHABLE) is None
        assert answer["count"] == 2 and sorted(answer["disconnected_hosts"]) == [f"a1.{DOMAIN}", f"a2.{DOMAIN}"]
        assert until(lambda: hosts(admin) == []), hosts(admin)
        status, _, answer = call(admin, "/admin/tunnels/disconnect-user", json.dumps({"user_id": user_id}).encode())
        assert answer == {"disconnected_hosts": None, "count": 0}
    finally:
        for client in clients:
            client.kill()


# Killed: its port refuses at once. Frozen: it accepts but never answers, and the asking node stops waiting.
@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGSTOP], ids=["killed", "frozen"])
def test_a_dead_node_leaves_the_answer_to_the_others(cluster, backend, how):
    # A long lease: the dead node stays a member, so the others keep asking it.
    c = cluster(3, *ADMIN, ttl="30s")
    clients = []
    try:
        for node, name in ((c.nodes[0], "alive"), (c.nodes[1], "doomed")):
            result, client = attempt(node, "alice", name, backend.port)
            assert result == "ok"
            clients.append(client)
        admin = admin_port(c.nodes[2])
        assert hosts(admin) == [f"alive.{DOMAIN}", f"doomed.{DOMAIN}"]

        c.nodes[1].server.proc.send_signal(how)
        if how == signal.SIGKILL:
            c.nodes[1].server.proc.wait()
        status, headers, page = call(admin, "/api/tunnels")
        assert status == 200 and headers.get(UNREACHABLE) == "node2", dict(headers)
        assert [host(t) for t in page["tunnels"]] == [f"alive.{DOMAIN}"]
        assert page["next_cursor"] == ""
        c.nodes[2].server.wait_for(r'msg="Cluster operation without a node" op=tunnels node=node2')
        status, headers, answer = call(admin, "/admin/tunnels/disconnect-user",
                                       json.dumps({"user_id": "standalone:nobody"}).encode())
        assert (status, headers.get(UNREACHABLE), answer["count"]) == (200, "node2", 0)
    finally:
        c.nodes[1].server.proc.kill()
        for client in clients:
            client.kill()


def plugin_of(node, plugin):
    """The pid of the plugin process `node` runs (its child, or its shell's)."""
    def parent(pid):
        with open(f"/proc/{pid}/status") as f:
            return int(next(line.split()[1] for line in f if line.startswith("PPid:")))

    def started_by(pid):
        while pid > 1:
            pid = parent(pid)
            if pid == node.server.proc.pid:
                return True
        return False
    return until(lambda: next((p for p in plugin.pids() if started_by(p)), None))


def test_plugin_methods_cover_the_cluster(cluster, backend, plugin, tmp_path):
    c = cluster(3, "-plugin-command", plugin.command, "-auth-mode", "keys")
    clients = []
    try:
        for node, user, name in ((c.nodes[0], "alice", "p1"), (c.nodes[1], "bob", "p2"), (c.nodes[1], "alice", "p3")):
            result, client = attempt(node, user, name, backend.port)
            assert result == "ok"
            clients.append(client)
        pid = plugin_of(c.nodes[2], plugin)

        def result(method, params=None):
            reply = plugin.call(method, params, pid=pid)
            assert "error" not in reply, reply
            return reply["result"]

        assert result("zelvio.status") == {"active_tunnels": 3, "ok": True}
        listed, cursor = [], ""
        while True:
            page = result("zelvio.tunnels.list", {"limit": 1, "cursor": cursor})
            assert len(page["tunnels"]) <= 1
            listed += page["tunnels"]
            cursor = page["next_cursor"]
            if not cursor:
                break
        assert sorted(host(t) for t in listed) == [f"p{n}.{DOMAIN}" for n in (1, 2, 3)]
        assert [t["id"] for t in listed] == sorted(t["id"] for t in listed)

        p2 = next(t for t in listed if host(t) == f"p2.{DOMAIN}")
        assert result("zelvio.tunnels.disconnect", {"tunnel_id": p2["id"]}) == {"disconnected": True}
        assert result("zelvio.tunnels.disconnect", {"tunnel_id": "no-such-tunnel"}) == {"disconnected": False}
        # alice's two connections, one per node, and whichever of her tunnels outlived them.
        alice = "standalone:" + fingerprint(tmp_path / "alice.pub")
        answer = result("zelvio.identities.disconnect", {"identity_id": alice})
        assert answer["connections_disconnected"] == 2 and 0 <= answer["disconnected"] <= 2, answer
        assert until(lambda: result("zelvio.status")["active_tunnels"] == 0)
        # The errors stay those of a single server.
        assert plugin.call("zelvio.tunnels.list", {"limit": 11}, pid=pid)["error"] == \
            {"code": -32602, "message": "limit must be between 1 and 10"}
    finally:
        for client in clients:
            client.kill()
