// Boot reports: text for people, JSON for scripts (the timeline is timeline.h).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/boot/boot.h"

namespace sim {

std::string StatusName(EFI_STATUS status);
std::string TextReport(Boot& boot, const std::string& title);
nlohmann::json JsonReport(Boot& boot);
// Summaries a report section can add, so later subsystems extend the report
// without reshaping it.
struct ReportSection {
  std::string title;
  std::function<std::string(Boot&)> text;            // empty string: section left out
  std::function<void(Boot&, nlohmann::json&)> json;  // adds its keys
};
const std::vector<ReportSection>& ReportSections();

}  // namespace sim
