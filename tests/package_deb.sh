#!/usr/bin/env bash
# The Debian package of the build, as cpack makes it, accepted by lintian
# without an error; prints its file list and lintian's findings.
# Usage: package_deb.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
echo "== $(basename "$deb")"
dpkg-deb --contents "$deb" | awk '{print $1, $6, $7, $8}'
echo "== lintian"
# lintian leaves a cache file in its temporary folder: keep it in ours.
TMPDIR="$work" lintian --fail-on error --display-info "$deb"
