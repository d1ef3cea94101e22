// The system agent's fixed electrical settings for one link: the DMI link
// (window given, device 0) or a PEG interface (no window, device 1 or 6).
#pragma once

#include "linkforge/core/policy.h"

namespace linkforge {

VOID LinkRecipe(const AgentPolicy* Policy, UINT32 Window, UINT32 Device, UINT8 Stepping, UINT8 Profile);

}  // namespace linkforge
