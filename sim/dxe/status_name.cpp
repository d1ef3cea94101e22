// EFI status names.
#include "sim/dxe/status_name.h"

#include <cstdio>

#include "uefi/status_name.h"

namespace simdxe {

// Turns a status into text: its known name, otherwise 16 zero-padded hex digits, so 0x2a ends in
// 002a.
std::string StatusName(uint64_t status) {
  if (const char* name = EfiStatusName(status)) return name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(status));
  return buf;
}

}  // namespace simdxe
