#!/usr/bin/env bash
# The tools as a user installs them: `cmake --install` into a temporary
# prefix, moved elsewhere afterwards, then run from there with the build and
# source trees out of reach: no installed file names either tree, and where a
# mount namespace can be made both are hidden under empty file systems while
# the installed tools boot the default board and shipped boards by name, run the firmware image, repack
# the volume, verify capsules through the installed driver and write the
# Slurm jobs of a matrix. The installed documentation is whole: every
# relative link of its Markdown files (the README and what it links to)
# resolves in the installed tree, anchors included, and each manual page has
# its EXIT STATUS, EXAMPLES and FILES sections and renders without a warning;
# the pages that hold a tool's whole manual have its sections.
# Sanitizer builds keep source paths in their reports' data: NAMES_CHECK=0.
# Usage: install_boot.sh BUILD_DIR SOURCE_DIR VERSION BINDIR DATADIR LIBDIR MANDIR DOCDIR NAMES_CHECK
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") version=$3
bindir=$4 datadir=$5 libdir=$6 mandir=$7 docdir=$8 names_check=$9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/staged" --strip > "$work/install.log"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

for f in "$bindir"/linkforge-sim "$bindir"/capsule "$bindir"/fvpack "$bindir"/linkforge-slurm-matrix \
         "$mandir"/man1/linkforge-slurm-matrix.1.gz "$libdir"/imagewarden.so \
         "$datadir"/boards/default.toml "$datadir"/boards/README.md "$datadir"/LinkForge.efi \
         "$datadir"/LinkForge.map "$datadir"/ImageWarden.efi "$datadir"/firmware.fv \
         "$datadir"/LinkForge.debug "$datadir"/ImageWarden.debug \
         "$mandir"/man1/linkforge-sim.1.gz "$mandir"/man1/capsule.1.gz "$mandir"/man1/fvpack.1.gz; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# GitHub's anchors of a Markdown file's headings, one a line.
anchors() {
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}
# Each Markdown file the README reaches through relative links, once.
declare -A checked=()
check_links() {
  local md=$1 link target fragment dir
  [ -z "${checked[$md]:-}" ] || return 0
  checked[$md]=1
  dir=$(dirname "$md")
  while IFS= read -r link; do
    case $link in http://* | https://* | mailto:*) continue ;; esac
    target=${link%%#*} fragment=
    [ "$target" = "$link" ] || fragment=${link#*#}
    if [ -z "$target" ]; then target=$md; else target=$dir/$target; fi
    if [ ! -e "$target" ]; then
      fail "${md#"$prefix"/}: the link $link does not resolve in the installed tree"
    elif [ -n "$fragment" ] && ! anchors "$target" | grep -qxF "$fragment"; then
      fail "${md#"$prefix"/}: the link $link names no heading"
    elif [[ $target == *.md ]]; then
      check_links "$(realpath "$target")"
    fi
  done < <(grep -oE '\]\([^) ]+\)' "$md" | sed 's/^](//; s/)$//')
}
check_links "$(realpath "$prefix/$docdir/README.md")"
[ "${#checked[@]}" -ge 4 ] || fail "the installed README reaches only ${#checked[@]} Markdown files"
# grep reads each page to its end: a grep -q that stops at the match would
# leave zcat writing into a closed pipe, a failure under pipefail.
for page in "$prefix/$mandir"/man1/*.1.gz; do
  for section in '"EXIT STATUS"' FILES EXAMPLES; do
    zcat "$page" | grep -x "\.SH $section" >/dev/null || fail "${page##*/} has no $section section"
  done
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "${page##*/} does not render cleanly: $warnings"
done
# The pages that carry a tool's whole manual (the README only points to them):
# a page and the sections it must have beyond the three above.
while read -r page sections; do
  for section in $sections; do
    section=${section//_/ }
    [[ $section == *' '* ]] && section=\"$section\"
    zcat "$prefix/$mandir/man1/$page.1.gz" | grep -xF ".SH $section" >/dev/null || fail "$page.1 has no $section section"
  done
done <<'PAGES'
linkforge-sim BOOT BOOT_PAGE MATRIX DIFF FILE_HANDLING LIMITS
linkforge-slurm-matrix CLUSTER JOBS NAMES
PAGES
if [ "$names_check" = 1 ] && names=$(grep -rlF -e "$source" -e "$build" "$prefix"); then
  fail "installed files name the source or build tree:"; echo "$names"
fi

cp "$source/tests/capsule/end_to_end.sh" "$work/"
cd "$work"
export prefix work version bindir datadir
installed_tools() {  # runs with the trees hidden where possible
  local failures=0
  fail() { echo "FAIL $*"; failures=$((failures + 1)); }
  local sim=$prefix/$bindir/linkforge-sim data=$prefix/$datadir
  for tool in linkforge-sim capsule fvpack linkforge-slurm-matrix; do
    [ "$("$prefix/$bindir/$tool" --version)" = "$tool $version" ] || fail "$tool --version"
  done
  # No board named: the installed default board.
  "$sim" boot --trace host.trace --json host.json > /dev/null || fail "boot of the default board"
  grep -Eq '^  "status": "EFI_SUCCESS",?$' host.json || fail "the default boot's status is not EFI_SUCCESS"
  # Shipped boards by name, and as the base of a board of one's own, from a
  # folder that has neither; the lists of boards and faults.
  for name in x8-x8 x8-x8.toml; do
    "$sim" boot "$name" --json "$name.json" > /dev/null || fail "boot $name (a shipped board by name)"
  done
  cmp -s x8-x8.json x8-x8.toml.json || fail "boot x8-x8 and boot x8-x8.toml differ"
  printf 'base = "default.toml"\n[policy]\nRevision = 21\n' > mine.toml
  "$sim" boot mine.toml --json mine.json > /dev/null 2> mine.err || { cat mine.err; fail "boot of a board on base = \"default.toml\""; }
  grep -Eq '^    "Revision": 21,?$' mine.json || fail "the board on the shipped default lost its own Revision"
  "$sim" boards > boards.txt || fail "linkforge-sim boards"
  grep -q "^  x8-x8  *Two graphics cards, x8 each" boards.txt || fail "linkforge-sim boards lacks x8-x8: $(cat boards.txt)"
  grep -qF "$data/boards" boards.txt || fail "linkforge-sim boards does not name the installed folder"
  "$sim" faults | grep -q "^  no-ppi=NAME " || fail "linkforge-sim faults lacks no-ppi=NAME"
  "$sim" boot x8-x9 2> typo.err && fail "boot x8-x9 (no such board) exit 0"
  grep -qF "did you mean x8-x8?" typo.err || fail "boot x8-x9: $(cat typo.err)"
  # The installed volume on the emulated processor, its map beside it: the same trace.
  "$sim" boot --image "$data/firmware.fv" --trace image.trace > /dev/null 2> image.err || fail "boot of firmware.fv"
  cmp -s host.trace image.trace || fail "the installed image's trace differs from the host build's"
  "$prefix/$bindir/fvpack" --linkforge "$data/LinkForge.efi" --imagewarden "$data/ImageWarden.efi" -o repacked.fv \
    || fail "fvpack"
  cmp -s repacked.fv "$data/firmware.fv" || fail "the installed images repack into another volume"
  bash end_to_end.sh "$prefix/$bindir/capsule" > capsule.log || { cat capsule.log; fail "capsule end to end"; }
  # The installed Slurm tool's jobs run the installed linkforge-sim beside it.
  "$prefix/$bindir/linkforge-slurm-matrix" --dry-run --output slurm 2> slurm.err > /dev/null \
    || { cat slurm.err; fail "linkforge-slurm-matrix --dry-run"; }
  grep -qF "$sim matrix" slurm/jobs/shard.sh || fail "the installed Slurm tool's shard job does not run $sim"
  grep -qF "$sim matrix merge" slurm/jobs/merge.sh || fail "the installed Slurm tool's merge job does not run $sim"
  return $failures
}
export -f installed_tools
if unshare --mount true 2> /dev/null; then
  echo "build and source trees hidden"
  unshare --mount bash -c 'mount -t tmpfs none "$1" && { [ ! -d "$2" ] || mount -t tmpfs none "$2"; } &&
                           [ -z "$(ls -A "$2")" ] && installed_tools' _ "$build" "$source" || failures=$((failures + 1))
else
  echo "no mount namespace here: the trees stay visible"
  installed_tools || failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "installed tools ok"
exit $((failures > 0))
