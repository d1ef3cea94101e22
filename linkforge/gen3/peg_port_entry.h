// PegPortTable entry: one PEG root port, as the PEG sequence fills it.
#pragma once

#include "uefi/base.h"

namespace linkforge {

#pragma pack(push, 1)
struct PegPortEntry {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 PortNumber;   // index of the per-port policy arrays
  UINT8 CardPresent;  // Slot Status Presence Detect State
  UINT8 LinkWidth;
};
#pragma pack(pop)
static_assert(sizeof(PegPortEntry) == 6);

inline constexpr UINT32 kPegPortCount = 4;

}  // namespace linkforge
