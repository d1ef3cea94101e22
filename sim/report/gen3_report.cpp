// Report of Gen3 equalization: per bundle of the B0:D1 interface the
// candidates' margin sums and the winner, searched or re-applied; per device
// the settling scan, lane by lane. Worked out from what the margin model and
// the lane-parameter registers saw; the winner the margin sums pick is
// checked against the preset the link kept and the BundlePreset the module
// stored.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "linkforge/peg/peg_data_record.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"
#include "sim/hw/peg_margin.h"

namespace sim {

namespace {

// One margin test is the run of stress settings of one kind on one bundle
// between two trainings of its link; it scores the step of its last setting
// when that ran clean, else 3 (0 for a code-table test that lost 8 GT/s).
unsigned TestResult(const std::vector<const MarginEpisode*>& run) {
  const MarginEpisode& last = *run.back();
  bool passed = !last.error_read && !last.link_left_gen3;
  if (passed) return last.step;
  if (last.kind == MarginEpisode::Kind::Table && last.link_left_gen3) return 0;
  return 3;
}

std::vector<Gen3BundleOutcome> Bundles(Boot& boot) {
  std::vector<Gen3BundleOutcome> out;
  const PegMargin* m = boot.platform->peg_margin.get();
  if (m == nullptr) return out;
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    Gen3BundleOutcome o;
    o.bundle = b;
    o.function = m->Owner(b);
    o.port_bundle = b - PegMargin::PortBase(o.function);
    o.mode = "untouched";
    // Group the bundle's episodes into tests.
    std::map<std::tuple<uint64_t, int, unsigned>, std::vector<const MarginEpisode*>> tests;
    std::vector<std::tuple<uint64_t, int, unsigned>> order;
    for (const auto& e : m->episodes()) {
      if (e.bundle != b) continue;
      auto key = std::make_tuple(e.training, (int)e.kind, e.direction);
      if (!tests.count(key)) order.push_back(key);
      tests[key].push_back(&e);
    }
    for (const auto& key : order) {
      const auto& run = tests[key];
      unsigned preset = run.front()->preset;
      auto it = std::find_if(o.candidates.begin(), o.candidates.end(), [&](const Gen3Candidate& c) { return c.preset == preset; });
      if (it == o.candidates.end()) {
        Gen3Candidate c;
        c.preset = preset;
        o.candidates.push_back(c);
        it = o.candidates.end() - 1;
      }
      unsigned r = TestResult(run);
      if (run.front()->kind == MarginEpisode::Kind::Table) {
        it->table += r;
      } else {
        it->offset[run.front()->direction] += r;
      }
      ++it->tests;
    }
    bool equalized = false;
    for (const auto& e : m->equalizations()) equalized |= e.bundle == b;
    if (!o.candidates.empty()) {
      o.mode = "searched";
    } else if (equalized && m->equalizations().size() > kInterfaceBundles) {
      o.mode = "re-applied";
    }
    if (o.mode != "untouched") o.winner = m->equalized_preset(b);
    if (o.mode == "untouched" && !equalized) continue;
    out.push_back(o);
  }
  return out;
}

std::vector<SettleOutcome> Settling(Boot& boot) {
  std::vector<SettleOutcome> out;
  const std::pair<unsigned, const std::vector<std::shared_ptr<LaneParamAccess>>*> devices[2] = {
      {1, &boot.platform->lane_params_dev1}, {6, &boot.platform->lane_params_dev6}};
  for (const auto& [device, access] : devices) {
    if (access->empty()) continue;
    SettleOutcome s;
    s.device = device;
    s.lanes = device == 1 ? 16u : 4u;
    s.passes = (*access)[0]->record(0, kLaneParamSampleTrigger).writes;
    if (s.passes == 0) {
      out.push_back(s);
      continue;
    }
    s.settled = true;
    for (unsigned lane = 0; lane < s.lanes; ++lane) {
      std::array<SettleOutcome::Param, 6> params;
      for (unsigned k = 0; k < 6; ++k) {
        const auto& r = (*access)[lane / 2]->record(lane & 1, kLaneParamReceiverFirst + k);
        std::vector<uint16_t> seen;
        for (uint16_t v : r.seen) {
          if (std::find(seen.begin(), seen.end(), v & 0x3F) == seen.end()) seen.push_back(v & 0x3F);
        }
        std::sort(seen.begin(), seen.end());
        if (seen.size() >= 2 && seen.size() <= 4) s.settled = false;
        params[k].seen = seen;
        if (r.writes) params[k].written = r.last_written;
      }
      s.lane.push_back(params);
    }
    // Fewer than 1000 passes means the settled rule ended the scan.
    if (s.passes < 1000) s.settled = true;
    out.push_back(s);
  }
  return out;
}

// The winner the margin sums pick: the first candidate whose total is
// strictly greater than the best so far, from a best of 0.
unsigned PickedBySums(const Gen3BundleOutcome& b, bool table_only) {
  unsigned best = 0, winner = b.candidates.front().preset;
  for (const auto& c : b.candidates) {
    unsigned total = table_only ? c.table : c.total();
    if (total > best) {
      best = total;
      winner = c.preset;
    }
  }
  return winner;
}


// What the margin model saw against the presets the hardware kept and the
// module stored (BundlePreset of the HOB), once the search has ended.
std::vector<std::string> Check(Boot& boot, const std::vector<Gen3BundleOutcome>& bundles) {
  std::vector<std::string> errors;
  bool searched = false;
  for (const auto& step : boot.steps) searched |= step.name == "SearchGen3Presets";
  if (!searched) return errors;
  auto revision = PolicyValueOf(boot.policy_before, "Revision");
  auto only = PolicyValueOf(boot.policy_before, "PegTableMarginOnly");
  bool table_only = revision && *revision >= 25 && only && *only != 0;
  std::optional<linkforge::PegDataHob> hob;
  if (boot.peg_data_hob) {
    hob.emplace();
    std::memcpy(&*hob, boot.peg_data_hob->data(), sizeof *hob);
  }
  for (const auto& b : bundles) {
    std::string name = "bundle " + std::to_string(b.bundle);
    if (b.mode == "searched") {
      unsigned picked = PickedBySums(b, table_only);
      if (b.winner != picked) {
        errors.push_back(name + ": the margin sums pick preset " + std::to_string(picked) + ", the link equalized with " +
                         (b.winner ? std::to_string(*b.winner) : std::string("none")));
      }
      if (hob && hob->Saved.BundlePreset[b.bundle] != picked) {
        errors.push_back(name + ": the margin sums pick preset " + std::to_string(picked) + ", BundlePreset[" +
                         std::to_string(b.bundle) + "] holds " + std::to_string(hob->Saved.BundlePreset[b.bundle]));
      }
    } else if (b.mode == "re-applied" && hob && b.winner != hob->Saved.BundlePreset[b.bundle]) {
      errors.push_back(name + ": re-applied preset " + (b.winner ? std::to_string(*b.winner) : std::string("none")) +
                       ", BundlePreset[" + std::to_string(b.bundle) + "] holds " +
                       std::to_string(hob->Saved.BundlePreset[b.bundle]));
    }
  }
  return errors;
}

}  // namespace

Gen3Outcome Gen3OutcomeOf(Boot& boot) {
  Gen3Outcome g;
  g.bundles = Bundles(boot);
  g.settling = Settling(boot);
  for (const auto& step : boot.steps) {
    if (step.name == "SearchGen3Presets" || step.name == "SettlePegLanes") {
      g.steps.push_back({step.name, step.end_ns - step.start_ns});
    }
  }
  g.errors = Check(boot, g.bundles);
  auto revision = PolicyValueOf(boot.policy_before, "Revision");
  auto only = PolicyValueOf(boot.policy_before, "PegTableMarginOnly");
  bool table_only = revision && *revision >= 25 && only && *only != 0;
  for (auto& b : g.bundles) {
    if (!b.winner || b.mode != "searched") continue;
    auto total = [&](const Gen3Candidate& c) { return table_only ? c.table : c.total(); };
    std::optional<unsigned> best;
    for (const auto& c : b.candidates) {
      if (c.preset == *b.winner) best = total(c);
    }
    for (const auto& c : b.candidates) {
      if (best && c.preset != *b.winner && total(c) == *best) b.tied.push_back(c.preset);
    }
  }
  return g;
}

namespace {

std::string TieBreakRule() {
  return "candidates go in the order 7, 3, 5; one whose total is strictly greater than the best so far (from 0) wins, "
         "so a tie goes to the earlier candidate and all totals 0 leave preset 7";
}

}  // namespace

std::string MarginBundleRule() {
  return "code-table and offset stress of 00:01.1 bundle j goes to interface bundle 4+j, of 00:01.2 to 6+j "
         "(00:01.0: j); errors are read at the port's own bundle j";
}

namespace {

std::string Text(const BootOutcome& outcome) {
  const auto& bundles = outcome.gen3.bundles;
  const auto& settling = outcome.gen3.settling;
  bool anySettle = false;
  for (const auto& s : settling) anySettle |= s.passes > 0;
  const Gen3Outcome& g3 = outcome.gen3;
  const std::string not_searched =
      g3.search_limit.empty() ? "" : "  presets not searched: " + g3.search_limit + " - " + g3.search_limit_text + "\n";
  if (bundles.empty() && !anySettle) return not_searched;
  std::string o;
  char line[256];
  o += "  margin bundles: " + MarginBundleRule() + "\n";
  for (const auto& [name, ns] : outcome.gen3.steps) {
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
                      c.offset[0], c.offset[1], c.table + c.offset[0] + c.offset[1]);
        cands += line;
      }
      if (cands.empty()) cands = "-";
      std::snprintf(line, sizeof line, "  %-6u  00:01.%u/%u   %-10s  %-58s %s\n", b.bundle, b.function, b.port_bundle,
                    b.mode.c_str(), cands.c_str(), b.winner ? std::to_string(*b.winner).c_str() : "-");
      o += line;
      if (!b.tied.empty()) {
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
      what += " never tried: " + b.untried_why + " - " + b.untried_text;
      auto it = std::find_if(untried.begin(), untried.end(), [&](const auto& u) { return u.first == what; });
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
    o += "  settling device " + std::to_string(s.device) + ": " + std::to_string(s.passes) + " passes, " +
         (outcome.halt ? "halted" : s.settled ? "settled" : "not settled") + "\n";
    o += "    lane  parameter: values seen -> written\n";
    for (unsigned lane = 0; lane < s.lane.size(); ++lane) {
      std::string row = "    " + std::to_string(lane) + (lane < 10 ? "   " : "  ");
      for (unsigned k = 0; k < 6; ++k) {
        const auto& p = s.lane[lane][k];
        std::string seen;
        for (uint16_t v : p.seen) seen += (seen.empty() ? "" : ",") + std::to_string(v);
        row += " " + std::to_string(49 + k) + ":" + seen + "->" + (p.written ? std::to_string(*p.written) : "-");
      }
      o += row + "\n";
    }
  }
  for (const auto& e : outcome.gen3.errors) o += "  ERROR: " + e + "\n";
  return o;
}

void Json(const BootOutcome& outcome, nlohmann::json& j) {
  nlohmann::json g;
  g["margin_bundle_rule"] = MarginBundleRule();
  g["tie_break_rule"] = TieBreakRule();
  g["margin_bundle_base"] = {{"00:01.0", 0}, {"00:01.1", 4}, {"00:01.2", 6}};
  nlohmann::json bundles = nlohmann::json::array();
  for (const auto& b : outcome.gen3.bundles) {
    nlohmann::json cands = nlohmann::json::array();
    for (const auto& c : b.candidates) {
      cands.push_back({{"preset", c.preset},
                       {"table_sum", c.table},
                       {"offset_sum", {c.offset[0], c.offset[1]}},
                       {"total", c.table + c.offset[0] + c.offset[1]},
                       {"tests", c.tests}});
    }
    bundles.push_back({{"bundle", b.bundle},
                       {"port", "00:01." + std::to_string(b.function)},
                       {"port_bundle", b.port_bundle},
                       {"mode", b.mode},
                       {"candidates", cands},
                       {"winner", b.winner ? nlohmann::json(*b.winner) : nlohmann::json(nullptr)},
                       {"tied", b.tied}});
    bundles.back()["untried"] = b.untried;
    bundles.back()["untried_why"] = b.untried_why.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.untried_why);
    bundles.back()["untried_text"] = b.untried_text.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.untried_text);
  }
  g["bundles"] = bundles;
  auto text = [](const std::string& t) { return t.empty() ? nlohmann::json(nullptr) : nlohmann::json(t); };
  g["search_limit"] = text(outcome.gen3.search_limit);
  g["search_limit_text"] = text(outcome.gen3.search_limit_text);
  g["search_us"] = nullptr;
  g["settle_us"] = nullptr;
  for (const auto& [name, ns] : outcome.gen3.steps) {
    if (name == "SearchGen3Presets") g["search_us"] = ns / 1000.0;
    if (name == "SettlePegLanes") g["settle_us"] = ns / 1000.0;
  }
  nlohmann::json settling = nlohmann::json::array();
  for (const auto& s : outcome.gen3.settling) {
    nlohmann::json lanes = nlohmann::json::array();
    for (unsigned lane = 0; lane < s.lane.size(); ++lane) {
      nlohmann::json params = nlohmann::json::array();
      for (unsigned k = 0; k < 6; ++k) {
        const auto& p = s.lane[lane][k];
        params.push_back({{"index", 49 + k},
                          {"seen", p.seen},
                          {"written", p.written ? nlohmann::json(*p.written) : nlohmann::json(nullptr)}});
      }
      lanes.push_back({{"lane", lane}, {"params", params}});
    }
    settling.push_back({{"device", s.device},
                        {"run", s.passes > 0},
                        {"passes", s.passes},
                        {"settled", s.passes > 0 && !outcome.halt && s.settled},
                        {"lanes", lanes}});
  }
  g["settling"] = settling;
  if (!outcome.gen3.errors.empty()) g["errors"] = outcome.gen3.errors;
  j["gen3"] = g;
}

}  // namespace

std::vector<ReportSection> Gen3ReportSections() { return {{"Gen3 equalization", Text, Json}}; }

}  // namespace sim
