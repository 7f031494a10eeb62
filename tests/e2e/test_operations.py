"""Operator endpoints: metrics on the monitoring listener, and the admin API behind its token."""
import json
import urllib.error
import urllib.request


def get(url, headers=None, data=None, method=None):
    req = urllib.request.Request(url, headers=headers or {}, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()
    except (OSError, ConnectionError) as e:  # not an HTTP listener (the SSH port)
        return None, None, str(e)


def test_metrics_and_admin(start_server):
    s = start_server("-monitoring_addr", "127.0.0.1:0", "-admin_listen_addr", "127.0.0.1:0",
                     env={"ZELVIO_ADMIN_TOKEN": "s3cret"})
    s.wait_for(r'msg="Loaded SSH host keys"')
    # The listeners announce the configured addresses; find the bound ports from /proc.
    ports = listening_ports(s.proc.pid)
    metrics = None
    admin = None
    seen = []
    for port in ports:
        status, _, body = get(f"http://127.0.0.1:{port}/metrics")
        seen.append((port, status, body[:80]))
        if status == 200 and "ssh_connections_open" in body:
            metrics = (port, body)
        elif status == 404:  # the admin router knows one path only
            if get(f"http://127.0.0.1:{port}/admin/tunnels/disconnect-user", method="POST", data=b"{}")[0] == 401:
                admin = port
    assert metrics, seen
    assert "# TYPE ssh_connections_open gauge" in metrics[1]
    assert "process_resident_memory_bytes" in metrics[1]
    assert admin, ports
    status, ctype, body = get(f"http://127.0.0.1:{admin}/admin/tunnels/disconnect-user", method="POST",
                              headers={"Authorization": "Bearer wrong"}, data=b"{}")
    assert status == 401
    status, ctype, body = get(f"http://127.0.0.1:{admin}/admin/tunnels/disconnect-user", method="POST",
                              headers={"Authorization": "Bearer s3cret"}, data=b"{}")
    assert status == 400 and body.strip() == "user_id required", (status, body)
    assert s.stop() == 0


def listening_ports(pid):
    """TCP ports the process listens on (from its socket inodes)."""
    import os
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:
                    ports.append(int(parts[1].split(":")[1], 16))
    return ports
