// Board sections of the link hardware.
#include "sim/board/sections.h"

namespace sim {

std::vector<SectionRule> LinkSections() { return {}; }

}  // namespace sim
