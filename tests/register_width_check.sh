#!/usr/bin/env bash
# The register descriptors refuse an access of the wrong width at compile
# time; the correct accesses beside them compile, so a failure is the width's
# and not a broken include.
# usage: register_width_check.sh CXX SOURCE_DIR WORKDIR
set -u
cxx=$1 root=$2 work=$3
mkdir -p "$work"
status=0
# name | expect (pass/fail) | body of UINT32 f()
cases=(
  "16-bit register read at its width|pass|return PciRead16(0, 1, 0, kLinkControl);"
  "Retrain Link through Link Control's low byte|pass|return PciOr8(0, 1, 0, ByteOf<0>(kLinkControl), kLinkControlRetrainLink);"
  "width from the descriptor|pass|return PciRead(0, 1, 0, kBusNumbers) + PciRead(0, 1, 0, kSecondaryBus);"
  "16-bit register read as 32 bits|fail|return PciRead32(0, 1, 0, kLinkControl);"
  "16-bit register written as 32 bits|fail|return PciWrite32(0, 1, 0, kLinkStatus, 0xFFFF);"
  "16-bit register written as 8 bits|fail|return PciWrite8(0, 1, 0, kLinkControl, 0x20);"
  "32-bit register read as 16 bits|fail|return PciAndOr16(0, 1, 0, kBusNumbers, 0xFFFF, 0);"
  "8-bit register read as 16 bits|fail|return PciRead16(0, 1, 0, kCapabilitiesPointer);"
  "byte beyond the register|fail|return PciRead8(0, 1, 0, ByteOf<2>(kLinkControl));"
  "descriptor taken for an address|fail|return MmioRead32(kLinkStatus);"
  "window register read at its width|pass|return WindowRead(0xFED18000, kDmiLinkStatus) + WindowOr(0, ByteOf<0>(kDmiLinkControl), 0x20);"
  "window register read as 32 bits|fail|UINT32 v = 0; return WindowAndOr<UINT32>(0, kDmiLinkStatus, v, v);"
  "window register taken for a configuration register|fail|return PciRead16(0, 0, 0, kDmiLinkStatus);"
  "configuration register taken for a window register|fail|return WindowRead(0xFED18000, kLinkStatus);"
)
# The model's registers and fields (host C++): a field outside its register
# and a register peeked at another width do not compile.
model_cases=(
  "register peeked at its width|pass|RegisterFile f(0x100); return f.Peek(kLinkStatus) + kLinkStatusSpeed.Of(f.Peek(kLinkStatus));"
  "register peeked with another width|fail|RegisterFile f(0x100); return f.Peek(kLinkStatus, 4);"
  "register taken for an offset|fail|uint32_t offset = kLinkStatus; return offset;"
  "field of a register's top bit|pass|constexpr Field<uint16_t> f{15, 15}; return f.mask();"
  "field past its register's width|fail|constexpr Field<uint16_t> f{16, 16}; return f.mask();"
  "field with its high bit below its low one|fail|constexpr Field<uint8_t> f{1, 2}; return f.mask();"
  "field of another register's width|fail|return kLinkStatusSpeed.Of(RegisterFile(0x100).Peek(kLinkCapabilities));"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name expect body <<<"$c"
  src="$work/$(echo "$name" | tr -c 'A-Za-z0-9\n' '_').cpp"
  printf '#include "linkforge/core/pci_registers.h"\n#include "linkforge/dmi/dmi.h"\nnamespace linkforge {\nUINT32 f() { %s }\n}\n' "$body" > "$src"
  if "$cxx" -std=c++20 -fsyntax-only -ffreestanding -fno-exceptions -fno-rtti -I"$root" "$src" 2>"$src.log"; then got=pass; else got=fail; fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL: $name: expected $expect, got $got"
    sed 's/^/  /' "$src.log"
    status=1
  else
    echo "ok: $name ($expect)"
  fi
done
for c in "${model_cases[@]}"; do
  IFS='|' read -r name expect body <<<"$c"
  src="$work/model_$(echo "$name" | tr -c 'A-Za-z0-9\n' '_').cpp"
  printf '#include "sim/hw/register_file.h"\nnamespace sim {\nuint32_t f() { %s }\n}\n' "$body" > "$src"
  if "$cxx" -std=c++20 -fsyntax-only -I"$root" "$src" 2>"$src.log"; then got=pass; else got=fail; fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL: model: $name: expected $expect, got $got"
    sed 's/^/  /' "$src.log"
    status=1
  else
    echo "ok: model: $name ($expect)"
  fi
done
exit $status
