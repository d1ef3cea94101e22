// Why each result of a boot is what it is: what bounded a PEG link's speed
// and width, why no Gen3 preset was searched or some never tried, what set
// the DMI link, what of the saved data was read and used, which threshold
// row MmioSize stands in. Worked out once from facts the boot exposes (what
// the board's cards and part advertise, registers read or left, the policy
// the module saw, PPIs missing, services that failed); the module's
// decisions are taken as they came out, never made a second time.
#pragma once

#include "sim/outcome/outcome.h"

namespace sim {

// Fills the cause fields of `outcome` (its other parts already worked out).
void AddCauses(Boot& boot, BootOutcome& outcome);

}  // namespace sim
