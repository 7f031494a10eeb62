#!/usr/bin/env bash
# Configures and builds one configuration: release (optimised) or asan (AddressSanitizer + UBSan, tests).
# It first says what it builds and how long that may take; ninja then shows its progress ([n/N]) on one
# updating line on a terminal and as plain lines otherwise, and prints the whole output of a step that fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
shift || true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so another clone of the tree reuses the same cache entries.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
case "$config" in
  # Installed under /usr with its configuration in /etc, as the Debian package lays it out.
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DSSHTUNNEL_SANITIZE=OFF -DSSHTUNNEL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DSSHTUNNEL_SANITIZE=ON -DSSHTUNNEL_TESTS=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DSSHTUNNEL_SANITIZE=OFF -DSSHTUNNEL_TESTS=ON -DSSHTUNNEL_BENCH=ON) ;;
  fuzz) flags=(-DCMAKE_BUILD_TYPE=Debug -DSSHTUNNEL_FUZZ=ON -DSSHTUNNEL_TESTS=OFF
               -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "usage: build.sh release|asan|bench|fuzz [ninja targets]" >&2; exit 2 ;;
esac
build="$root/build/$config"
what="${*:-everything}"
if [[ -f "$build/.ninja_log" ]]; then
  echo "build: $config ($what) in build/$config, rebuilding what changed"
else
  echo "build: $config ($what) in build/$config; a first build takes about 10-15 minutes on 2 cores"
fi
if [[ ! -f "$build/build.ninja" ]]; then
  if ! configured=$(cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" 2>&1); then
    printf '%s\n' "$configured" >&2
    echo "build: configuring $config failed" >&2
    exit 1
  fi
fi
started=$SECONDS
ninja -C "$build" "$@"
echo "build: $config done in $((SECONDS - started)) s"
