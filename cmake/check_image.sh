#!/usr/bin/env bash
# Checks a built firmware image and fails (never repairs) when it could not
# run as built: wrong machine or subsystem, no base relocations, thread-local
# or CRT-initializer sections, SSE/MMX registers in the code, a writable
# section in an execute-in-place image, or section alignment != file
# alignment there.
# usage: check_image.sh READOBJ OBJDUMP IMAGE ia32|x64 [xip]
set -u
readobj=$1 objdump=$2 image=$3 arch=$4 xip=${5:-}
fail() { echo "$image: $*" >&2; status=1; }
status=0
[ -f "$image" ] || { echo "$image: missing" >&2; exit 1; }
headers=$("$readobj" --file-headers --sections "$image" 2>&1) || { echo "$image: not a PE/COFF image" >&2; exit 1; }

case $arch in
  ia32) want_machine=IMAGE_FILE_MACHINE_I386 ;;
  x64) want_machine=IMAGE_FILE_MACHINE_AMD64 ;;
  *) echo "unknown arch $arch" >&2; exit 2 ;;
esac
grep -q "Machine: $want_machine " <<<"$headers" || fail "machine is not $want_machine"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ' <<<"$headers" || fail "subsystem is not EFI boot service driver"
grep -q 'IMAGE_FILE_RELOCS_STRIPPED' <<<"$headers" && fail "base relocations stripped"

# Section name, characteristics and size, one line each.
sections=$(awk '
  /^  Section \{/ { name=""; chars=""; vsize="" }
  /^    Name: / { name=$2 }
  /^    VirtualSize: / { vsize=$2 }
  /^    Characteristics \[/ { chars=$3; gsub(/[()]/, "", chars); print name, chars, vsize }
' <<<"$headers")
reloc_size=0
while read -r name chars vsize; do
  [ -n "$name" ] || continue
  case $name in
    .CRT*|.tls*) fail "section $name (initializers or thread-local data) cannot live in firmware" ;;
  esac
  [ "$name" = .reloc ] && reloc_size=$((vsize))
  if [ -n "$xip" ] && (( chars & 0x80000000 )); then
    fail "section $name is writable: an image that executes in place from flash has no writable data"
  fi
done <<<"$sections"
(( reloc_size > 0 )) || fail "no base relocations (.reloc missing or empty)"

if [ -n "$xip" ]; then
  sa=$(awk '/SectionAlignment:/ { print $2 }' <<<"$headers")
  fa=$(awk '/FileAlignment:/ { print $2 }' <<<"$headers")
  [ "$sa" = "$fa" ] || fail "section alignment $sa != file alignment $fa: cannot execute in place"
fi

sse=$("$objdump" -d --no-show-raw-insn "$image" | grep -E '%(x|y|z)mm[0-9]|%mm[0-7]|\b(x|y|z)mm[0-9]' | head -3)
[ -z "$sse" ] || fail "code uses SSE/MMX registers: $(echo $sse)"
exit $status
