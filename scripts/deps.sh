#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the local server need, plus any named as
# arguments (the benchmarks' extra tools); only the missing ones, quietly. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libc-ares-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssh-dev
  clang libclang-rt-14-dev libfuzzer-14-dev
  openssh-client openssh-server dropbear-bin putty-tools
  python3 python3-pytest python3-asyncssh python3-paramiko curl openssl
  nginx-light
  # a test ACME CA for the automatic-certificate tests
  pebble
  # the cluster's shared store and the balancer in front of its nodes
  etcd-server haproxy
  dpkg-dev systemd adduser
  # promtool checks the metrics exposition; a headless browser drives the admin status page
  prometheus chromium
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "deps: installing ${missing[*]} (a minute or two)" >&2
export DEBIAN_FRONTEND=noninteractive
# Quiet while it works; apt's whole output if it fails.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$out" 2>&1; then
  cat "$out" >&2
  echo "deps: installing ${missing[*]} failed" >&2
  exit 1
fi
