// Report sections of the link hardware.
#include "sim/board/report.h"
#include "sim/board/sections.h"

namespace sim {

std::vector<ReportSection> LinkReportSections() { return {}; }

}  // namespace sim
