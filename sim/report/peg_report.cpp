// Report section of the PEG ports, from the outcome: per port what the walk
// made of it and where its link ended, the disable mask, the tuning values
// and the link wait.
#include <cstdio>

#include "sim/files/hex.h"
#include "sim/hw/link_names.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"

namespace sim {

namespace {

// Shows what the port walk did with each PEG port and how its link ended, as a table with reasons
// and as the "peg" JSON object. Both functions read outcome.peg: without it Text returns an empty
// string, which makes TextReport drop the section's title as well, and Json writes null. Text goes
// through the ports twice, first for the table rows and then for the reasons, while Json puts both
// into one object per port.
std::string Text(const BootOutcome& outcome) {
  if (!outcome.peg) return "";
  const PegOutcome& o = *outcome.peg;
  std::string s = "  PegLaneConfig " + std::to_string(o.lane_config) + " (" + LaneConfigName(o.lane_config) + ")\n";
  char line[200];
  // The column widths are repeated in the row format further down, so the two have to change
  // together. snprintf keeps each line within the buffer by cutting what does not fit.
  std::snprintf(line, sizeof line, "  %-8s %-7s %-11s %-8s %-23s %-8s %-6s %-5s %s\n", "port", "present", "walk",
                "class", "link", "disabled", "hidden", "code", "finished");
  s += line;
  for (const auto& p : o.ports) {
    if (!p.exists) {
      std::snprintf(line, sizeof line, "  %-8s (no such function)\n", p.name.c_str());
      s += line;
      continue;
    }
    // Speed and width are shown only for a link that is up. The training mark is added on its own
    // condition, so "down training" is a possible result.
    std::string link = p.link_up ? LinkSpeedText(p.speed) + " x" + std::to_string(p.width) : "down";
    if (p.training) link += " training";
    std::string code = p.width_code ? Hex(p.width_code) : "-";
    // The class prints as "-" for a port that is neither active nor visited; the JSON form gives
    // the class for each port.
    std::snprintf(line, sizeof line, "  %-8s %-7s %-11s %-8s %-23s %-8s %-6s %-5s %s\n", p.name.c_str(),
                  p.present ? "yes" : "no", p.visited ? "visited" : "not visited", p.active || p.visited ? Name(p.cls) : "-",
                  link.c_str(), p.link_disabled ? "yes" : "no", p.hidden ? "yes" : "no", code.c_str(),
                  p.finished ? "yes" : "no");
    s += line;
  }
  if (!o.walked) s += "  (the port walk did not run)\n";
  s += "  why:\n";
  // Unlike the table, this pass has no check of exists, so a port without a function gets its
  // reason line too.
  for (const auto& p : o.ports) {
    s += "    " + p.name + ": " + p.reason_text + "\n";
    if (p.speed_limit) s += "      speed limit: " + std::string(Name(*p.speed_limit)) + " - " + p.speed_limit_text + "\n";
    if (p.width_limit) s += "      width limit: " + std::string(Name(*p.width_limit)) + " - " + p.width_limit_text + "\n";
  }
  s += "  PortDisableMask: " + std::to_string(o.disable_mask) + "\n";
  s += "  tuning values: ";
  // The second value and the write count are printed only along with the first value. The JSON
  // form reports the three independently.
  if (o.tuning) {
    s += "mch+0x740c = " + Hex(*o.tuning);
    if (o.tuning2) s += ", mch+0x7410 = " + std::to_string(*o.tuning2);
    if (o.port_320_writes) s += ", 0x30073007 to register 0x320 of " + std::to_string(o.port_320_writes) + " ports";
    s += "\n";
  } else {
    s += "(none written)\n";
  }
  // The counters are shown only if the wait ran, so that a wait with 0 stalls is not confused with
  // no wait at all.
  if (o.wait_ran) {
    s += "  link wait: " + std::to_string(o.passes) + " passes, " + std::to_string(o.stalls) + " stalls (" +
         std::to_string(o.stall_us) + " us)\n";
  } else {
    s += "  link wait: did not run\n";
  }
  for (const auto& e : o.errors) s += "  ERROR: " + e + "\n";
  return s;
}

void Json(const BootOutcome& outcome, nlohmann::json& j) {
  if (!outcome.peg) {
    j["peg"] = nullptr;
    return;
  }
  const PegOutcome& o = *outcome.peg;
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& p : o.ports) {
    // Gives null where a number would mislead: speed and width of a link that is down, and a width
    // code of 0, which the table prints as "-".
    auto opt = [&](unsigned v, bool has) { return has ? nlohmann::json(v) : nlohmann::json(nullptr); };
    ports.push_back({{"port", p.name},
                     {"exists", p.exists},
                     {"present", p.present},
                     {"visited", p.visited},
                     {"class", Name(p.cls)},
                     {"reason", Name(p.reason)},
                     {"reason_text", p.reason_text},
                     {"link_disabled", p.link_disabled},
                     {"hidden", p.hidden},
                     {"speed", opt(p.speed, p.link_up)},
                     {"width", opt(p.width, p.link_up)},
                     {"width_code", opt(p.width_code, p.width_code != 0)},
                     {"finished", p.finished},
                     {"link_training", p.training},
                     {"retrains", p.retrains}});
    auto word = [](const std::string& w) { return w.empty() ? nlohmann::json(nullptr) : nlohmann::json(w); };
    // Refers to the object just added. The next push_back may move the array's elements, so the
    // reference must not be kept beyond this pass of the loop.
    nlohmann::json& port = ports.back();
    port["speed_limit"] = WordOrNull(p.speed_limit);
    port["speed_limit_text"] = word(p.speed_limit_text);
    port["width_limit"] = WordOrNull(p.width_limit);
    port["width_limit_text"] = word(p.width_limit_text);
    port["lanes_lost"] = p.lanes_lost;
  }
  nlohmann::json tuning = {{"mch_0x740c", o.tuning ? nlohmann::json(*o.tuning) : nlohmann::json(nullptr)},
                           {"mch_0x7410", o.tuning2 ? nlohmann::json(*o.tuning2) : nlohmann::json(nullptr)},
                           {"port_0x320_writes", o.port_320_writes}};
  nlohmann::json wait = o.wait_ran ? nlohmann::json({{"passes", o.passes}, {"stalls", o.stalls}, {"stall_us", o.stall_us}})
                                   : nlohmann::json(nullptr);
  j["peg"] = {{"lane_config", o.lane_config},
              {"ports", ports},
              {"port_disable_mask", o.disable_mask},
              {"tuning", tuning},
              {"link_wait", wait}};
  // Has to follow the assignment above, which replaces the whole "peg" value. The key is left out
  // when there are no errors.
  if (!o.errors.empty()) j["peg"]["errors"] = o.errors;
}

}  // namespace

std::vector<ReportSection> PegReportSections() { return {{"PEG ports", Text, Json}}; }

}  // namespace sim
