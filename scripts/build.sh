#!/usr/bin/env bash
# Configures and builds one configuration: release (optimised) or asan (AddressSanitizer + UBSan, tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
shift || true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so another clone of the tree reuses the same cache entries.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DSSHTUNNEL_SANITIZE=OFF -DSSHTUNNEL_TESTS=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DSSHTUNNEL_SANITIZE=ON -DSSHTUNNEL_TESTS=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DSSHTUNNEL_SANITIZE=OFF -DSSHTUNNEL_TESTS=ON -DSSHTUNNEL_BENCH=ON) ;;
  fuzz) flags=(-DCMAKE_BUILD_TYPE=Debug -DSSHTUNNEL_FUZZ=ON -DSSHTUNNEL_TESTS=OFF
               -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "usage: build.sh release|asan|bench|fuzz [ninja targets]" >&2; exit 2 ;;
esac
build="$root/build/$config"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" >/dev/null
fi
ninja -C "$build" "$@"
