// GUIDs as text, 8-4-4-4-12 uppercase hex digits ("C4975200-64F1-4FB6-9773-
// F6A9F89D985E"), as the store, the reports and the volume and capsule tools
// write them. Over the base types only: both modules' sides link it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "uefi/base.h"

namespace sim {

std::string GuidText(const EFI_GUID& guid);
// The text of the 16 bytes at `bytes`, as a GUID is stored.
std::string GuidTextAt(const uint8_t* bytes);
// Field by field, so that a static_assert can hold two spellings to one.
constexpr bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
// The text above in either case; anything else is refused.
std::optional<EFI_GUID> ParseGuid(const std::string& text);

}  // namespace sim
