"""The Debian package: what it holds and declares, installed on this machine, the installed server run the way
its unit runs it, then removed and purged. Needs root; the tests install and purge the package, so they do not
run where sshtunnel is already installed."""
import grp
import json
import os
import pathlib
import pwd
import re
import signal
import socket
import stat
import subprocess
import sys
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from tunnels import Reader, keygen  # noqa: E402
from web import Backend, curl, start_forward  # noqa: E402

UNIT = "/usr/lib/systemd/system/sshtunnel.service"
ENV_FILE = "/etc/sshtunnel/sshtunnel.env"
STATE = pathlib.Path("/var/lib/sshtunnel")
ALLOWLIST = pathlib.Path("/etc/sshtunnel/authorized_keys")

# Every file the package holds, with its mode; anything else in it is a mistake in the install rules.
FILES = {
    "/usr/sbin/sshtunnel": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    ENV_FILE: "-rw-r-----",
    "/usr/share/sshtunnel/examples/plugin.py": "-rwxr-xr-x",
    "/usr/share/doc/sshtunnel/README.md": "-rw-r--r--",
    "/usr/share/doc/sshtunnel/deploy.md": "-rw-r--r--",
    "/usr/share/doc/sshtunnel/architecture.md": "-rw-r--r--",
    "/usr/share/doc/sshtunnel/cluster.md": "-rw-r--r--",
}

# Where the maintainer scripts may leave files, and the account files' backups that adduser writes.
SCANNED = ("/etc", "/var/lib")
UNTRACKED = ("/var/lib/dpkg", "/var/lib/apt")
ACCOUNT_BACKUPS = re.compile(r"/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?")


def run(*args, ok=True, **kw):
    out = subprocess.run(args, capture_output=True, text=True, **kw)
    if ok:
        assert out.returncode == 0, f"{' '.join(args)} exited {out.returncode}:\n{out.stdout}{out.stderr}"
    return out


def installed_status():
    """dpkg's status of the package; empty when dpkg holds nothing of it."""
    status = run("dpkg-query", "-W", "-f=${Status}", "sshtunnel", ok=False).stdout
    return "" if status.endswith("not-installed") else status


def paths_under(tops):
    found = set()
    for top in tops:
        for parent, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.join(parent, d) not in UNTRACKED and d != "__pycache__"]
            found.update(os.path.join(parent, n) for n in dirs + files)
    return found


def new_paths(before):
    return sorted(p for p in paths_under(SCANNED) - before if not ACCOUNT_BACKUPS.fullmatch(p))


def environment_file(path):
    """The variables a systemd EnvironmentFile= sets: KEY=VALUE lines, '#' or ';' comments, quoted values."""
    env = {}
    for raw in pathlib.Path(path).read_text().splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        key, sep, value = line.partition("=")
        assert sep, f"not KEY=VALUE in {path}: {raw!r}"
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def deb():
    path = os.environ.get("SSHTUNNEL_DEB")
    if not path:
        out = run(str(ROOT / "scripts" / "package.sh"))
        path = out.stdout.strip().splitlines()[-1]
    return pathlib.Path(path)


@pytest.fixture(scope="module")
def contents(deb):
    """Path -> mode text of every file (not directory) in the package."""
    listing = {}
    for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        mode, owner, _, _, _, name = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            listing[name.removeprefix(".")] = mode
    return listing


@pytest.fixture(scope="module")
def installed(deb):
    if os.geteuid() != 0:
        pytest.skip("installing the package needs root")
    if installed_status():
        pytest.skip("sshtunnel is installed here (status: %s); the package tests would purge it" % installed_status())
    before = paths_under(SCANNED)
    run("dpkg", "-i", str(deb))
    yield before
    if installed_status():
        run("dpkg", "--purge", "sshtunnel", ok=False)


def test_contents_and_declared_dependencies(deb, contents, tmp_path):
    assert contents == FILES
    fields = run("dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends").stdout
    assert re.search(r"^Package: sshtunnel$", fields, re.M), fields
    assert re.search(r"^Architecture: amd64$", fields, re.M), fields
    assert deb.name == "sshtunnel_%s_amd64.deb" % re.search(r"^Version: (\S+)$", fields, re.M).group(1)
    depends = {re.split(r"[\s(:]", d.strip())[0] for d in re.search(r"^Depends: (.*)$", fields, re.M).group(1).split(",")}

    # Every shared library the program loads comes from a package it declares.
    run("dpkg-deb", "-x", str(deb), str(tmp_path / "root"))
    needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", str(tmp_path / "root/usr/sbin/sshtunnel")).stdout)
    assert "libssl.so.3" in needed and "libcares.so.2" in needed, needed
    cache = run("ldconfig", "-p").stdout
    for lib in needed:
        where = re.search(r"^\s+%s \(libc6,x86-64[^)]*\) => (\S+)$" % re.escape(lib), cache, re.M)
        assert where, f"{lib} is not in the loader's cache"
        owner = run("dpkg", "-S", os.path.realpath(where.group(1)), ok=False)
        if owner.returncode != 0:  # merged /usr: dpkg may know the file by its /lib name
            owner = run("dpkg", "-S", os.path.realpath(where.group(1)).removeprefix("/usr"))
        package = owner.stdout.split(":")[0]
        assert package in depends, f"{lib} comes from {package}, which Depends ({sorted(depends)}) lacks"
    assert "adduser" in depends  # the maintainer scripts make the account with it

    control = tmp_path / "control"
    run("dpkg-deb", "-e", str(deb), str(control))
    assert (control / "conffiles").read_text().split() == [ENV_FILE]
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script
        run("sh", "-n", str(control / script))


def test_unit_verifies_and_its_exposure(installed, capsys):
    verify = run("systemd-analyze", "verify", UNIT, ok=False)
    assert verify.returncode == 0 and "sshtunnel" not in verify.stderr, verify.stderr
    review = run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT)
    score = re.search(r"Overall exposure level for sshtunnel\.service: (.*)", review.stdout)
    assert score, review.stdout
    with capsys.disabled():
        print(f"\nsystemd-analyze security: exposure {score.group(1)}")


def test_installed_server_serves_with_the_packaged_settings(installed, tmp_path):
    account = pwd.getpwnam("sshtunnel")
    assert account.pw_uid < 1000 and account.pw_shell.endswith("nologin")
    group = grp.getgrnam("sshtunnel").gr_gid
    st = STATE.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (account.pw_uid, group, 0o750)
    st = ALLOWLIST.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_size) == (0, group, 0o640, 0)

    # As an operator would: a key on the allowlist, then the service's own account, working directory and
    # environment file, with the listeners moved to free loopback ports.
    key = keygen(tmp_path / "operator")
    ALLOWLIST.write_text((tmp_path / "operator.pub").read_text())
    monitoring = free_port()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", **environment_file(ENV_FILE),
           "SSH_LISTEN_ADDR": "127.0.0.1:0", "HTTP_LISTEN_ADDR": "127.0.0.1:0",
           "MONITORING_ADDR": f"127.0.0.1:{monitoring}", "TELEMETRY": "false"}
    server = subprocess.Popen(
        ["setpriv", "--reuid=sshtunnel", "--regid=sshtunnel", "--init-groups", "/usr/sbin/sshtunnel"],
        cwd=STATE, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    backend = Backend()
    client = None
    try:
        log = Reader(server.stderr)
        ssh_port = int(log.wait_for(r"SSH serving 127\.0\.0\.1:(\d+)").group(1))
        http_port = int(log.wait_for(r"HTTP serving 127\.0\.0\.1:(\d+)").group(1))
        log.wait_for(r'msg="Generated Ed25519 SSH host key" path=ssh_host_ed25519_key')
        st = (STATE / "ssh_host_ed25519_key").stat()
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (account.pw_uid, 0o600)

        class Session:  # what start_forward needs of the e2e helpers' Tunnels
            def ssh_args(self, user, *args):
                return ["ssh", "-p", str(ssh_port), "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                        "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={tmp_path / 'known_hosts'}", *args]

        client, _, host, url = start_forward(Session(), "operator", f"80:localhost:{backend.port}")
        assert re.fullmatch(r"http://[a-z]+\.localhost:0", url), url
        status, head, body = curl(http_port, host, "/through-the-package")
        assert status == 200 and json.loads(body)["path"] == "/through-the-package", head
        with urllib.request.urlopen(f"http://127.0.0.1:{monitoring}/metrics", timeout=10) as r:
            assert re.search(r"^active_http_tunnels 1$", r.read().decode(), re.M)

        # systemctl reload sends SIGHUP; systemctl stop, SIGTERM.
        server.send_signal(signal.SIGHUP)
        log.wait_for(r'msg="Reloaded standalone configuration" authorizedKeys=1')
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=20) == 0
    finally:
        if client:
            client.kill()
            client.wait()
        backend.close()
        if server.poll() is None:
            server.kill()
            server.wait()


def test_upgrade_keeps_keys_then_remove_leaves_configuration_and_state_then_purge_clears(deb, installed, contents):
    before = installed
    kept = {p: p.read_bytes() for p in (STATE / "ssh_host_ed25519_key", ALLOWLIST)}
    run("dpkg", "-i", str(deb))  # an upgrade, as far as the maintainer scripts can tell
    assert {p: p.read_bytes() for p in kept} == kept

    run("dpkg", "-r", "sshtunnel")
    assert installed_status() == "deinstall ok config-files"
    left = sorted(p for p in contents if os.path.lexists(p))
    assert left == [ENV_FILE], "removal leaves package files behind"
    # Configuration stays until purge, as with any Debian package; the state (host keys) stays too.
    assert new_paths(before) == sorted(["/etc/sshtunnel", ENV_FILE, str(ALLOWLIST), str(STATE),
                                        str(STATE / "ssh_host_ed25519_key")])

    run("dpkg", "--purge", "sshtunnel")
    assert installed_status() == ""
    assert new_paths(before) == []
    for lookup in (pwd.getpwnam, grp.getgrnam):
        with pytest.raises(KeyError):
            lookup("sshtunnel")
