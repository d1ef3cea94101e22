#!/usr/bin/env bash
# Links the debug file of a firmware image: the same objects linked again
# with their DWARF kept, so GDB finds functions, lines, types and locals at
# the addresses the shipped image uses. The shipped image is linked without
# DWARF and never touched here.
#
# The DWARF sections add section headers, and in an image whose sections are
# only 32-byte aligned (execute in place) that moves every section up; the
# debug link then takes a lower image base by the same amount, so each
# section lands at the address it has in the shipped image. The check after
# the link fails the build unless every section but .reloc sits at the same
# address with the same bytes (.rdata up to the debug directory, which
# records the link itself).
# usage: link_debug.sh LLD_LINK READOBJ IMAGE DEBUG_FILE LINK_ARGS...
set -u
linker=$1 readobj=$2 image=$3 debug=$4
shift 4
here=$(dirname "$0")
fail() { echo "$debug: $*" >&2; rm -f "$debug"; exit 1; }

# "NAME RVA VSIZE RAWSIZE FILEOFFSET" per section, after "base BASE debug RVA".
layout() {
  "$readobj" --file-headers --sections "$1" 2>/dev/null | awk '
    /^  ImageBase: / { print "base", $2 }
    /^    DebugRVA: / { print "debug", $2 }
    /^    Name: / { name=$2 }
    /^    VirtualSize: / { vsize=$2 }
    /^    VirtualAddress: / { rva=$2 }
    /^    RawDataSize: / { raw=$2 }
    /^    PointerToRawData: / { print name, rva, vsize, raw, $2 }'
}
field() { echo $(( $(awk -v k="$1" '$1 == k { print $2; exit }' <<<"$2") )); }

shipped=$(layout "$image") || fail "cannot read $image"
[ -n "$shipped" ] || fail "cannot read $image"
base=$(field base "$shipped")
"$here/link_image.sh" "$linker" "$@" /debug:dwarf /out:"$debug" || fail "link failed"
linked=$(layout "$debug")
shift_by=$(( $(field .text "$linked") - $(field .text "$shipped") ))
if (( shift_by != 0 )); then
  "$here/link_image.sh" "$linker" "$@" /debug:dwarf /base:$((base - shift_by)) /out:"$debug" || fail "link failed"
  linked=$(layout "$debug")
fi

debug_rva=$(field debug "$shipped")
dbase=$(field base "$linked")
while read -r name rva vsize raw offset; do
  case $name in base|debug|.reloc) continue ;; esac
  read -r _ drva _ draw doffset < <(awk -v n="$name" '$1 == n' <<<"$linked")
  [ -n "${drva:-}" ] || fail "no section $name"
  rva=$((rva)) vsize=$((vsize)) raw=$((raw)) offset=$((offset)) drva=$((drva)) draw=$((draw)) doffset=$((doffset))
  (( dbase + drva == base + rva )) || fail "section $name at $((dbase + drva)), the image has it at $((base + rva))"
  size=$(( vsize < raw ? vsize : raw ))
  if (( debug_rva >= rva && debug_rva < rva + size )); then size=$(( debug_rva - rva )); fi
  (( size <= draw )) || fail "section $name is shorter than in the image"
  cmp -s -n "$size" -i "$offset:$doffset" "$image" "$debug" || fail "section $name differs from the image's"
  unset drva
done <<<"$shipped"
exit 0
