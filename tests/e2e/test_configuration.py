"""The operator's allowlist and reserved names: start-up checks and reload by SIGHUP."""
import os
import signal
import subprocess

import pytest

from conftest import run_server


def keygen(path, comment="user@host"):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", str(path)], check=True)
    return (path.parent / (path.name + ".pub")).read_text()


BASE = ["-http_listen_addr", "127.0.0.1:0", "-ssh_listen_addr", "127.0.0.1:0", "-monitoring_addr", "",
        "-private_key_path", "", "-telemetry=false"]


@pytest.mark.parametrize("args, mode, message", [
    (["-auth-mode", "Keys"], None, "-auth-mode must be auto, keys or plugin"),
    (["-auth-mode", "keys"], None, "-authorized_keys is required in keys auth mode"),
    (["-auth-mode", "plugin"], None, "-auth-mode=plugin requires -plugin-command"),
    ([], 0o664, "authorized_keys must not be group- or world-writable (mode 0664)"),
    ([], 0o646, "authorized_keys must not be group- or world-writable (mode 0646)"),
])
def test_configuration_errors_are_fatal(tmp_path, args, mode, message):
    extra = ["-ed25519_private_key_path", str(tmp_path / "hk")]
    if mode is not None:
        keys = tmp_path / "authorized_keys"
        keys.write_text(keygen(tmp_path / "id"))
        keys.chmod(mode)
        extra += ["-authorized_keys", str(keys)]
    status, err = run_server(BASE + extra + args, tmp_path)
    assert status == 1, err
    assert message in err
    assert "HTTP serving" not in err  # configuration comes before any listener


def test_sighup_reloads_and_keeps_previous_on_failure(start_server, tmp_path):
    keys = tmp_path / "authorized_keys"
    keys.write_text(keygen(tmp_path / "id1"))
    keys.chmod(0o600)
    s = start_server("-authorized_keys", str(keys))
    s.wait_for(r'msg="Configured standalone mode" authorizedKeys=1')
    s.wait_for(r'msg="Loaded SSH host keys"')

    with open(keys, "a") as f:
        f.write(keygen(tmp_path / "id2"))
    s.proc.send_signal(signal.SIGHUP)
    s.wait_for(r'msg="Reloaded standalone configuration" authorizedKeys=2')

    keys.chmod(0o666)
    s.proc.send_signal(signal.SIGHUP)
    s.wait_for(r'level=ERROR msg="Standalone configuration reload failed; keeping previous configuration" '
               r'err="authorized_keys must not be group- or world-writable \(mode 0666\)"')
    assert s.proc.poll() is None
    assert s.stop(signal.SIGTERM) == 0
