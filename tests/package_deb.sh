#!/usr/bin/env bash
# The Debian packages of the build, as cpack makes them, accepted by lintian
# in full: the main package, with its ELF files stripped, and its -dbgsym
# companion holding one .build-id debug file for each of them (the host
# tools and the driver). Any tag lintian shows, pedantic and informational
# ones included, fails unless the main package overrides it with a reason
# (a debug package may carry nothing but debug files: the -dbgsym package
# has none to override with). Experimental tags are shown, not counted:
# lintian itself calls them unreliable. Prints both file lists and
# lintian's findings.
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
# No maintainer script: nothing in the package needs ldconfig or any other.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm' || true)
[ -z "$scripts" ] || { echo "FAIL maintainer scripts in the package: $scripts"; exit 1; }
# Every override in the package says why, on the comment line above it.
overrides=$work/main/usr/share/lintian/overrides/$(dpkg-deb -f "$deb" Package)
[ -f "$overrides" ] || { echo "FAIL no lintian overrides in the package"; exit 1; }
awk '/^#/ { why = 1; next } NF { if (!why) { print "FAIL override without a reason: " $0; bad = 1 } why = 0 }
     END { exit bad }' "$overrides" || exit 1
echo "== lintian"
# lintian leaves a cache file in its temporary folder: keep it in ours.
# An override that matches nothing is itself a tag (unused-override).
TMPDIR="$work" lintian --info --display-info --display-experimental --pedantic \
  --fail-on error,warning,info,pedantic "$deb" "$ddeb"
