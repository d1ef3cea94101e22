// The short words at the edges where two callers used to disagree: a size on
// a unit boundary or just off it, a status code without a name in both
// widths, a field with tabs around it.
#include "sim/files/words.h"

#include <gtest/gtest.h>

#include "uefi/base.h"

namespace {

TEST(Words, SizesStatusesAndTrimmedFields) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"a terabyte by its own unit", sim::SizeName(1ull << 40), "1T"},
      {"a terabyte and a gigabyte", sim::SizeName((1ull << 40) + (1ull << 30)), "1025G"},
      {"one byte off a kilobyte", sim::SizeName(1025), "1025"},
      {"zero", sim::SizeName(0), "0"},
      {"binary: zero", sim::SizeNameBinary(0), "0"},
      {"binary: a terabyte in GiB", sim::SizeNameBinary(1ull << 40), "1024 GiB"},
      {"binary: bytes", sim::SizeNameBinary(12), "12 B"},
      {"binary: 4 MiB", sim::SizeNameBinary(4u << 20), "4 MiB"},
      {"named status in both widths", sim::StatusName(EFI_NOT_FOUND) + sim::StatusNameWide(EFI_NOT_FOUND),
       "EFI_NOT_FOUNDEFI_NOT_FOUND"},
      {"unnamed code, shortest", sim::StatusName(0x20), "0x20"},
      {"unnamed code, 16 digits", sim::StatusNameWide(0x20), "0x0000000000000020"},
      {"unnamed error", sim::StatusName(EFI_ENCODE_ERROR(33)), "0x8000000000000021"},
      {"tabs and spaces around", sim::Trim(" \tkey = 1\t "), "key = 1"},
      {"only blanks", sim::Trim(" \t "), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
