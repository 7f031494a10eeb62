#!/usr/bin/env bash
# Builds the Debian package from the release configuration: build/sshtunnel_VERSION_amd64.deb (the binary,
# the systemd unit, /etc/sshtunnel/sshtunnel.env, the example plugin and the docs). Prints its path last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="$root/build/release"
# The package's paths (/usr/sbin, /etc/sshtunnel) follow the prefix the tree was configured with; a tree
# configured before that prefix was the rule gets it now, which rebuilds nothing.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt"; then
  cmake -DCMAKE_INSTALL_PREFIX=/usr "$build" >/dev/null
fi
"$root/scripts/build.sh" release sshtunnel

echo "package: running cpack"
staging="$root/build/package"
rm -f "$root"/build/sshtunnel_*.deb "$staging"/*.deb
if ! packed=$(cd "$build" && cpack --config CPackConfig.cmake -B "$staging" 2>&1); then
  printf '%s\n' "$packed" >&2
  echo "package: cpack failed" >&2
  exit 1
fi
debs=("$staging"/sshtunnel_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  printf '%s\n' "$packed" >&2
  echo "package: cpack made no sshtunnel_*.deb in $staging" >&2
  exit 1
fi
deb="$root/build/$(basename "${debs[0]}")"
mv "${debs[0]}" "$deb"
echo "package: $(du -h "$deb" | cut -f1), depends: $(dpkg-deb -f "$deb" Depends)"
echo "$deb"
