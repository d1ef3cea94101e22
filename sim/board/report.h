// Boot reports: text for people, JSON for scripts, trace-event timeline.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/board/boot.h"

namespace sim {

std::string StatusName(EFI_STATUS status);
std::string TextReport(Boot& boot, const std::string& title);
nlohmann::json JsonReport(Boot& boot);
// The boot's timestamps in the order they were taken: entry, each phase's
// start and end as the module marks them, the end of the entry (or where the
// boot stopped), the callbacks.
struct BootTimestamp {
  unsigned id;
  std::string description;  // "start of DmiLinkTuning"
  uint64_t time_ns;
};
std::vector<BootTimestamp> Timestamps(Boot& boot);

// Reads of one register repeated back to back (only stalls between them):
// a poll, from the start of its first read to the end of its last.
struct PollSpan {
  uint32_t address;
  std::string where;
  uint64_t reads;
  uint64_t start_ns, end_ns;
  uint64_t first_value, last_value;
};
std::vector<PollSpan> FindPolls(Boot& boot);

// Chrome/Perfetto trace events of the boots, one after another on one clock:
// per boot a process with complete events for phases, polls and stalls, and
// counters of the hardware accesses.
nlohmann::json Timeline(std::vector<Boot>& boots);

// The same timeline written boot by boot, so that a long run keeps no boot
// after its report: Begin, then Add per boot, then End; the pieces joined
// are the text of Timeline(...).dump().
class TimelineWriter {
 public:
  std::string Begin() const { return "{\"displayTimeUnit\":\"ms\",\"traceEvents\":["; }
  std::string Add(Boot& boot);
  std::string End() const { return "]}"; }

 private:
  size_t boots_ = 0;
  double offset_us_ = 0;
  bool any_ = false;
};

// Summaries a report section can add, so later subsystems extend the report
// without reshaping it.
struct ReportSection {
  std::string title;
  std::function<std::string(Boot&)> text;            // empty string: section left out
  std::function<void(Boot&, nlohmann::json&)> json;  // adds its keys
};
const std::vector<ReportSection>& ReportSections();

}  // namespace sim
