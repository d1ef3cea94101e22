#!/usr/bin/env bash
# The image check against small images that each carry one fault it must
# catch, and one clean image it must pass.
# usage: image_check.sh CLANG LLD_LINK READOBJ OBJDUMP WORKDIR
set -u
clang=$1 lld=$2 readobj=$3 objdump=$4 work=$5
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
status=0
# name | expect (pass/fail) | arch | source | extra compile flags | link flags | check flags
cases=(
  "clean IA-32 XIP image|pass|ia32|int f(int x) { return names[x][0]; }||/subsystem:efi_boot_service_driver|xip"
  "clean x64 image|pass|x64|int counter; int f(int x) { return names[x][0] + ++counter; }||/subsystem:efi_boot_service_driver|"
  "writable static in XIP image|fail|ia32|int counter = 1; int f(int x) { return names[x][0] + ++counter; }||/subsystem:efi_boot_service_driver|xip"
  "relocations stripped|fail|ia32|int f(int x) { return names[x][0]; }||/subsystem:efi_boot_service_driver /fixed|xip"
  "wrong subsystem|fail|x64|int f(int x) { return names[x][0]; }||/subsystem:efi_application|"
  "thread-local section|fail|x64|extern \"C\" { int _tls_index; } thread_local int t; int f(int x) { return names[x][0] + ++t; }||/subsystem:efi_boot_service_driver|"
  "SSE registers|fail|x64|extern \"C\" { int _fltused; } int f(int x) { return (int)(names[x][0] * 3.5); }|sse|/subsystem:efi_boot_service_driver|"
  "alignment not XIP|fail|ia32|int f(int x) { return names[x][0]; }||/subsystem:efi_boot_service_driver /align:4096|xip"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name expect arch src cflags lflags xip <<<"$c"
  if [ "$arch" = ia32 ]; then triple=i686-unknown-windows-msvc machine=x86; else triple=x86_64-unknown-windows-msvc machine=x64; fi
  base="$work/$(echo "$name" | tr ' ' '_')"
  # A table of pointers gives every image base relocations.
  printf 'static const char* const names[] = {"a", "b"};\n%s\nextern "C" int entry() { return f(0); }\n' "$src" > "$base.cpp"
  regs=-mgeneral-regs-only
  [ "$cflags" = sse ] && regs=-msse2
  # shellcheck disable=SC2086
  "$clang" --target=$triple -ffreestanding -fno-exceptions $regs -O1 -c "$base.cpp" -o "$base.obj" || { echo "$name: compile failed"; status=1; continue; }
  align="/align:32 /filealign:32"
  [[ "$lflags" == *"/align:"* ]] && align="/filealign:32"
  # shellcheck disable=SC2086
  "$root/cmake/link_image.sh" "$lld" /nologo /entry:entry /nodefaultlib /machine:$machine $align $lflags /out:"$base.efi" "$base.obj" 2>/dev/null \
    || "$lld" /nologo /entry:entry /nodefaultlib /machine:$machine $lflags /out:"$base.efi" "$base.obj" >/dev/null 2>&1 \
    || { echo "$name: link failed"; status=1; continue; }
  if "$root/cmake/check_image.sh" "$readobj" "$objdump" "$base.efi" "$arch" $xip > "$base.log" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expect" ]; then
    echo "$name: expected the check to $expect, it did $got"; cat "$base.log"; status=1
  else
    echo "ok: $name ($got: $(head -1 "$base.log"))"
  fi
done
exit $status
