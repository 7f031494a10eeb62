"""The operator's plugin process: start-up handshake and manifest, decisions on logins, tunnels and private
connections, tunnel notifications, the methods the plugin may call, and the plugin's death and replacement.
The plugin is tests/e2e/fake_plugin.py, driven by a script and a control pipe; what it read is in its log."""
import asyncio
import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest

from conftest import run_server
from test_operations import get, gauge, listening_ports
from tunnels import GREEN, RED, Reader, Service, Tunnels, asyncssh, keygen, run
from web import fingerprint

FAKE_PLUGIN = pathlib.Path(__file__).with_name("fake_plugin.py")
EXAMPLE_PLUGIN = pathlib.Path(__file__).resolve().parents[2] / "examples" / "plugin.py"
EVENTS = ["auth.check", "tunnel.check", "tunnel.started", "tunnel.stopped", "private-tcp.connect.check"]
METHODS = ["zelvio.status", "zelvio.tunnels.list", "zelvio.tunnels.disconnect", "zelvio.identities.disconnect",
           "zelvio.config.reload"]
AUTH_KEYS = ["event_id", "timestamp", "identity", "remote_ip", "ssh_user", "client_version", "public_key",
             "authorized_key"]
TUNNEL_KEYS = ["id", "identity", "protocol", "endpoint", "requested_address", "requested_port", "resolved_address",
               "resolved_port", "remote_ip", "client_version", "ssh_user", "started_at", "proxy"]
TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z"
CAPACITY_LINE = (RED + "Tunnel capacity reached (1). Close an existing tunnel or ask the instance administrator to "
                 "review your limit.\r\n")


def eventually(probe, what, timeout=20):
    """Polls probe until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.02)


def alive(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


def manifest(*subscriptions, **fields):
    return {"protocol_version": 1, "name": "fake", "version": "1.0", "subscriptions": list(subscriptions), **fields}


def check(event, on_error="deny", timeout_ms=3000):
    return {"event": event, "timeout_ms": timeout_ms, "on_error": on_error}


def decision(**fields):
    return {"result": fields}


def in_log(text):
    """text as it appears inside a quoted log value."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def logged(value):
    """value as the server's log writes it: quoted when it holds spaces, '=' or quotes."""
    return f'"{re.escape(value)}"' if not value or re.search(r'[\s="]', value) else re.escape(value)


class Plugin:
    """The fake plugin's script, the command that starts it, and what its processes logged."""

    def __init__(self, tmp_path):
        self.log = tmp_path / "plugin.log"
        self.path = tmp_path / "plugin.json"
        self.next_id = 100
        self.script()

    def script(self, **script):
        """Writes the script that every process started from now on follows."""
        self.path.write_text(json.dumps({"log": str(self.log), **script}))

    @property
    def command(self):
        return " ".join(shlex.quote(str(p)) for p in (sys.executable, FAKE_PLUGIN, self.path))

    def records(self):
        text = self.log.read_text() if self.log.exists() else ""
        return [json.loads(line) for line in text.split("\n")[:-1]]  # the last piece may be half written

    def pids(self):
        return [r["pid"] for r in self.records() if r.get("started")]

    def children(self):
        return [r["child"] for r in self.records() if "child" in r]

    def frames(self, pid=None):
        pid = pid or self.pids()[-1]
        return [r["frame"] for r in self.records() if r["pid"] == pid and "line" in r]

    def wait_frame(self, match, what, pid=None):
        return eventually(lambda: next((f for f in self.frames(pid) if isinstance(f, dict) and match(f)), None), what)

    def requests(self, event, pid=None):
        return [f for f in self.frames(pid) if isinstance(f, dict) and f.get("method") == "plugin." + event]

    def send(self, action, pid=None):
        """Makes a running plugin process act now (see fake_plugin.py for the actions)."""
        pid = pid or self.pids()[-1]
        control = next(r["control"] for r in self.records() if r.get("started") and r["pid"] == pid)
        fd = os.open(control, os.O_WRONLY | os.O_NONBLOCK)  # fails at once when the process is gone
        os.set_blocking(fd, True)
        with open(fd, "wb") as pipe:
            pipe.write((json.dumps(action) + "\n").encode())

    def call(self, method, params=None, rid=None, pid=None):
        """Sends a request of the plugin with an id and returns the server's reply frame."""
        if rid is None:
            self.next_id += 1
            rid = self.next_id
        action = {"method": method, "id": rid}
        if params is not None:
            action["params"] = params
        self.send(action, pid)
        return self.wait_frame(lambda f: "method" not in f and f.get("id") == rid, f"the reply to {method}", pid)

    def result(self, method, params=None):
        reply = self.call(method, params)
        assert "error" not in reply, reply
        return reply["result"]

    def error(self, method, params=None):
        reply = self.call(method, params)
        assert "result" not in reply, reply
        return reply["error"]["code"], reply["error"]["message"]


@pytest.fixture
def plugin(tmp_path):
    p = Plugin(tmp_path)
    yield p
    for pid in p.pids() + p.children():  # whatever the server failed to kill
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


class PluginServer(Tunnels):
    """A server running a plugin command, with alice and bob on the allowlist and the monitoring listener on."""

    def __init__(self, tmp_path, start_server, command, *extra, mode="keys"):
        super().__init__(tmp_path, start_server, "-plugin-command", command, "-auth-mode", mode,
                         "-monitoring_addr", "127.0.0.1:0", *extra)
        self.clients = []
        self._monitoring = None

    def metrics(self):
        if self._monitoring is None:
            ports = [p for p in listening_ports(self.server.proc.pid) if p != self.port]
            self._monitoring = next(p for p in ports if get(f"http://127.0.0.1:{p}/metrics")[0] == 200)
        return get(f"http://127.0.0.1:{self._monitoring}/metrics")[2]

    def available(self):
        return gauge(self.metrics(), "zelvio_standalone_plugin_available")

    def plugin_calls(self):
        """The plugin call counters as {(event, result): count}."""
        calls = {}
        for labels, value in re.findall(r"^zelvio_standalone_plugin_calls_total\{(.*)\} (\S+)$", self.metrics(), re.M):
            named = dict(re.findall(r'(\w+)="([^"]*)"', labels))
            calls[(named["event"], named["result"])] = float(value)
        return calls

    def forwards(self, user, *requests, command=()):
        """An OpenSSH client asking for remote forwards; returns it and a reader of its standard output."""
        options = [arg for request in requests for arg in ("-R", request)]
        remote = ["--", *command] if command else []  # "--": proxy options are not ssh's own options
        client = subprocess.Popen([*self.ssh_args(user, "-T", *options), f"{user}@127.0.0.1", *remote],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.clients.append(client)
        return client, Reader(client.stdout)

    def admitted(self, user):
        """Whether the user's OpenSSH client gets in: True once a forward is announced, False if it ends first."""
        client, out = self.forwards(user, "0:localhost:9")
        state = eventually(lambda: "in" if "Forwarding TCP connections" in out.text()
                           else "out" if client.poll() is not None else None, f"{user}'s login")
        client.kill()
        return state == "in"

    def close(self):
        for client in self.clients:
            client.kill()
            client.wait()


@pytest.fixture
def serve(tmp_path, start_server, plugin):
    servers = []

    def start(*extra, mode="keys", command=None):
        servers.append(PluginServer(tmp_path, start_server, command or plugin.command, *extra, mode=mode))
        return servers[-1]

    yield start
    for s in servers:
        s.close()


def server_args(tmp_path, plugin, mode):
    keys = tmp_path / "authorized_keys"
    keys.write_text("")
    keys.chmod(0o600)
    return ["-ssh_listen_addr", "127.0.0.1:0", "-http_listen_addr", "127.0.0.1:0", "-monitoring_addr", "",
            "-private_key_path", "", "-ed25519_private_key_path", str(tmp_path / "hostkey"), "-telemetry=false",
            "-authorized_keys", str(keys), "-plugin-command", plugin.command, "-auth-mode", mode]


# --- Start-up: handshake and manifest --------------------------------------------------------------------------


@pytest.mark.parametrize("mode, subscriptions", [
    ("auto", []),
    ("keys", []),
    ("plugin", [check("auth.check"), {"event": "tunnel.started"}]),
])
def test_handshake(serve, plugin, mode, subscriptions):
    plugin.script(initialize={"result": manifest(*subscriptions)},
                  handshake_requests=[{"method": "zelvio.status", "id": 7}])
    t = serve(mode=mode)
    t.server.wait_for(rf'msg="Initialized standalone plugin" name=fake version=1\.0 subscriptions={len(subscriptions)}')
    first = plugin.frames()[0]
    assert first == {"jsonrpc": "2.0", "id": 1, "method": "plugin.initialize",
                     "params": {"protocol_version": 1, "auth_mode": mode, "events": EVENTS, "methods": METHODS}}
    assert list(first) == ["jsonrpc", "id", "method", "params"]
    assert list(first["params"]) == ["protocol_version", "auth_mode", "events", "methods"]
    # Asked during the handshake, before any configuration was loaded.
    assert plugin.frames()[1] == {"jsonrpc": "2.0", "id": 7, "error": {
        "code": -32010, "message": "standalone configuration is unavailable"}}
    assert t.available() == 1
    assert not t.plugin_calls(), "the handshake is not counted"


@pytest.mark.parametrize("mode, sent, message", [
    ("keys", manifest(protocol_version=2), "unsupported protocol version 2"),
    ("keys", manifest(protocol_version=3, name=""), "unsupported protocol version 3"),
    ("keys", manifest(name=" \t\u0007\u007f "), "plugin name is required"),
    ("keys", {"protocol_version": 1, "subscriptions": []}, "plugin name is required"),
    ("keys", manifest(*[{"event": "nonsense"}] * 6, name=""), "plugin name is required"),
    ("keys", manifest(*[{"event": "nonsense"}] * 6), "too many plugin subscriptions"),
    ("keys", manifest({"event": "auth.chek"}), 'unsupported event "auth.chek"'),
    ("keys", manifest({"event": "plugin.tunnel.started"}), 'unsupported event "plugin.tunnel.started"'),
    ("keys", manifest({"event": "tunnel.stopped"}, {"event": "tunnel.stopped"}), 'duplicate event "tunnel.stopped"'),
    ("keys", manifest(check("auth.check", timeout_ms=99)), "timeout_ms for auth.check must be between 100 and 5000"),
    ("keys", manifest(check("tunnel.check", timeout_ms=5001)),
     "timeout_ms for tunnel.check must be between 100 and 5000"),
    ("keys", manifest({"event": "private-tcp.connect.check", "on_error": "deny"}),
     "timeout_ms for private-tcp.connect.check must be between 100 and 5000"),
    ("keys", manifest({"event": "tunnel.check", "timeout_ms": 100}), "on_error for tunnel.check must be allow or deny"),
    ("keys", manifest(check("auth.check", on_error="Deny")), "on_error for auth.check must be allow or deny"),
    ("keys", manifest(auth_mode="auto"), "manifest auth_mode must be keys or plugin"),
    ("plugin", manifest(check("tunnel.check")), "plugin auth mode requires auth.check with on_error=deny"),
    ("plugin", manifest(check("auth.check", on_error="allow")),
     "plugin auth mode requires auth.check with on_error=deny"),
    ("auto", manifest(check("auth.check", on_error="allow"), auth_mode="plugin"),
     "plugin auth mode requires auth.check with on_error=deny"),
    # A JSON null result leaves the manifest empty.
    ("keys", None, "unsupported protocol version 0"),
])
def test_rejected_manifest_stops_start_up(tmp_path, plugin, mode, sent, message):
    plugin.script(initialize={"result": sent}, spawn_child=True)
    status, err = run_server(server_args(tmp_path, plugin, mode), tmp_path)
    assert status == 1, err
    assert f'msg="validate plugin manifest: {in_log(message)}"\n' in err, err
    assert "SSH serving" not in err
    # The rejected plugin was killed with everything in its process group.
    eventually(lambda: not any(alive(pid) for pid in plugin.pids() + plugin.children()), "the plugin's end")


@pytest.mark.parametrize("answer, args, message, log", [
    ({"error": {"code": -32000, "message": "go away"}}, [], "initialize plugin: plugin error -32000: go away", None),
    ({"error": {"code": 7, "message": "m" * 300}}, [], "initialize plugin: plugin error 7: " + "m" * 200 + '"', None),
    ({"raw": '{"jsonrpc":"2.0","id":$id}\n'}, [], "initialize plugin: plugin response missing result", None),
    ({"result": {"protocol_version": "1", "name": "fake"}}, [], "initialize plugin: decode plugin result: ", None),
    ({"result": manifest(), "id_form": "string"}, [], "initialize plugin: plugin unavailable",
     "Standalone plugin emitted a response with an invalid id"),
    ({"raw": "ready\n"}, [], "initialize plugin: plugin unavailable",
     "Standalone plugin emitted an invalid protocol frame"),
    ({"silent": True}, [], "initialize plugin: ", None),
    # The mode is only checked with the configuration, after the handshake that already carried it.
    ({"result": manifest()}, ["-auth-mode", "bogus"], "-auth-mode must be auto, keys or plugin", None),
])
def test_failed_handshake_stops_start_up(tmp_path, plugin, answer, args, message, log):
    plugin.script(initialize=answer)
    status, err = run_server(server_args(tmp_path, plugin, "keys") + args, tmp_path)
    assert status == 1, err
    assert message in err, err
    if log:
        assert re.search(rf'level=ERROR msg="{log}"', err), err
    initialize = plugin.requests("initialize")
    assert len(initialize) == 1 and initialize[0]["id"] == 1
    assert initialize[0]["params"]["auth_mode"] == (args[1] if args else "keys")


@pytest.mark.parametrize("exit_status", [0, 3])
def test_plugin_that_exits_during_handshake(tmp_path, plugin, exit_status):
    plugin.script(handshake_requests=[{"exit": exit_status}])
    status, err = run_server(server_args(tmp_path, plugin, "keys"), tmp_path)
    assert status == 1, err
    assert "initialize plugin: plugin unavailable" in err, err
    if exit_status == 0:
        assert "Standalone plugin exited" not in err, "a clean exit is not an error"


@pytest.mark.parametrize("mode, sent, initialized", [
    # Boundaries of the check deadlines; the notifications need neither deadline nor on_error.
    ("keys", manifest(check("auth.check", timeout_ms=100), check("tunnel.check", "allow", 5000),
                      check("private-tcp.connect.check", timeout_ms=100), {"event": "tunnel.started"},
                      {"event": "tunnel.stopped", "timeout_ms": 1, "on_error": "maybe"}),
     "name=fake version=1.0 subscriptions=5"),
    # Under keys mode the manifest may claim authentication without subscribing to logins.
    ("keys", manifest(auth_mode="plugin"), "name=fake version=1.0 subscriptions=0"),
    ("auto", manifest(check("auth.check"), auth_mode="plugin"), "name=fake version=1.0 subscriptions=1"),
    # Names and versions are cleaned of control characters and cut to 100 bytes.
    ("keys", manifest(name="\tfa\u0001ke\n", version="n" * 150), "name=fake version=" + "n" * 100 + " subscriptions=0"),
])
def test_accepted_manifest(serve, plugin, mode, sent, initialized):
    plugin.script(initialize={"result": sent})
    t = serve(mode=mode)
    t.server.wait_for(r'msg="Initialized standalone plugin" ' + re.escape(initialized) + "$")
    assert t.available() == 1


# --- Logins ----------------------------------------------------------------------------------------------------

FAILED = 'msg="Standalone plugin decision failed" event=auth.check onError={}'
MISSING = 'msg="Standalone plugin decision missing allow" event=auth.check onError={}'
SLOW = {"delay_ms": 1000, "result": {"allow": True}}
INVALID = "invalid plugin identity or tunnel limit"


@pytest.mark.parametrize("mode, subscription, user, answer, admitted, reason, counted, warning", [
    ("keys", check("auth.check"), "alice", decision(allow=True), True, None, "allowed", None),
    ("keys", check("auth.check"), "alice", decision(allow=False, reason="not today"), False, "not today", "denied",
     None),
    ("keys", check("auth.check"), "alice", decision(allow=False, reason=" \u001bnot\ttoday\n"), False, "nottoday",
     "denied", None),
    # The largest identity and limit that are still valid; one more, or unclean, denies without counting.
    ("keys", check("auth.check"), "alice", decision(allow=True, identity_id="i" * 200, max_tunnels=1_000_000), True,
     None, "allowed", None),
    ("keys", check("auth.check"), "alice", decision(allow=True, identity_id="i" * 201), False, INVALID, None, None),
    ("keys", check("auth.check"), "alice", decision(allow=True, identity_id="team "), False, INVALID, None, None),
    ("keys", check("auth.check"), "alice", decision(allow=True, identity_id="te\u0001am"), False, INVALID, None, None),
    ("keys", check("auth.check"), "alice", decision(allow=True, max_tunnels=1_000_001), False, INVALID, None, None),
    ("keys", check("auth.check"), "alice", decision(allow=True, max_tunnels=-1), False, INVALID, None, None),
    # Answers that decide nothing: the subscription's on_error decides.
    ("keys", check("auth.check"), "alice", decision(allow="yes"), False, "plugin unavailable", "error",
     FAILED.format("deny")),
    ("keys", check("auth.check"), "alice", decision(reason="no allow"), False, "plugin unavailable", "error",
     MISSING.format("deny")),
    ("keys", check("auth.check", "allow"), "alice", decision(allow=None), True, None, "error", MISSING.format("allow")),
    ("keys", check("auth.check", "allow"), "alice", {"error": {"code": 1, "message": "busy"}}, True, None, "error",
     FAILED.format("allow")),
    ("keys", check("auth.check", "allow", 100), "alice", SLOW, True, None, "error", FAILED.format("allow")),
    ("keys", check("auth.check", "deny", 100), "alice", SLOW, False, "plugin unavailable", "error",
     FAILED.format("deny")),
    # Whether the plugin can admit a key the allowlist does not hold depends on who owns authentication.
    ("keys", check("auth.check"), "carol", decision(allow=True), False, "public key is no longer authorized",
     "allowed", None),
    ("keys", None, "carol", None, False, None, None, None),
    ("plugin", check("auth.check"), "carol", decision(allow=True), True, None, "allowed", None),
    ("plugin", check("auth.check"), "carol", decision(allow=False, reason="who?"), False, "who?", "denied", None),
    ("auto", check("auth.check"), "carol", decision(allow=True), False, "public key is no longer authorized",
     "allowed", None),
    ("auto/plugin", check("auth.check"), "carol", decision(allow=True), True, None, "allowed", None),
])
def test_login_decisions(tmp_path, serve, plugin, mode, subscription, user, answer, admitted, reason, counted, warning):
    mode, _, claimed = mode.partition("/")  # "auto/plugin": the manifest claims authentication
    subscriptions = [subscription] if subscription else []
    plugin.script(initialize={"result": manifest(*subscriptions, **({"auth_mode": claimed} if claimed else {}))},
                  answers={"auth.check": answer or {}})
    t = serve(mode=mode)
    t.keys["carol"] = keygen(tmp_path / "carol")
    assert t.admitted(user) == admitted
    fp = fingerprint(tmp_path / f"{user}.pub")
    if reason:
        t.server.wait_for(rf'level=WARN msg="Standalone SSH connection rejected by plugin" remoteIP=127\.0\.0\.1 '
                          rf'fingerprint={re.escape(fp)} reason={logged(reason)}$')
    if warning:
        t.server.wait_for(re.escape(warning))
    assert t.plugin_calls() == ({("auth.check", counted): 1} if counted else {})
    asked = plugin.requests("auth.check")
    assert len(asked) == (1 if subscription else 0)
    if asked and answer.get("delay_ms"):
        # The late answer is dropped; the plugin stays and goes on answering.
        eventually(lambda: any(f'"id": {asked[0]["id"]},' in r.get("sent", "") for r in plugin.records()),
                   "the late answer")
    assert plugin.result("zelvio.status")["ok"] is True
    assert t.available() == 1


def test_identity_label_and_tunnel_limit_from_login(tmp_path, serve, plugin):
    team = decision(allow=True, identity_id="team", label="Team A\u0007", max_tunnels=1)
    plugin.script(initialize={"result": manifest(check("auth.check"), {"event": "tunnel.started"},
                                                 {"event": "tunnel.stopped"})},
                  answers={"auth.check": team})
    t = serve()
    svc = Service()
    alice_fp = fingerprint(tmp_path / "alice.pub")

    # One connection, two requests: the second finds the identity's only tunnel taken.
    # (Two forwards to different local ports: OpenSSH drops a repeated -R.)
    alice, alice_out = t.forwards("alice", f"0:localhost:{svc.port}", "0:localhost:9")
    alice_out.wait_for(re.escape(CAPACITY_LINE))
    assert len(re.findall("Forwarding TCP connections", alice_out.text())) == 1
    t.server.wait_for(r'msg="Standalone port forwarding request rejected: tunnel limit reached" limit=1$')

    login = plugin.requests("auth.check")[0]["params"]
    assert list(login) == AUTH_KEYS
    assert re.fullmatch("[0-9a-f]{32}", login["event_id"]) and re.fullmatch(TIMESTAMP, login["timestamp"])
    assert login["identity"] == {"id": "standalone:" + alice_fp, "fingerprint": alice_fp, "label": "alice"}
    assert (login["remote_ip"], login["ssh_user"], login["authorized_key"]) == ("127.0.0.1", "alice", True)
    assert login["client_version"].startswith("SSH-2.0-OpenSSH_")
    assert login["public_key"] == " ".join((tmp_path / "alice.pub").read_text().split()[:2])
    started = plugin.wait_frame(lambda f: f.get("method") == "plugin.tunnel.started", "tunnel.started")
    assert started["params"]["tunnel"]["identity"] == {"id": "plugin:team", "fingerprint": alice_fp, "label": "Team A"}

    # Another key that the plugin puts under the same identity shares its limit.
    bob, bob_out = t.forwards("bob", f"0:localhost:{svc.port}")
    bob_out.wait_for(re.escape(CAPACITY_LINE))
    assert plugin.requests("auth.check")[1]["params"]["identity"]["label"] == "bob"

    # Identities are matched in their full form: the key's own id is not the plugin's.
    assert plugin.result("zelvio.identities.disconnect", {"identity_id": "standalone:" + alice_fp}) == {
        "connections_disconnected": 0, "disconnected": 0}
    assert plugin.result("zelvio.identities.disconnect", {"identity_id": "team"}) == {
        "connections_disconnected": 0, "disconnected": 0}
    ended = plugin.result("zelvio.identities.disconnect", {"identity_id": "plugin:team"})
    assert ended["connections_disconnected"] == 2 and ended["disconnected"] in (0, 1), ended
    eventually(lambda: alice.poll() is not None and bob.poll() is not None, "both clients to be disconnected")
    stopped = plugin.wait_frame(lambda f: f.get("method") == "plugin.tunnel.stopped", "tunnel.stopped")
    assert stopped["params"]["tunnel"]["id"] == started["params"]["tunnel"]["id"]

    # With the identity's tunnel gone, its next request passes (once the reservation is released).
    def bob_forwards():
        client, out = t.forwards("bob", f"0:localhost:{svc.port}")
        line = eventually(lambda: re.search("Forwarding TCP connections|Tunnel capacity reached", out.text()),
                          "bob's answer")
        client.kill()
        return line.group(0) == "Forwarding TCP connections"
    eventually(bob_forwards, "bob's tunnel after alice's ended")


# --- Tunnels ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("remote_forward, protocol, port, reason, shown", [
    ("0:localhost:{}", "tcp", 0, "quota exceeded", "quota exceeded"),
    ("80:localhost:{}", "http", 80, "", "request denied by the instance policy"),
    ("db:5432:localhost:{}", "private-tcp", 5432, "\tno\u001b[31m db \n", "no[31m db"),
    ("0:localhost:{}", "tcp", 0, "\u00e9" * 150, "\u00e9" * 100),
])
def test_tunnel_denied(serve, plugin, remote_forward, protocol, port, reason, shown):
    plugin.script(initialize={"result": manifest(check("tunnel.check"), {"event": "tunnel.started"})},
                  answers={"tunnel.check": decision(allow=False, reason=reason)})
    t = serve()
    svc = Service()
    client, out = t.forwards("alice", remote_forward.format(svc.port))
    line = f"Zelvio plugin denied the request: {shown}\r\n"
    out.wait_for(re.escape(line))
    assert out.text() == line
    asked = plugin.requests("tunnel.check")
    assert len(asked) == 1
    tunnel = asked[0]["params"]["tunnel"]
    assert (tunnel["protocol"], tunnel["requested_port"]) == (protocol, port)
    assert t.plugin_calls() == {("tunnel.check", "denied"): 1}
    assert plugin.requests("tunnel.started") == []
    assert client.poll() is None, "a refused forward leaves the connection up"


def test_tunnel_check_started_and_stopped(tmp_path, serve, plugin):
    plugin.script(initialize={"result": manifest(check("tunnel.check"), {"event": "tunnel.started"},
                                                 {"event": "tunnel.stopped"})})
    t = serve()
    svc = Service()
    alice_fp = fingerprint(tmp_path / "alice.pub")
    tcp, tcp_out = t.forwards("alice", f"0:localhost:{svc.port}")
    tcp_port = int(tcp_out.wait_for(r"Forwarding TCP connections from localhost:(\d+)\r\n").group(1))

    def examine(url):
        started = {}
        for frame in eventually(lambda: len(plugin.requests("tunnel.started")) == 2
                                and plugin.requests("tunnel.started"), "two tunnel.started"):
            assert list(frame) == ["jsonrpc", "method", "params"], "a notification carries no id"
            assert list(frame["params"]) == ["event_id", "timestamp", "tunnel"]
            assert list(frame["params"]["tunnel"]) == TUNNEL_KEYS
            started[frame["params"]["tunnel"]["protocol"]] = frame["params"]["tunnel"]
        http, tcp_tunnel = started["http"], started["tcp"]
        assert http["endpoint"] == url and http["requested_port"] == 80
        assert http["proxy"] == {"host_header": "internal.example:8443", "request_header_names": ["X-Secret"],
                                 "removed_request_headers": ["User-Agent"]}
        assert "hunter2" not in plugin.log.read_text(), "header values never reach the plugin"
        assert http["client_version"].startswith("SSH-2.0-AsyncSSH_")
        assert tcp_tunnel["client_version"].startswith("SSH-2.0-OpenSSH_")
        for tunnel in started.values():
            assert tunnel["identity"] == {"id": "standalone:" + alice_fp, "fingerprint": alice_fp, "label": "alice"}
            assert (tunnel["remote_ip"], tunnel["ssh_user"]) == ("127.0.0.1", "alice")
            assert re.fullmatch(TIMESTAMP, tunnel["started_at"])
        # Port 0 is asked for as such and started on the port actually bound.
        checked = [f["params"]["tunnel"] for f in plugin.requests("tunnel.check")]
        tcp_check = next(c for c in checked if c["protocol"] == "tcp")
        assert (tcp_check["endpoint"], tcp_check["requested_port"], tcp_check["resolved_port"]) == ("localhost:0", 0, 0)
        assert tcp_tunnel["endpoint"] == f"localhost:{tcp_port}" and tcp_tunnel["requested_port"] == 0
        assert tcp_tunnel["resolved_port"] == tcp_port and tcp_tunnel["proxy"] == {}
        listed = plugin.result("zelvio.tunnels.list")
        assert sorted(listed["tunnels"], key=lambda x: x["id"]) == sorted(started.values(), key=lambda x: x["id"])
        return started

    async def http_forward():
        # The proxy options come before the forward here (OpenSSH sends them after), so its description has them.
        async with await t.connect("alice") as alice:
            proc = await alice.create_process("--host-header=internal.example:8443 --request-header=X-Secret:hunter2 "
                                              "--remove-request-header=user-agent")
            await alice.forward_remote_port("localhost", 80, "127.0.0.1", svc.port)
            line = await asyncio.wait_for(proc.stdout.readline(), 10)
            url = re.fullmatch(re.escape(GREEN) + r"Forwarding HTTP traffic from (\S+)\r\n", line).group(1)
            return await asyncio.to_thread(examine, url)

    started = run(http_forward())
    tcp.kill()
    stopped = eventually(lambda: len(plugin.requests("tunnel.stopped")) == 2 and plugin.requests("tunnel.stopped"),
                         "two tunnel.stopped")
    for frame in stopped:
        params = frame["params"]
        assert "id" not in frame and list(params) == ["event_id", "timestamp", "tunnel", "duration_ms"]
        assert params["tunnel"] == started[params["tunnel"]["protocol"]]
        assert isinstance(params["duration_ms"], int) and params["duration_ms"] > 0
    assert t.plugin_calls() == {("tunnel.check", "allowed"): 2, ("tunnel.started", "notified"): 2,
                                ("tunnel.stopped", "notified"): 2}


def test_private_connect_check(tmp_path, serve, plugin):
    refusal = "closed for maintenance " + "z" * 300
    plugin.script(initialize={"result": manifest(check("private-tcp.connect.check"))},
                  answers={"private-tcp.connect.check": [{"user": "bob", **decision(allow=False, reason=refusal)}]})
    t = serve()
    svc = Service("echo")
    alice_fp, bob_fp = (fingerprint(tmp_path / f"{u}.pub") for u in ("alice", "bob"))

    async def scenario():
        async with await t.connect("alice") as alice, await t.connect("bob") as bob:
            await alice.forward_remote_port("db", 5432, "127.0.0.1", svc.port)
            with pytest.raises(asyncssh.ChannelOpenError) as refused:
                await bob.open_connection("db", 5432)
            assert refused.value.code == asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED
            assert refused.value.reason == refusal[:200]
            reader, writer = await alice.open_connection("db", 5432)
            writer.write(b"ping")
            assert await reader.readexactly(4) == b"ping"
            writer.close()

    run(scenario())
    bob_asked = next(f["params"] for f in plugin.requests("private-tcp.connect.check")
                     if f["params"]["ssh_user"] == "bob")
    assert list(bob_asked) == AUTH_KEYS + ["tunnel"]
    assert bob_asked["identity"] == {"id": "standalone:" + bob_fp, "fingerprint": bob_fp, "label": "bob"}
    assert (bob_asked["public_key"], bob_asked["authorized_key"], bob_asked["remote_ip"]) == ("", False, "127.0.0.1")
    target = bob_asked["tunnel"]
    assert (target["protocol"], target["endpoint"], target["ssh_user"]) == ("private-tcp", "db:5432", "alice")
    assert target["identity"]["id"] == "standalone:" + alice_fp
    assert t.plugin_calls() == {("private-tcp.connect.check", "denied"): 1,
                                ("private-tcp.connect.check", "allowed"): 1}


# --- Methods of the server -------------------------------------------------------------------------------------


def test_methods(tmp_path, serve, plugin):
    plugin.script(initialize={"result": manifest({"event": "tunnel.stopped"})})
    t = serve()
    svc = Service()
    aliases = [f"a{n}:5000:localhost:{svc.port}" for n in range(11)]
    client, out = t.forwards("alice", *aliases)
    eventually(lambda: out.text().count("Forwarding TCP traffic from") == 11, "eleven aliases")

    reply = plugin.call("zelvio.status")
    assert reply == {"jsonrpc": "2.0", "id": reply["id"], "result": {"active_tunnels": 11, "ok": True}}
    assert list(reply["result"]) == ["active_tunnels", "ok"]

    # Paging: ten, then the rest, in id order.
    first = plugin.result("zelvio.tunnels.list", {"limit": 0})
    ids = [x["id"] for x in first["tunnels"]]
    assert len(ids) == 10 and ids == sorted(ids) and first["next_cursor"] == ids[-1]
    assert list(first) == ["next_cursor", "tunnels"]
    second = plugin.result("zelvio.tunnels.list", {"cursor": first["next_cursor"]})
    assert len(second["tunnels"]) == 1 and second["next_cursor"] == ""
    all_ids = ids + [second["tunnels"][0]["id"]]
    assert len(set(all_ids)) == 11 and all_ids == sorted(all_ids)
    assert {x["endpoint"] for x in first["tunnels"] + second["tunnels"]} == {f"a{n}:5000" for n in range(11)}
    assert isinstance(plugin.result("zelvio.tunnels.list", {"limit": 10, "cursor": "c" * 64})["tunnels"], list)
    assert plugin.result("zelvio.tunnels.list", {"cursor": "\u007f"}) == {"next_cursor": "", "tunnels": []}
    middle = plugin.result("zelvio.tunnels.list", {"cursor": ids[4], "limit": 2})
    assert [x["id"] for x in middle["tunnels"]] == ids[5:7] and middle["next_cursor"] == ids[6]

    for method, params, message in [
        ("zelvio.tunnels.list", {"limit": 11}, "limit must be between 1 and 10"),
        ("zelvio.tunnels.list", {"limit": -1}, "limit must be between 1 and 10"),
        ("zelvio.tunnels.list", {"limit": "5"}, "invalid params"),
        ("zelvio.tunnels.list", [], "invalid params"),
        ("zelvio.tunnels.list", {"cursor": "c" * 65}, "cursor is too long"),
        ("zelvio.tunnels.disconnect", None, "tunnel_id is required"),
        ("zelvio.tunnels.disconnect", {"tunnel_id": ""}, "tunnel_id is required"),
        ("zelvio.tunnels.disconnect", {"tunnel_id": 5}, "tunnel_id is required"),
        ("zelvio.identities.disconnect", {}, "identity_id is required"),
    ]:
        assert plugin.error(method, params) == (-32602, message), (method, params)
    for method in ("Zelvio.status", "zelvio.STATUS", "zelvio.tunnels.List", "plugin.initialize"):
        assert plugin.error(method) == (-32601, "method not found"), method

    # Ids come back as the same JSON value, whatever its type.
    for rid in ("req-1", {"n": [1, "x"]}, 0, 18446744073709551615):
        assert plugin.call("zelvio.status", rid=rid)["result"]["ok"] is True, rid

    assert plugin.result("zelvio.tunnels.disconnect", {"tunnel_id": "nonexistent"}) == {"disconnected": False}
    assert plugin.result("zelvio.identities.disconnect", {"identity_id": "standalone:SHA256:nobody"}) == {
        "connections_disconnected": 0, "disconnected": 0}

    # Requests without an id, or with id null, run without a reply.
    plugin.send({"method": "zelvio.tunnels.disconnect", "params": {"tunnel_id": ids[0]}, "id": None})
    plugin.send({"method": "zelvio.tunnels.disconnect", "params": {"tunnel_id": ids[1]}})
    plugin.send({"method": "zelvio.config.reload"})
    for gone in ids[:2]:
        plugin.wait_frame(lambda f: f.get("method") == "plugin.tunnel.stopped"
                          and f["params"]["tunnel"]["id"] == gone, f"the end of {gone}")
    t.server.wait_for('msg="Reloaded standalone configuration"')
    assert plugin.result("zelvio.tunnels.disconnect", {"tunnel_id": ids[2]}) == {"disconnected": True}
    plugin.wait_frame(lambda f: f.get("method") == "plugin.tunnel.stopped" and f["params"]["tunnel"]["id"] == ids[2],
                      "the end of the third tunnel")
    assert eventually(lambda: plugin.result("zelvio.status")["active_tunnels"] == 8, "eight tunnels left")

    assert plugin.result("zelvio.config.reload") == {"reloaded": True}
    keys = tmp_path / "authorized_keys"
    keys.chmod(0o666)
    assert plugin.error("zelvio.config.reload") == (
        -32010, "authorized_keys must not be group- or world-writable (mode 0666)")
    keys.chmod(0o600)

    alice_fp = fingerprint(tmp_path / "alice.pub")
    ended = plugin.result("zelvio.identities.disconnect", {"identity_id": "standalone:" + alice_fp})
    assert ended["connections_disconnected"] == 1 and 0 <= ended["disconnected"] <= 8, ended
    eventually(lambda: client.poll() is not None, "alice's client to be disconnected")
    assert eventually(lambda: plugin.result("zelvio.status")["active_tunnels"] == 0, "no tunnels left")

    replies = [f for f in plugin.frames() if isinstance(f, dict) and "method" not in f]
    assert all(f.get("id") is not None for f in replies), "a request without an id got a reply"


# --- Death and replacement -------------------------------------------------------------------------------------


@pytest.mark.parametrize("action, log", [
    ({"raw": "hello\n"}, "Standalone plugin emitted an invalid protocol frame"),
    ({"raw": '[{"jsonrpc":"2.0","method":"zelvio.status","id":1}]\n'}, "Standalone plugin emitted an invalid protocol frame"),
    ({"raw": '{"jsonrpc":"1.0","method":"zelvio.status","id":1}\n'}, "Standalone plugin emitted an invalid protocol frame"),
    ({"raw": '{"method":"zelvio.status","id":1}\n'}, "Standalone plugin emitted an invalid protocol frame"),
    ({"raw": '{"jsonrpc":"2.0","id":"1","result":{}}\n'}, "Standalone plugin emitted a response with an invalid id"),
    ({"raw": '{"jsonrpc":"2.0","id":-1,"result":{}}\n'}, "Standalone plugin emitted a response with an invalid id"),
    ({"raw": '{"jsonrpc":"2.0","id":1.5,"result":{}}\n'}, "Standalone plugin emitted a response with an invalid id"),
    ({"raw": '{"jsonrpc":"2.0","result":{}}\n'}, "Standalone plugin emitted a response with an invalid id"),
    ({"raw": '{"jsonrpc":"2.0","method":"zelvio.status","params":"' + "x" * 70000 + '"}\n'},
     "Standalone plugin protocol stream failed"),
    # An exit may or may not be logged as such, depending on whether the end of its output is seen first.
    ({"exit": 3}, None),
    ({"exit": 0}, None),
])
def test_plugin_death(serve, plugin, action, log):
    plugin.script(initialize={"result": manifest(check("auth.check", "allow"))}, spawn_child=True)
    t = serve()
    [pid], [child] = plugin.pids(), plugin.children()
    # Blank lines, a reply with id null and one for no pending call are all harmless.
    plugin.send({"raw": "\n   \r\n" + '{"jsonrpc":"2.0","id":null,"result":{}}\n{"jsonrpc":"2.0","id":999,"result":{}}\n'})
    assert plugin.result("zelvio.status")["ok"] is True
    assert t.available() == 1

    plugin.send(action)
    eventually(lambda: not alive(pid) and not alive(child), "the plugin and its child to end")
    eventually(lambda: t.available() == 0, "the availability gauge to drop")
    # A dead plugin stays in place: logins go by on_error.
    assert t.admitted("alice")
    t.server.wait_for(re.escape(FAILED.format("allow")))
    assert t.plugin_calls() == {("auth.check", "error"): 1}
    assert t.server.stop() == 0
    errors = [line for line in t.server.lines if "level=ERROR" in line and "Standalone plugin" in line]
    if log:
        assert len(errors) == 1 and f'msg="{log}"' in errors[0], errors
    else:
        assert all('msg="Standalone plugin exited"' in line for line in errors), errors


def test_reload_replaces_the_plugin(serve, plugin):
    plugin.script(initialize={"result": manifest(name="first")}, spawn_child=True,
                  stderr="first line\nsecond line\n")
    t = serve(mode="auto")
    t.server.wait_for('msg="Initialized standalone plugin" name=first ')
    # The plugin's standard error reaches the server's, each line marked.
    t.server.wait_for(r"^zelvio plugin: first line$")
    t.server.wait_for(r"^zelvio plugin: second line$")
    plugin.send({"stderr": "third\nfourth\n"})
    t.server.wait_for(r"^zelvio plugin: fourth$")
    [first], [first_child] = plugin.pids(), plugin.children()

    plugin.script(initialize={"result": manifest(name="second")}, spawn_child=True)
    t.server.proc.send_signal(signal.SIGHUP)
    t.server.wait_for('msg="Initialized standalone plugin" name=second ')
    second, second_child = plugin.pids()[-1], plugin.children()[-1]
    assert second != first
    assert plugin.requests("initialize", second)[0]["id"] == 1, "every process starts its ids at 1"
    eventually(lambda: not alive(first) and not alive(first_child), "the old plugin and its child to end")
    assert t.available() == 1
    assert plugin.result("zelvio.status")["ok"] is True

    # Replacements that fail leave the running plugin in place.
    for script, err in [
        ({"initialize": {"result": manifest(check("auth.check"), name="third", auth_mode="plugin")}},
         "changing plugin authentication ownership requires a Zelvio restart"),
        ({"initialize": {"error": {"code": 1, "message": "nope"}}}, "initialize plugin: plugin error 1: nope"),
    ]:
        plugin.script(**script)
        started = len(plugin.pids())
        t.server.proc.send_signal(signal.SIGHUP)
        t.server.wait_for(r'level=ERROR msg="Standalone plugin reload failed; keeping previous plugin" '
                          rf'err="{re.escape(err)}"')
        rejected = eventually(lambda: len(plugin.pids()) > started and plugin.pids()[-1], "the new process")
        eventually(lambda: not alive(rejected), "the rejected plugin to end")
        assert alive(second)
        assert plugin.call("zelvio.status", pid=second)["result"]["ok"] is True
        assert t.available() == 1

    # Stopping the server kills the plugin's whole group.
    assert t.server.stop() == 0
    eventually(lambda: not alive(second) and not alive(second_child), "the plugin and its child to end")


def test_example_plugin(tmp_path, serve):
    people = tmp_path / "people.json"
    people.write_text("{}")
    command = " ".join(shlex.quote(str(p)) for p in (sys.executable, EXAMPLE_PLUGIN, people))
    t = serve(mode="plugin", command=command)
    t.server.wait_for(r"^zelvio plugin: loaded 0 keys$")
    # The operator lists alice; the plugin reads the list again at the next login.
    alice_fp = fingerprint(tmp_path / "alice.pub")
    people.write_text(json.dumps({alice_fp: {"id": "alice", "label": "Alice A.", "max_tunnels": 1}}))

    svc = Service()
    client, out = t.forwards("alice", f"0:localhost:{svc.port}", "0:localhost:9")
    out.wait_for(re.escape(CAPACITY_LINE))
    t.server.wait_for(r"^zelvio plugin: loaded 1 keys$")
    port = int(re.search(r"Forwarding TCP connections from localhost:(\d+)", out.text()).group(1))
    t.server.wait_for(rf"^zelvio plugin: started \S+ tcp localhost:{port} for Alice A\.$")
    assert not t.admitted("bob")
    t.server.wait_for(r'msg="Standalone SSH connection rejected by plugin" .* reason="key not on the allow-list"')
    client.kill()
    t.server.wait_for(rf"^zelvio plugin: stopped \S+ tcp localhost:{port} for Alice A\. after \d+\.\ds$")
