"""A dropped connection's names stay its owner's for a while: another identity (even one connecting from the
same address with the same SSH user name) is refused them or given another word, and the owner's next
connection gets them back. With TUNNEL_TAKEOVER the owner's new connection takes them over even while the old
one still holds them."""
import re
import socket
import subprocess

import pytest

from tunnels import GREEN, RED, Reader, Service, Tunnels, exchange
from web import Backend, curl, forward_command, start_forward


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def as_login(t, key_owner, login, request):
    """OpenSSH with key_owner's key, logging in as `login`, asking for one remote forward."""
    return subprocess.Popen([*t.ssh_args(key_owner, "-T", "-R", request), f"{login}@127.0.0.1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def forwarded(proc):
    """The first green or red line the client prints, and the reader."""
    out = Reader(proc.stdout)
    m = out.wait_for(f"({re.escape(GREEN)}|{re.escape(RED)})([^\r]*)\r\n")
    return m.group(1) == GREEN, m.group(2), out


def end(*procs):
    for p in procs:
        p.kill()
        p.wait()


def test_names_are_kept_for_their_owner_after_a_drop(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server, env={"SSH_START_BURST": "100"})
    svc = Service("echo")
    port = free_port()
    requests = {
        "word": f"80:localhost:{backend.port}",
        "label": f"shop:80:localhost:{backend.port}",
        "alias": f"db:5432:localhost:{svc.port}",
        "port": f"{port}:localhost:{svc.port}",
    }
    owners = {}
    for kind, request in requests.items():
        proc = as_login(t, "alice", "alice", request)
        ok, line, _ = forwarded(proc)
        assert ok, (kind, line)
        owners[kind] = (proc, line)
    word_line = owners["word"][1]
    end(*(p for p, _ in owners.values()))
    for _ in requests:
        t.server.wait_for(r'msg="(HTTP|TCP) forwarding ended"')
    t.server.lines.clear()

    # Bob's key, alice's user name, the same address: the word she had is not his.
    proc = as_login(t, "bob", "alice", requests["word"])
    ok, line, _ = forwarded(proc)
    assert ok and line != word_line, line
    end(proc)
    # Explicit claims of what she held are refused: the label silently, the alias with its red line, the
    # public port by the client's own "remote port forwarding failed".
    for kind in ("label", "alias", "port"):
        proc = as_login(t, "bob", "bob", requests[kind])
        out, err = Reader(proc.stdout), Reader(proc.stderr)
        err.wait_for("remote port forwarding failed")
        if kind == "alias":
            out.wait_for("already taken")
        end(proc)
        assert GREEN not in out.text(), (kind, out.text())

    # Her next connection gets every one of them back at once.
    back = []
    for kind, request in requests.items():
        proc = as_login(t, "alice", "alice", request)
        ok, line, _ = forwarded(proc)
        assert ok and line == owners[kind][1], (kind, line)
        back.append(proc)
    end(*back)


def test_names_go_to_the_next_asker_when_nothing_is_kept(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server, env={"NAME_RESERVATION_TIME": "0"})
    proc, _, host, _ = start_forward(t, "alice", f"shop:80:localhost:{backend.port}")
    end(proc)
    t.server.wait_for(r'msg="HTTP forwarding ended"')
    proc, _, again, _ = start_forward(t, "bob", f"shop:80:localhost:{backend.port}")
    end(proc)
    assert again == host


@pytest.mark.parametrize("name", ["shop:", ""], ids=["label", "word"])
def test_with_takeover_a_new_connection_of_the_same_key_gets_its_name_at_once(tmp_path, start_server, backend,
                                                                             name):
    """The old connection still holds the name (its drop not yet noticed): the same key's new connection takes
    it over, the old session is told, visitors reach the new client's service; another key is refused."""
    t = Tunnels(tmp_path, start_server, env={"TUNNEL_TAKEOVER": "1"})
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    new_backend = Backend()
    procs = []
    try:
        old, old_out, host, _ = start_forward(t, "alice", f"{name}80:localhost:{backend.port}")
        procs.append(old)
        new, _, again, _ = start_forward(t, "alice", f"{name}80:localhost:{new_backend.port}")
        procs.append(new)
        assert again == host
        old_out.wait_for(re.escape(RED) + r"Forward taken over by a new connection from 127\.0\.0\.1\r\n")
        status, head, _ = curl(http_port, host)
        assert status == 200, head
        assert (backend.connections, new_backend.connections) == (0, 1)

        bob = forward_command(t, "bob", f"{host.split('.')[0]}:80:localhost:{backend.port}")
        procs.append(bob)
        bob_out, bob_err = Reader(bob.stdout), Reader(bob.stderr)
        bob_err.wait_for("remote port forwarding failed")
        bob_out.wait_for(re.escape(RED) + re.escape(f"Subdomain {host} is already taken"))
        assert curl(http_port, host)[0] == 200 and backend.connections == 0
    finally:
        end(*procs)
        new_backend.close()


def test_with_takeover_a_public_port_moves_to_the_new_connection(tmp_path, start_server):
    t = Tunnels(tmp_path, start_server, env={"TUNNEL_TAKEOVER": "1"})
    port = free_port()
    old_svc, new_svc = Service("echo"), Service("count")
    procs = []
    try:
        old = as_login(t, "alice", "alice", f"{port}:localhost:{old_svc.port}")
        procs.append(old)
        ok, line, old_out = forwarded(old)
        assert ok, line
        assert exchange(port, b"hello") == b"hello"
        # The new listener binds only once the old one is closed: no "already taken" refusal in between.
        new = as_login(t, "alice", "alice", f"{port}:localhost:{new_svc.port}")
        procs.append(new)
        ok, again, _ = forwarded(new)
        assert ok and again == line, again
        old_out.wait_for(re.escape(RED) + r"Forward taken over by a new connection from 127\.0\.0\.1\r\n")
        assert exchange(port, b"hello") == b"got 5"
    finally:
        end(*procs)
        old_svc.close()
        new_svc.close()
