// Report of Gen3 equalization, from the outcome: per bundle of the B0:D1
// interface the candidates' margin sums and the winner, searched or
// re-applied; per device the settling scan, lane by lane.
#include <algorithm>
#include <cstdio>

#include "sim/hw/pci_registers.h"
#include "sim/outcome/checks.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"

namespace sim {

namespace {

// Builds the plain-text section as one string, in this order: step times, the table of bundles,
// the untried presets grouped by cause, the search limit, the settling tables by device, then the
// errors. With no bundles and no device that made a settling pass, it returns just the
// search-limit line, or an empty string when no limit is set. It reads the same outcome fields as
// Json, so a change to what a field means has to reach both.
std::string Text(const BootOutcome& outcome) {
  const auto& bundles = outcome.gen3.bundles;
  const auto& settling = outcome.gen3.settling;
  bool anySettle = false;
  // A device listed with zero passes does not count as settled work, so a list of only such
  // devices still takes the short return below.
  for (const auto& s : settling) anySettle |= s.passes > 0;
  const Gen3Outcome& g3 = outcome.gen3;
  // Built before the early return because both ways out of the function use it.
  const std::string not_searched =
      g3.search_limit ? "  presets not searched: " + std::string(Name(*g3.search_limit)) + " - " + g3.search_limit_text + "\n" : "";
  if (bundles.empty() && !anySettle) return not_searched;
  std::string o;
  char line[256];
  o += "  margin bundles: " + MarginBundleRule() + "\n";
  for (const auto& [name, ns] : outcome.gen3.steps) {
    // Nanoseconds to milliseconds: 2500000 prints as 2.500 ms.
    std::snprintf(line, sizeof line, "  %s: %.3f ms\n", name.c_str(), ns / 1e6);
    o += line;
  }
  if (!bundles.empty()) {
    o += "  tie-break: " + TieBreakRule() + "\n";
    o += "  bundle  port        mode        candidates (preset: table + offset0 + offset1 = total)     winner\n";
    for (const auto& b : bundles) {
      std::string cands;
      for (const auto& c : b.candidates) {
        std::snprintf(line, sizeof line, "%s%u: %u+%u+%u=%u", cands.empty() ? "" : "  ", c.preset, c.table,
                      c.offset[0], c.offset[1], c.total());
        cands += line;
      }
      if (cands.empty()) cands = "-";
      // The temporary from std::to_string lives until the end of this call, so its c_str() is
      // valid here; it must not be kept beyond it. The 58 is a minimum width: a longer candidate
      // list pushes the winner to the right.
      std::snprintf(line, sizeof line, "  %-6u  00:01.%u/%u   %-10s  %-58s %s\n", b.bundle, b.function, b.port_bundle,
                    Name(b.mode), cands.c_str(), b.winner ? std::to_string(*b.winner).c_str() : "-");
      o += line;
      if (!b.tied.empty()) {
        // Takes off the row's closing newline so that the tie list continues the same row.
        o.pop_back();
        o += " (tie with";
        for (unsigned t : b.tied) o += " " + std::to_string(t);
        o += ")\n";
      }
    }
    // Bundles whose candidates went untried for one reason, on one line.
    std::vector<std::pair<std::string, std::vector<unsigned>>> untried;
    for (const auto& b : bundles) {
      if (b.untried.empty()) continue;
      std::string what = "presets";
      for (size_t i = 0; i < b.untried.size(); ++i) what += (i ? ", " : " ") + std::to_string(b.untried[i]);
      what += " never tried: " + std::string(Name(b.untried_why)) + " - " + b.untried_text;
      // The whole sentence is the key, so bundles share a line only when presets, reason and text
      // all match. With bundles 0 and 2 alike, the line starts "bundles 0, 2: presets". A vector
      // keeps the order of first appearance.
      auto it = std::find_if(untried.begin(), untried.end(), [&](const auto& u) { return u.first == what; });
      // Inserting can reallocate the vector, so the iterator is taken from the returned value.
      if (it == untried.end()) it = untried.insert(untried.end(), {what, {}});
      it->second.push_back(b.bundle);
    }
    for (const auto& [what, list] : untried) {
      o += list.size() == 1 ? "  bundle" : "  bundles";
      for (size_t i = 0; i < list.size(); ++i) o += (i ? ", " : " ") + std::to_string(list[i]);
      o += ": " + what + "\n";
    }
  }
  o += not_searched;
  for (const auto& s : settling) {
    if (s.passes == 0) {
      o += "  settling device " + std::to_string(s.device) + ": not run\n";
      continue;
    }
    // A halt belongs to the boot, so it overrides the settled flag of each device that ran.
    o += "  settling device " + std::to_string(s.device) + ": " + std::to_string(s.passes) + " passes, " +
         (outcome.halt ? "halted" : s.settled ? "settled" : "not settled") + "\n";
    o += "    lane  parameter: values seen -> written\n";
    for (unsigned lane = 0; lane < s.lane.size(); ++lane) {
      // One space less from lane 10 on keeps the columns aligned.
      std::string row = "    " + std::to_string(lane) + (lane < 10 ? "   " : "  ");
      for (unsigned k = 0; k < kLaneParamReceiverCount; ++k) {
        const auto& p = s.lane[lane][k];
        std::string seen;
        for (uint16_t v : p.seen) seen += (seen.empty() ? "" : ",") + std::to_string(v);
        // k counts from zero, while the printed index starts at kLaneParamReceiverFirst. Values 3
        // and 4 seen with 4 written give "3,4->4"; a parameter with nothing written ends in "->-".
        row += " " + std::to_string(kLaneParamReceiverFirst + k) + ":" + seen + "->" + (p.written ? std::to_string(*p.written) : "-");
      }
      o += row + "\n";
    }
  }
  for (const auto& e : outcome.gen3.errors) o += "  ERROR: " + e + "\n";
  return o;
}

// Unlike Text, has no early return: j["gen3"] is set even for a boot without equalization, with
// empty arrays and nulls.
void Json(const BootOutcome& outcome, nlohmann::json& j) {
  nlohmann::json g;
  g["margin_bundle_rule"] = MarginBundleRule();
  g["tie_break_rule"] = TieBreakRule();
  nlohmann::json base = nlohmann::json::object();
  for (const auto& b : kMarginBundleBase) base[b.port] = b.bundle;
  g["margin_bundle_base"] = base;
  nlohmann::json bundles = nlohmann::json::array();
  for (const auto& b : outcome.gen3.bundles) {
    nlohmann::json cands = nlohmann::json::array();
    for (const auto& c : b.candidates) {
      // The two offsets are plain numbers, so the inner braces become a JSON array, while the
      // outer pairs that start with a string become an object.
      cands.push_back({{"preset", c.preset},
                       {"table_sum", c.table},
                       {"offset_sum", {c.offset[0], c.offset[1]}},
                       {"total", c.total()},
                       {"tests", c.tests}});
    }
    bundles.push_back({{"bundle", b.bundle},
                       {"port", "00:01." + std::to_string(b.function)},
                       {"port_bundle", b.port_bundle},
                       {"mode", Name(b.mode)},
                       {"candidates", cands},
                       {"winner", b.winner ? nlohmann::json(*b.winner) : nlohmann::json(nullptr)},
                       {"tied", b.tied}});
    bundles.back()["untried"] = b.untried;
    bundles.back()["untried_why"] = WordOrNull(b.untried_why);
    bundles.back()["untried_text"] = b.untried_text.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.untried_text);
  }
  g["bundles"] = bundles;
  auto text = [](const std::string& t) { return t.empty() ? nlohmann::json(nullptr) : nlohmann::json(t); };
  g["search_limit"] = WordOrNull(outcome.gen3.search_limit);
  g["search_limit_text"] = text(outcome.gen3.search_limit_text);
  // Set to null first so that both keys exist even when the step was not recorded.
  g["search_us"] = nullptr;
  g["settle_us"] = nullptr;
  for (const auto& [name, ns] : outcome.gen3.steps) {
    // Matched by exact step name, so renaming the step leaves null here. Dividing by 1000.0 keeps
    // fractions: 2500 ns gives 2.5. If a name occurs twice, the last one wins.
    if (name == "SearchGen3Presets") g["search_us"] = ns / 1000.0;
    if (name == "SettlePegLanes") g["settle_us"] = ns / 1000.0;
  }
  nlohmann::json settling = nlohmann::json::array();
  for (const auto& s : outcome.gen3.settling) {
    nlohmann::json lanes = nlohmann::json::array();
    for (unsigned lane = 0; lane < s.lane.size(); ++lane) {
      nlohmann::json params = nlohmann::json::array();
      for (unsigned k = 0; k < kLaneParamReceiverCount; ++k) {
        const auto& p = s.lane[lane][k];
        params.push_back({{"index", kLaneParamReceiverFirst + k},
                          {"seen", p.seen},
                          {"written", p.written ? nlohmann::json(*p.written) : nlohmann::json(nullptr)}});
      }
      lanes.push_back({{"lane", lane}, {"params", params}});
    }
    // "settled" is false both for a device that never ran and for a halted boot; "run" tells the
    // first case apart.
    settling.push_back({{"device", s.device},
                        {"run", s.passes > 0},
                        {"passes", s.passes},
                        {"settled", s.passes > 0 && !outcome.halt && s.settled},
                        {"lanes", lanes}});
  }
  g["settling"] = settling;
  // This key is left out when there are no errors, so a reader must test for it.
  if (!outcome.gen3.errors.empty()) g["errors"] = outcome.gen3.errors;
  j["gen3"] = g;
}

}  // namespace

// Text and Json are local to this source file and leave it only through this entry, which pairs
// them under one title.
std::vector<ReportSection> Gen3ReportSections() { return {{"Gen3 equalization", Text, Json}}; }

}  // namespace sim
