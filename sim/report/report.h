// Boot reports: text for people, JSON for scripts (the timeline is timeline.h).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/files/words.h"
#include "sim/outcome/outcome.h"

namespace sim {

// The outcome's states and cause words in JSON: their names (outcome.h),
// never their numbers.
inline void to_json(nlohmann::json& j, PortClass v) { j = Name(v); }
inline void to_json(nlohmann::json& j, PortReason v) { j = Name(v); }
inline void to_json(nlohmann::json& j, SpeedLimit v) { j = Name(v); }
inline void to_json(nlohmann::json& j, WidthLimit v) { j = Name(v); }
inline void to_json(nlohmann::json& j, Gen3Mode v) { j = Name(v); }
inline void to_json(nlohmann::json& j, UntriedWhy v) { j = Name(v); }
inline void to_json(nlohmann::json& j, SearchLimit v) { j = Name(v); }
inline void to_json(nlohmann::json& j, SavedState v) { j = Name(v); }
inline void to_json(nlohmann::json& j, SavedWhy v) { j = Name(v); }
inline void to_json(nlohmann::json& j, HobMissing v) { j = Name(v); }
// A word that may be missing: its name, or null.
template <typename E>
nlohmann::json WordOrNull(const std::optional<E>& word) {
  return word ? nlohmann::json(Name(*word)) : nlohmann::json(nullptr);
}

// The JSON forms of the outcome's pieces, shared by the report and the matrix record.
nlohmann::json HaltJson(const BootOutcome& o);
nlohmann::json HangJson(const StuckPoll& h);
// The report's `hang`: the bound that ended the boot, else its first stuck poll, else null.
nlohmann::json EndingHangJson(const BootOutcome& o);
nlohmann::json HangsJson(const BootOutcome& o);
nlohmann::json FaultsJson(const BootOutcome& o);
// The report's `fault`: the access that ended the boot (access, address,
// width, phase, message), else null.
nlohmann::json FaultJson(const BootOutcome& o);
// The form of the boot report and of the matrix record, for scripts that
// read them: raised when a key changes meaning or goes.
constexpr int kReportSchema = 1;
// The reports' `source`: board, sets, faults, build ("host" or "image"),
// image, boots, boot, store ({"path", "new"} or null) and tool.
nlohmann::json SourceJson(const BootSource& s);
// The reports of a boot, from its outcome alone (OutcomeOf(boot), worked out
// once for every output); the forms taking the boot work it out first.
std::string TextReport(const BootOutcome& outcome, const std::string& title);
nlohmann::json JsonReport(const BootOutcome& outcome);
inline std::string TextReport(Boot& boot, const std::string& title) { return TextReport(OutcomeOf(boot), title); }
inline nlohmann::json JsonReport(Boot& boot) { return JsonReport(OutcomeOf(boot)); }
// Summaries a report section can add, so later subsystems extend the report
// without reshaping it.
struct ReportSection {
  std::string title;
  std::function<std::string(const BootOutcome&)> text;            // empty string: section left out
  std::function<void(const BootOutcome&, nlohmann::json&)> json;  // adds its keys
};
const std::vector<ReportSection>& ReportSections();

}  // namespace sim
