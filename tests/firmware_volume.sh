#!/usr/bin/env bash
# The firmware volume as an outside parser (UEFIExtract) reads it: both files
# with their sections, no checksum complaint, and PE32 bodies byte-identical
# to the built images. A volume with one flipped header byte must draw the
# complaint, so silence means something.
# usage: firmware_volume.sh UEFIEXTRACT VOLUME LINKFORGE.efi IMAGEWARDEN.efi WORKDIR
set -u
extract=$1 volume=$(realpath "$2") lf=$(realpath "$3") iw=$(realpath "$4") work=$5
rm -rf "$work" && mkdir -p "$work" && cp "$volume" "$work/fw.fv" && cd "$work" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }

# UEFIExtract exits 0 whatever it finds: its messages and report are the result.
messages=$("$extract" fw.fv report 2>&1)
report=$(cat fw.fv.report.txt 2>/dev/null)
[ -n "$report" ] || fail "no report written"
# The only remark allowed: this volume carries no reset vector file.
other=$(grep -v 'Volume Top File is found' <<<"$messages" | grep -v '^$')
[ -z "$other" ] || fail "UEFIExtract complains: $other"
expect=(
  "Volume *\| FFSv2 .*8C8CE578-8A3D-4F1C-9935-896185C32DD3"
  "File *\| PEI module .*9E04B89A-85BE-42F4-AFA6-2D6C6E1AEB86 \| LinkForge"
  "File *\| DXE driver .*D5896E80-6D49-4BB0-9FE3-5CFA2277EC39 \| ImageWarden"
  "Section *\| PEI dependency"
  "Section *\| DXE dependency"
  "Free space"
)
for e in "${expect[@]}"; do grep -Eq "$e" <<<"$report" || fail "report lacks: $e"; done
[ "$(grep -c 'Section *| PE32 image' <<<"$report")" = 2 ] || fail "report does not show two PE32 sections"
[ "$(grep -c 'Section *| UI' <<<"$report")" = 2 ] || fail "report does not show two UI sections"

for pair in "9E04B89A-85BE-42F4-AFA6-2D6C6E1AEB86:$lf" "D5896E80-6D49-4BB0-9FE3-5CFA2277EC39:$iw"; do
  guid=${pair%%:*} image=${pair#*:}
  "$extract" fw.fv "$guid" -o "out-$guid" -m body -t 10 >/dev/null 2>&1
  cmp -s "out-$guid/body.bin" "$image" || fail "PE32 body of $guid differs from $image"
done

# A damaged copy: one flipped bit in the first file's name and one in the
# second image's body.
python3 - <<'PY' || exit 1
d = bytearray(open("fw.fv", "rb").read())
d[0x48] ^= 1
d[len(d) // 2] ^= 0x10
open("bad.fv", "wb").write(d)
PY
bad=$("$extract" bad.fv report 2>&1)
grep -q 'invalid header checksum' <<<"$bad" || fail "damaged header not reported: $bad"
grep -q 'invalid data checksum' <<<"$bad" || fail "damaged data not reported: $bad"
[ $status = 0 ] && echo "firmware volume: both files, sections, checksums and bodies as built"
exit $status
