#!/usr/bin/env bash
# The Debian packages of the build, as cpack makes them, accepted by lintian
# without an error: the main package, with its ELF files stripped, and its
# -dbgsym companion holding one .build-id debug file for each of them (the
# host tools and the driver). Prints both file lists and lintian's findings.
# Usage: package_deb.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
ddeb=$(ls "$work"/*-dbgsym_*.ddeb)
for p in "$deb" "$ddeb"; do
  echo "== $(basename "$p")"
  dpkg-deb --contents "$p" | awk '{print $1, $6, $7, $8}'
done
# Each ELF file of the main package: stripped, and its debug file (by build
# ID) in the companion with the DWARF.
mkdir "$work/main" "$work/dbg"
dpkg-deb -x "$deb" "$work/main"
dpkg-deb -x "$ddeb" "$work/dbg"
elves=0
while IFS= read -r f; do
  file -b "$f" | grep -q '^ELF' || continue
  elves=$((elves + 1))
  id=$(readelf -n "$f" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || { echo "FAIL ${f#"$work"/main}: no build ID"; exit 1; }
  ! readelf -S "$f" | grep -q '\.debug_info' || { echo "FAIL ${f#"$work"/main}: DWARF left in the main package"; exit 1; }
  debug=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || { echo "FAIL ${f#"$work"/main}: no debug file $debug"; exit 1; }
done < <(find "$work/main" -type f)
[ "$elves" -ge 4 ] || { echo "FAIL only $elves ELF files in the package"; exit 1; }
# The debug files no ELF file carries (CPACK_LF_DBGSYM_EXTRA_FILES), each
# where the list puts it, byte for byte.
extra=$(sed -n 's/^set(CPACK_LF_DBGSYM_EXTRA_FILES "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
IFS=';' read -r -a entries <<<"$extra"
for entry in "${entries[@]}"; do
  cmp -s "${entry%%=*}" "$work/dbg/${entry#*=}" || { echo "FAIL ${entry#*=} is not ${entry%%=*} in the -dbgsym package"; exit 1; }
done
echo "== $elves ELF files, each with its debug file in the -dbgsym package"
echo "== lintian"
# lintian leaves a cache file in its temporary folder: keep it in ours.
TMPDIR="$work" lintian --fail-on error --display-info "$deb" "$ddeb"
