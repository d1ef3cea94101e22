#!/usr/bin/env bash
# The debug files beside the images, read by GDB from outside the source
# tree: each function named resolves to an address inside the shipped
# image's .text, its source line lists, a module type prints; the shipped
# images have no .debug sections.
# usage: debug_files_test.sh GDB READOBJ BIN_DIR SOURCE_DIR
set -u
gdb=$1 readobj=$2 bin=$3 source=$4
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT

# image function line-text type
while read -r image function text type; do
  out=$("$gdb" --batch -nx -ex "file $bin/$image.debug" -ex "directory $source" \
        -ex "info line $function" -ex "list $function,+0" -ex "ptype $type" 2>&1)
  addr=$(grep -oE 'starts at address 0x[0-9a-f]+' <<<"$out" | head -1 | awk '{print $4}')
  [ -n "$addr" ] || { fail "$image: no line for $function"; echo "$out"; continue; }
  read -r base rva size < <("$readobj" --file-headers --sections "$bin/$image.efi" | awk '
    /^  ImageBase: / { base=$2 }
    /^    Name: \.text / { t=1 }
    t && /^    VirtualSize: / { size=$2 }
    t && /^    VirtualAddress: / { print base, $2, size; exit }')
  (( addr >= base + rva && addr < base + rva + size )) || fail "$image: $function at $addr, outside .text"
  grep -qF "$text" <<<"$out" || { fail "$image: list $function does not show \"$text\""; echo "$out"; }
  grep -q "^type = struct" <<<"$out" || { fail "$image: ptype $type"; echo "$out"; }
  "$readobj" --sections "$bin/$image.efi" | grep -q 'Name: \.debug' && fail "$image.efi carries debug sections"
done <<'CASES'
LinkForge InitPegPorts InitPegPorts(const linkforge::AgentPolicy
LinkForge ConfigurePegPort PegMaxLinkSpeed[entry.PortNumber] linkforge::PegPortTable
ImageWarden VerifyCapsule VerifyCapsule(const EFI_SYSTEM_TABLE
CASES
exit $((failures > 0))
