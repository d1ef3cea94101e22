// Short words the reports, traces and tools' messages print for numbers and
// fields: sizes, status codes, a field cut from a line. No module header:
// both modules' sides link it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// `text` without the spaces and tabs around it.
std::string Trim(std::string_view text);

// A size by its largest whole unit, no space: "4M", "256M", "1T", "16K",
// "4097" (board messages, the sizing section).
std::string SizeName(uint64_t v);
// The same with binary unit names, as the boot page writes them: "4 MiB",
// "12 B", "0"; a terabyte and more in GiB.
std::string SizeNameBinary(uint64_t v);

// An EFI status by its UEFI name, or its value in hex without leading
// zeros ("0x8000000000000020") as the reports and matrix records write it.
std::string StatusName(uint64_t status);
// The same, but a code without a name in all 16 digits
// ("0x0000000000000020"), as the capsule tool and the driver models print it.
std::string StatusNameWide(uint64_t status);

}  // namespace sim
