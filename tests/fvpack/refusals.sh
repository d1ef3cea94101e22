#!/usr/bin/env bash
# What fvpack refuses to pack, each with exit 2, one line naming the problem,
# the inputs unchanged and no volume written: inputs that are not the images
# their options name (a two-byte "MZ", the two swapped, one image twice, a
# wrong machine or subsystem, a PE32+ LinkForge) and an output that is one of
# the inputs by any path to it (same name, "./", a symbolic or a hard link).
# usage: refusals.sh FVPACK LINKFORGE.efi IMAGEWARDEN.efi
set -uo pipefail
fvpack=$(realpath "$1") lf=$(realpath "$2") iw=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cp "$lf" lf.efi && cp "$iw" iw.efi && cp "$lf" lf_copy.efi
printf MZ > mz.efi
ln -s lf.efi lf_link.efi
ln lf.efi lf_hard.efi
python3 - <<'PY'
import struct
def patch(src, dst, at, fmt, value):
    d = bytearray(open(src, "rb").read())
    pe = struct.unpack_from("<I", d, 0x3C)[0]
    struct.pack_into(fmt, d, pe + at, value)
    open(dst, "wb").write(d)
patch("iw.efi", "iw_application.efi", 24 + 68, "<H", 10)   # subsystem: EFI application
patch("lf.efi", "lf_runtime.efi", 24 + 68, "<H", 12)       # subsystem: runtime driver
patch("lf.efi", "lf_x64_machine.efi", 4, "<H", 0x8664)     # PE32 headers, x64 machine
patch("iw.efi", "iw_ia32_machine.efi", 4, "<H", 0x014C)    # PE32+ headers, IA-32 machine
PY

# name | --linkforge | --imagewarden | -o | what stderr says
rows=(
  "two-byte file|mz.efi|iw.efi|out.fv|mz.efi: --linkforge needs an IA-32 PE32 image (EFI boot-service driver); this file has 2 bytes"
  "two-byte driver|lf.efi|mz.efi|out.fv|mz.efi: --imagewarden needs an x64 PE32+ image"
  "swapped|iw.efi|lf.efi|out.fv|iw.efi: --linkforge needs an IA-32 PE32 image (EFI boot-service driver); this is a PE32+ image for machine 0x8664 (x64), subsystem 11, the --imagewarden image: are the two swapped?"
  "one file twice|lf.efi|lf.efi|out.fv|--linkforge and --imagewarden name one file"
  "one file through a link|lf.efi|lf_link.efi|out.fv|--linkforge and --imagewarden name one file"
  "one image in two files|lf.efi|lf_copy.efi|out.fv|hold the same bytes: one image given twice"
  "driver of the wrong subsystem|lf.efi|iw_application.efi|out.fv|its subsystem is 10, not 11"
  "PEIM of the wrong subsystem|lf_runtime.efi|iw.efi|out.fv|its subsystem is 12, not 11"
  "PE32 for x64|lf_x64_machine.efi|iw.efi|out.fv|this is a PE32 image for machine 0x8664 (x64)"
  "PE32+ for IA-32|lf.efi|iw_ia32_machine.efi|out.fv|this is a PE32+ image for machine 0x014C (IA-32)"
  "output is the PEIM|lf.efi|iw.efi|lf.efi|lf.efi: the output is also the --linkforge input"
  "output is the driver by ./|lf.efi|iw.efi|./iw.efi|./iw.efi: the output is also the --imagewarden input"
  "output is a link to the PEIM|lf.efi|iw.efi|lf_link.efi|lf_link.efi: the output is also the --linkforge input"
  "output is a hard link to the PEIM|lf.efi|iw.efi|lf_hard.efi|lf_hard.efi: the output is also the --linkforge input"
)
sums() { sha256sum lf.efi iw.efi lf_copy.efi mz.efi; }
for row in "${rows[@]}"; do
  IFS='|' read -r name a b out want <<<"$row"
  before=$(sums)
  "$fvpack" --linkforge "$a" --imagewarden "$b" -o "$out" > out.txt 2> err.txt
  rc=$?
  [ "$rc" = 2 ] || fail "$name: exit $rc, want 2"
  [ "$(wc -l < err.txt)" = 1 ] || fail "$name: not one line: $(cat err.txt)"
  grep -qF -- "$want" err.txt || fail "$name: stderr lacks '$want': $(cat err.txt)"
  [ "$(sums)" = "$before" ] || fail "$name: an input changed"
  [ ! -e out.fv ] || fail "$name: a volume was written"
  [ -L lf_link.efi ] || fail "$name: the link was replaced"
  [ "$rc" = 2 ] && echo "ok   $name"
done
# The real pair packs.
"$fvpack" --linkforge lf.efi --imagewarden iw.efi -o out.fv || fail "the real images do not pack"
[ "$failures" -eq 0 ] && echo "fvpack refuses all ${#rows[@]} cases" || { echo "$failures failures"; exit 1; }
