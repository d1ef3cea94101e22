#!/usr/bin/env bash
# fvpack's reading of a volume against UEFIExtract's (Debian uefitool-cli),
# on every volume the tests build: the build's firmware.fv and volumes fvpack
# packs here from the built images, some padded by an odd number of bytes so
# that a file ends off the 8-byte grid and the next file's pad and the free
# space's start are tested. Volume, files (offset, size, type, GUID, name),
# sections (offset, size, type) and free space must agree, and extract must
# give back each PE32 image byte for byte.
# usage: uefiextract_agrees.sh FVPACK UEFIEXTRACT FIRMWARE.fv LINKFORGE.efi IMAGEWARDEN.efi
set -uo pipefail
fvpack=$(realpath "$1") extract=$2 volume=$(realpath "$3") lf=$(realpath "$4") iw=$(realpath "$5")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cp "$volume" firmware.fv
volumes=(firmware.fv)
for pad in "1 0" "3 5" "7 2"; do
  set -- $pad
  cp "$lf" "lf$1.efi" && head -c "$1" /dev/zero >> "lf$1.efi"
  cp "$iw" "iw$2.efi" && head -c "$2" /dev/zero >> "iw$2.efi"
  "$fvpack" --linkforge "lf$1.efi" --imagewarden "iw$2.efi" -o "padded-$1-$2.fv" || fail "pack padded-$1-$2"
  volumes+=("padded-$1-$2.fv")
done

for v in "${volumes[@]}"; do
  "$extract" "$v" report > /dev/null 2>&1
  "$fvpack" list "$v" > "$v.list" || fail "$v: fvpack list"
  "$fvpack" inspect "$v" --json > "$v.json" || fail "$v: fvpack inspect --json"
  python3 - "$v.report.txt" "$v.list" "$v.json" <<'PY' || fail "$v: fvpack and UEFIExtract disagree"
import json, sys
report, listing, inspected = sys.argv[1:]
rows = []
for line in open(report).read().splitlines()[1:]:
    cells = [c.strip() for c in line.split("|")]
    rows.append(cells)
# UEFIExtract: Type | Subtype | Base | Size | CRC32 | Name [| UI name]
theirs_list, theirs_sections = [], []
for cells in rows:
    kind, subtype, base, size = cells[0], cells[1], int(cells[2], 16), int(cells[3], 16)
    name = cells[5].lstrip("- ")
    if kind == "Volume":
        theirs_list.append((base, size, "Volume"))
    elif kind == "File":
        theirs_list.append((base, size, subtype, name, cells[6] if len(cells) > 6 else ""))
    elif kind == "Free space":
        theirs_list.append((base, size, "Free space"))
    elif kind == "Section":
        theirs_sections.append((base, size, subtype))
ours_list = []
for line in open(listing).read().splitlines():
    words = line.split(" ")
    base, size, rest = int(words[0], 16), int(words[1], 16), words[2:]
    if rest[0] == "Volume":
        ours_list.append((base, size, "Volume"))
    elif rest[:2] == ["Free", "space"]:
        ours_list.append((base, size, "Free space"))
    else:
        # TYPE (two words here: "PEI module", "DXE driver"), GUID, NAME
        ours_list.append((base, size, " ".join(rest[:2]), rest[2], " ".join(rest[3:])))
j = json.load(open(inspected))
ours_sections = [(s["at"], s["length"], s["type_name"]) for f in j["files"] for s in f["sections"]]
ok = True
for what, ours, theirs in (("list", ours_list, theirs_list), ("sections", ours_sections, theirs_sections)):
    if ours != theirs:
        ok = False
        print(what + ": fvpack", ours, "\nUEFIExtract", theirs)
assert len(ours_list) >= 4 and len(ours_sections) == 6, (ours_list, ours_sections)
sys.exit(0 if ok else 1)
PY
done

# extract gives back each image exactly; by UI name and by GUID.
for pair in "LinkForge:$lf" "D5896E80-6D49-4BB0-9FE3-5CFA2277EC39:$iw"; do
  name=${pair%%:*} image=${pair#*:}
  "$fvpack" extract firmware.fv --file "$name" -o out.efi || fail "extract $name"
  cmp -s out.efi "$image" || fail "extract $name: not the image byte for byte"
done
"$fvpack" extract padded-3-5.fv --file ImageWarden -o out.efi && cmp -s out.efi iw5.efi || fail "extract from padded-3-5"
# --whole: the FFS file as it lies in the volume.
"$fvpack" extract firmware.fv --file LinkForge --whole -o whole.ffs || fail "extract --whole"
python3 - firmware.fv.json whole.ffs firmware.fv <<'PY' || fail "extract --whole: not the file's bytes"
import json, sys
j = json.load(open(sys.argv[1])); f = j["files"][0]
v = open(sys.argv[3], "rb").read()
assert open(sys.argv[2], "rb").read() == v[f["at"]:f["at"] + f["length"]]
PY
# What extract refuses: exit 2, one line, nothing written.
for args in "--file Nothing -o none.efi" "--file LinkForge -o firmware.fv" "--file 9E04B89A-85BE-42F4-AFA6-2D6C6E1AEB8 -o none.efi"; do
  cp firmware.fv before.fv
  # shellcheck disable=SC2086
  "$fvpack" extract firmware.fv $args 2> err.txt
  rc=$?
  [ "$rc" = 2 ] && [ "$(wc -l < err.txt)" = 1 ] || fail "extract $args: exit $rc, $(cat err.txt)"
  cmp -s before.fv firmware.fv && [ ! -e none.efi ] || fail "extract $args wrote something"
done
# A file that is not a volume: exit 2 for each reading.
head -c 4096 /dev/urandom > junk.fv
for cmd in list inspect; do
  "$fvpack" "$cmd" junk.fv > /dev/null 2> err.txt
  [ $? = 2 ] && grep -q "junk.fv: not a firmware volume" err.txt || fail "$cmd junk.fv: $(cat err.txt)"
done
[ "$failures" -eq 0 ] && echo "fvpack and UEFIExtract agree on ${#volumes[@]} volumes" || { echo "$failures failures"; exit 1; }
