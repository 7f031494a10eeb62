#!/usr/bin/env bash
# Builds the server and runs it on loopback with a local state folder (.state/): a generated host key and
# an authorized_keys made from your own public keys. Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release sshtunnel

state="$root/.state"
mkdir -p "$state"
chmod 700 "$state"

# The invoking user's keys, also under sudo.
user_home=$HOME
if [[ -n "${SUDO_USER:-}" && "${SUDO_USER}" != root ]]; then
  user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
fi

keys="$state/authorized_keys"
: >"$keys"
shopt -s nullglob
for pub in "$user_home"/.ssh/*.pub; do
  cat "$pub" >>"$keys"
done
if [[ ! -s "$keys" ]]; then
  if [[ ! -f "$state/client_ed25519" ]]; then
    ssh-keygen -q -t ed25519 -N "" -C "sshtunnel local client" -f "$state/client_ed25519"
  fi
  cat "$state/client_ed25519.pub" >>"$keys"
  client_key_note="No public key was found in $user_home/.ssh; a client key was made for you:
  $state/client_ed25519   (add: -i $state/client_ed25519)"
fi
chmod 600 "$keys"

cat <<MSG
sshtunnel is starting on loopback.
  SSH:        127.0.0.1:2222        HTTP: 127.0.0.1:8080        monitoring: localhost:6060
  Publish a local web service on port 3000:
    ssh -p 2222 -R 80:localhost:3000 localhost
  Then open the URL it prints, shaped like http://NAME.localhost:8080
  ${client_key_note:-Allowed keys: $keys (from $user_home/.ssh/*.pub)}
  Stop the server with Ctrl-C.
MSG

cd "$state"
exec "$root/build/release/sshtunnel" \
  -ssh_listen_addr 127.0.0.1:2222 \
  -http_listen_addr 127.0.0.1:8080 \
  -monitoring_addr localhost:6060 \
  -private_key_path "" \
  -ed25519_private_key_path "$state/ssh_host_ed25519_key" \
  -authorized_keys "$keys" \
  -auth-mode keys \
  -ssh_domain localhost \
  -user_content_domain localhost \
  -telemetry=false
