#!/usr/bin/env python3
"""An example sshtunnel plugin: an allow-list of SSH keys with labels and per-person tunnel limits, and a
log of tunnels that start and stop.

Start the server with it (see README.md, "Running with a plugin"; the Debian package installs this file as
/usr/share/sshtunnel/examples/plugin.py):

    sshtunnel -auth-mode plugin -plugin-command "python3 /usr/share/sshtunnel/examples/plugin.py /etc/sshtunnel/people.json"

people.json maps SHA-256 key fingerprints (as `ssh-keygen -l -f KEY.pub` prints them) to a person:

    {
      "SHA256:7Jx9...": {"id": "alice", "label": "Alice (laptop)", "max_tunnels": 3},
      "SHA256:Qm2c...": {"id": "alice", "label": "Alice (desktop)"},
      "SHA256:bV0p...": {"id": "ci", "max_tunnels": 10}
    }

"id" names the person (several keys may share one; their tunnels then count together against the limit),
"label" is what the server shows for them, and "max_tunnels" caps their live tunnels (0 or absent: no cap).
An edit of the file applies to the next login; a file that does not load leaves the previous list in force.

The protocol: the server and the plugin exchange JSON-RPC 2.0 messages, one JSON object per line, over the
plugin's standard input and output. Anything the plugin writes to standard error appears in the server's
log, each line prefixed "zelvio plugin: ". Standard output is reserved for protocol messages: a stray print()
there ends the plugin. Only the Python standard library is used.
"""
import json
import os
import sys

# How long the server waits for an answer to a login check, in milliseconds (100 to 5000), and what it does
# when no usable answer comes in time. "deny" is the only safe choice for a plugin that owns logins.
AUTH_TIMEOUT_MS = 2000


def log(text):
    # One write per line: the server marks the start of every piece it reads as a new line.
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def send(message):
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", **message}, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class AllowList:
    """The people file, read again whenever it changes."""

    def __init__(self, path):
        self.path = path
        self.version = None
        self.people = {}
        self.refresh()

    def refresh(self):
        try:
            st = os.stat(self.path)
            version = (st.st_mtime_ns, st.st_size)
            if version == self.version:
                return
            with open(self.path) as f:
                people = json.load(f)
            for fingerprint, person in people.items():
                if not isinstance(person.get("id"), str) or person["id"] != person["id"].strip() or not person["id"]:
                    raise ValueError(f"{fingerprint}: every key needs an \"id\" without surrounding spaces")
        except (OSError, ValueError, AttributeError) as e:
            log(f"keeping the previous allow-list: {self.path}: {e}")
            return
        self.version, self.people = version, people
        log(f"loaded {len(people)} keys")


def manifest():
    """The answer to the server's "plugin.initialize": who we are and which events we want."""
    return {
        "protocol_version": 1,
        "name": "allow-list example",
        "version": "1.0",
        # Logins are ours: with the server's -auth-mode auto or plugin, its authorized_keys file is not read.
        "auth_mode": "plugin",
        "subscriptions": [
            # Checks wait for our decision; notifications only tell us what happened.
            {"event": "auth.check", "timeout_ms": AUTH_TIMEOUT_MS, "on_error": "deny"},
            {"event": "tunnel.started"},
            {"event": "tunnel.stopped"},
        ],
    }


def check_login(allow_list, params):
    """The decision on one SSH login: allow a listed key under its person's id, label and limit."""
    allow_list.refresh()
    key = params["identity"]["fingerprint"]
    person = allow_list.people.get(key)
    if person is None:
        log(f"refused {key} from {params['remote_ip']} (user {params['ssh_user']!r}): not on the allow-list")
        return {"allow": False, "reason": "key not on the allow-list"}
    return {
        "allow": True,
        # The server names the identity "plugin:" + this id; it must not have surrounding spaces or control
        # characters and is at most 200 bytes.
        "identity_id": person["id"],
        "label": person.get("label", person["id"]),
        "max_tunnels": person.get("max_tunnels", 0),
    }


def describe(tunnel):
    return f"{tunnel['id']} {tunnel['protocol']} {tunnel['endpoint']} for {tunnel['identity']['label']}"


def main():
    if len(sys.argv) != 2:
        log("usage: plugin.py PEOPLE.json")
        return 2
    allow_list = AllowList(sys.argv[1])
    for line in sys.stdin:
        if not line.strip():
            continue
        message = json.loads(line)
        method, params, has_id = message.get("method"), message.get("params"), "id" in message
        if not method:
            continue  # a reply to a request of ours; this plugin sends none
        if method == "plugin.initialize":
            result = manifest()
        elif method == "plugin.auth.check":
            result = check_login(allow_list, params)
        elif method == "plugin.tunnel.started":
            log(f"started {describe(params['tunnel'])}")
            continue  # notifications carry no id and get no answer
        elif method == "plugin.tunnel.stopped":
            log(f"stopped {describe(params['tunnel'])} after {params.get('duration_ms', 0) / 1000:.1f}s")
            continue
        else:
            if has_id:
                send({"id": message["id"], "error": {"code": -32601, "message": "method not found"}})
            continue
        if has_id:
            send({"id": message["id"], "result": result})
    return 0  # the server closed our standard input: it is stopping or has replaced us


if __name__ == "__main__":
    sys.exit(main())
