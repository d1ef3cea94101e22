// The report's sections, one file each: later subsystems extend the report
// without reshaping it.
#pragma once

#include <vector>

#include "sim/report/report.h"

namespace sim {

// The DMI link (link_report.cpp).
std::vector<ReportSection> LinkReportSections();
// The PEG ports' outcome (peg_report.cpp).
std::vector<ReportSection> PegReportSections();
// Gen3 equalization: preset search and settling (gen3_report.cpp).
std::vector<ReportSection> Gen3ReportSections();
// Resource sizing's outcome (sizing_report.cpp).
std::vector<ReportSection> SizingReportSections();

}  // namespace sim
