// EFI status values by their UEFI names, for reports and test messages.
#pragma once

#include <cstdint>
#include <string>

namespace simdxe {

std::string StatusName(uint64_t status);

}  // namespace simdxe
