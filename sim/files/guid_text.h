// GUIDs as text, 8-4-4-4-12 uppercase hex digits ("C4975200-64F1-4FB6-9773-
// F6A9F89D985E"), as the store, the reports and the volume and capsule tools
// write them. Over the base types only: both modules' sides link it.
#pragma once

#include <optional>
#include <string>

#include "uefi/base.h"

namespace sim {

std::string GuidText(const EFI_GUID& guid);
// The text above in either case; anything else is refused.
std::optional<EFI_GUID> ParseGuid(const std::string& text);

}  // namespace sim
