"""HTTP forwards end to end: OpenSSH publishes a local web service, curl visits it through the server's edge."""
import json
import re

from tunnels import GREEN, RED, Reader, Tunnels
from web import curl, start_forward


def test_request_reaches_local_service(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    client, _, host, _ = start_forward(t, "alice", f"80:localhost:{backend.port}")
    try:
        assert re.fullmatch(r"[a-z]{5,17}\.localhost", host)
        status, head, body = curl(http_port, host, "/hello?x=1", "-H", "X-Forwarded-For: 6.6.6.6")
        assert status == 200, head
        seen = json.loads(body)
        assert seen["path"] == "/hello?x=1"
        assert "6.6.6.6" not in seen["headers"].get("x-forwarded-for", ""), "client-supplied forwarding header kept"
        assert "x-backend: yes" in head.lower()
        # A chunked upload streams through and arrives whole.
        status, _, body = curl(http_port, host, "/up", "-X", "POST", "-H", "Transfer-Encoding: chunked",
                               "--data-binary", "a" * 100000)
        assert status == 200 and json.loads(body)["body"] == "a" * 100000
        # Unknown names get 502 with an empty body.
        status, _, body = curl(http_port, "nobody.localhost")
        assert (status, body) == (502, b"")
    finally:
        client.kill()
        client.wait()
    # After the owner's forward ends its name no longer routes.
    t.server.wait_for(r'msg="HTTP forwarding ended"')
    status, _, body = curl(http_port, host)
    assert (status, body) == (502, b"")


def test_names_stable_explicit_and_reserved(tmp_path, start_server, backend):
    t = Tunnels(tmp_path, start_server)
    first, _, word, _ = start_forward(t, "alice", f"80:localhost:{backend.port}")
    first.kill()
    first.wait()
    t.server.wait_for(r'msg="HTTP forwarding ended"')
    again, _, word_again, _ = start_forward(t, "alice", f"80:localhost:{backend.port}")
    try:
        assert word_again == word, "the same address and user get the same name"
        # While it is held, the next connection of the same user gets the next word.
        other, _, other_word, _ = start_forward(t, "alice", f"80:localhost:{backend.port}")
        other.kill()
        assert other_word != word
        named, _, named_host, _ = start_forward(t, "bob", f"myname:80:localhost:{backend.port}")
        named.kill()
        assert named_host == "myname.localhost"
        reserved = t.ssh("bob", "-T", "-R", f"admin:80:localhost:{backend.port}")
        out = Reader(reserved.stdout)
        out.wait_for(re.escape(RED))
        reserved.kill()
        assert "admin" in out.text() and GREEN not in out.text()
    finally:
        again.kill()
