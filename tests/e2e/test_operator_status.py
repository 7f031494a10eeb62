"""The operator watches what users run: traffic per tunnel and identity on the admin listener, totals in the
metrics (checked by promtool), and the status page in a real browser, whose buttons disconnect tunnels."""
import asyncio
import base64
import json
import re
import shutil
import subprocess
import time
import urllib.parse

import pytest

from test_operations import get, listening_ports
from tunnels import Service, Tunnels, exchange, run
from web import Backend, curl, forward_command, start_forward

TOKEN = "s3cret"
BEARER = {"Authorization": f"Bearer {TOKEN}"}


def operator_ports(t):
    ports = listening_ports(t.server.proc.pid)
    monitoring = next(p for p in ports if get(f"http://127.0.0.1:{p}/metrics")[0] == 200)
    admin = next(p for p in ports if get(f"http://127.0.0.1:{p}/api/tunnels")[0] == 401)
    return monitoring, admin


def api(admin, path):
    status, ctype, body = get(f"http://127.0.0.1:{admin}{path}", BEARER)
    assert (status, ctype) == (200, "application/json"), (path, status, body)
    return json.loads(body)


def all_pages(admin, view):
    """Every item of a view, following its cursors two at a time."""
    items, cursor = [], ""
    while True:
        page = api(admin, f"/api/{view}?limit=2&cursor={urllib.parse.quote(cursor, safe='')}")
        assert len(page[view]) <= 2
        items += page[view]
        cursor = page["next_cursor"]
        if not cursor:
            return items


def until(check, timeout=10):
    """Polls check() until it returns something true: counts are added just after each write completes, so
    a peer may see its bytes a moment before the count does."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def series(body, name, **labels):
    want = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()))
    for line in body.splitlines():
        if line.startswith(f"{name}{{{want}}} "):
            return float(line.split()[-1])
    raise AssertionError(f"no {name}{{{want}}} in metrics")


def test_views_count_each_kinds_traffic_and_metrics_pass_promtool(tmp_path, start_server):
    promtool = shutil.which("promtool")
    if not promtool:
        pytest.skip("promtool is not installed (scripts/deps.sh)")
    t = Tunnels(tmp_path, start_server, "-monitoring_addr", "127.0.0.1:0", "-admin_listen_addr", "127.0.0.1:0",
                env={"ZELVIO_ADMIN_TOKEN": TOKEN})
    http_port = int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
    monitoring, admin = operator_ports(t)
    echo = Service("echo")
    web = Backend()

    async def scenario():
        async with await t.connect("alice") as alice, await t.connect("bob") as bob:
            await alice.forward_remote_port("localhost", 80, "127.0.0.1", web.port)
            tcp = await alice.forward_remote_port("localhost", 0, "127.0.0.1", echo.port)
            await alice.forward_remote_port("db", 5432, "127.0.0.1", echo.port)

            tunnels = {x["protocol"]: x for x in await asyncio.to_thread(all_pages, admin, "tunnels")}
            assert sorted(tunnels) == ["http", "private-tcp", "tcp"]
            assert tunnels["private-tcp"]["endpoint"] == "db:5432"
            assert all(x["bytes_to_service"] == x["bytes_to_visitor"] == x["connections_total"] == 0
                       for x in tunnels.values())

            # 3000 bytes each way through the public port, 700 through the alias.
            got = await asyncio.to_thread(exchange, tcp.get_port(), b"t" * 3000)
            assert got == b"t" * 3000
            reader, writer = await bob.open_connection("db", 5432)
            writer.write(b"a" * 700)
            assert await reader.readexactly(700) == b"a" * 700
            host = urllib.parse.urlsplit(tunnels["http"]["endpoint"]).hostname
            status, _, answer = await asyncio.to_thread(curl, http_port, host, "/up", "--data-binary", "h" * 5000)
            assert status == 200

            def settled():
                now = {x["protocol"]: x for x in all_pages(admin, "tunnels")}
                # The visitor's connection counts as open until both of its copies have ended.
                return now if (now["tcp"]["bytes_to_visitor"] == 3000 and now["tcp"]["connections"] == 0 and
                               now["private-tcp"]["bytes_to_visitor"] == 700) else None
            now = await asyncio.to_thread(until, settled)
            assert now, all_pages(admin, "tunnels")
            assert (now["tcp"]["bytes_to_service"], now["tcp"]["connections_total"]) == (3000, 1)
            assert (now["tcp"]["connections"], now["private-tcp"]["connections"]) == (0, 1), "open ones only"
            assert now["private-tcp"]["bytes_to_service"] == 700
            # HTTP counts what went through the channel: the request and response with their headers.
            assert now["http"]["bytes_to_service"] > 5000 and now["http"]["bytes_to_visitor"] > len(answer)
            assert now["http"]["connections_total"] == 1

            identities = {x["identity"]["label"]: x for x in await asyncio.to_thread(all_pages, admin, "identities")}
            assert sorted(identities) == ["alice", "bob"]
            assert (identities["alice"]["ssh_connections"], identities["alice"]["tunnels"]) == (1, 3)
            assert (identities["bob"]["ssh_connections"], identities["bob"]["tunnels"]) == (1, 0)
            assert identities["alice"]["bytes_to_service"] == sum(x["bytes_to_service"] for x in now.values())
            writer.close()
            return now

    now = run(scenario())
    # The totals outlive the tunnels: alice has gone, her bytes stay counted.
    until(lambda: api(admin, "/api/tunnels")["tunnels"] == [])
    body = get(f"http://127.0.0.1:{monitoring}/metrics")[2]
    for protocol, tunnel in now.items():
        for direction in ("to_service", "to_visitor"):
            assert series(body, "tunnel_traffic_bytes_total", direction=direction,
                          protocol=protocol) == tunnel[f"bytes_{direction}"], (protocol, direction)
        assert series(body, "tunnel_connections_total", protocol=protocol) == tunnel["connections_total"]
    check = subprocess.run([promtool, "check", "metrics"], input=body.encode(), capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    web.close()
    echo.close()


def test_status_page_in_headless_chromium_disconnects_a_tunnel(tmp_path, start_server):
    from browser import Chromium

    # A client whose only tunnel ends has nothing left to do; a short timeout lets it go at once.
    t = Tunnels(tmp_path, start_server, "-admin_listen_addr", "127.0.0.1:0",
                env={"ZELVIO_ADMIN_TOKEN": TOKEN, "SSH_NO_ACTIVE_USE_TIMEOUT": "1s"})
    admin = next(p for p in listening_ports(t.server.proc.pid)
                 if get(f"http://127.0.0.1:{p}/api/tunnels")[0] == 401)
    web = Backend()
    echo = Service("echo")
    clients = []
    browser = None
    try:
        http_client, _, host, url = start_forward(t, "alice", f"80:localhost:{web.port}")
        clients.append(http_client)
        clients.append(forward_command(t, "alice", f"db:5432:localhost:{echo.port}"))
        # -N: bob's connection lives for its tunnel only.
        bob = subprocess.Popen([*t.ssh_args("bob", "-N", "-o", "ExitOnForwardFailure=yes", "-R",
                                            f"23456:localhost:{echo.port}"), "bob@127.0.0.1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        clients.append(bob)
        assert until(lambda: len(api(admin, "/api/tunnels")["tunnels"]) == 3), api(admin, "/api/tunnels")
        assert exchange(23456, b"x" * 1234) == b"x" * 1234
        curl(int(t.server.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1)), host, "/hello")
        tcp = next(x for x in api(admin, "/api/tunnels")["tunnels"] if x["protocol"] == "tcp")

        browser = Chromium(tmp_path, credentials=("operator", TOKEN))
        page = f"http://127.0.0.1:{admin}/"
        browser.navigate(page)
        text = browser.evaluate("document.body.innerText")
        assert "Tunnels (3)" in text, text
        for shown in (url, "db:5432", "localhost:23456", "alice", "bob"):
            assert shown in text, (shown, text)
        shot = browser.screenshot(tmp_path / "status-page.png")
        print(f"status page screenshot: {shot}")
        # The policy kept nothing from loading, and the page's own style applied.
        assert browser.evaluate("getComputedStyle(document.querySelector('th')).fontWeight") == "600"

        # A button without the token does nothing: the browser refuses to send the form.
        browser.click(f'button[name="tunnel_id"][value="{tcp["id"]}"]')
        time.sleep(0.5)
        assert browser.evaluate("location.href") == page
        assert bob.poll() is None

        browser.type_into('input[name="token"]', TOKEN)
        mark = len(browser.events)
        browser.click(f'button[name="tunnel_id"][value="{tcp["id"]}"]')
        browser.wait_event("Page.loadEventFired", mark)
        assert browser.evaluate("location.href") == page + "?notice=tunnel-disconnected", "no token in the URL"
        assert "Tunnel disconnected." in browser.evaluate("document.body.innerText")
        browser.screenshot(tmp_path / "status-page-after.png")
        bob.wait(timeout=20)
        assert until(lambda: sorted(x["protocol"] for x in api(admin, "/api/tunnels")["tunnels"]) ==
                     ["http", "private-tcp"]), api(admin, "/api/tunnels")
        assert all(c.poll() is None for c in clients[:2]), "other tunnels stay up"
        t.server.wait_for(r'msg="Disconnected tunnel from the admin page" tunnelID=' + re.escape(tcp["id"]))
    finally:
        if browser:
            browser.close()
        for c in clients:
            c.kill()
            c.wait()
        web.close()
        echo.close()
