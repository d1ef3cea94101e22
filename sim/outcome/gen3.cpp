// Gen3 equalization's part of the outcome: per bundle of the B0:D1
// interface the candidates' margin sums and the winner, searched or
// re-applied; per device the settling scan, lane by lane. Worked out from
// what the margin model and the lane-parameter registers saw; the winner the
// margin sums pick is checked against the preset the link kept and the
// BundlePreset the module stored.
#include <algorithm>
#include <cstring>
#include <map>

#include "linkforge/peg/peg_data_record.h"
#include "sim/hw/peg_margin.h"
#include "sim/outcome/outcome.h"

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
    o.mode = Gen3Mode::kUntouched;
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
      o.mode = Gen3Mode::kSearched;
    } else if (equalized && m->equalizations().size() > kInterfaceBundles) {
      o.mode = Gen3Mode::kReapplied;
    }
    if (o.mode != Gen3Mode::kUntouched) o.winner = m->equalized_preset(b);
    if (o.mode == Gen3Mode::kUntouched && !equalized) continue;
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
    s.passes = (*access)[0]->record(0, 57).writes;
    if (s.passes == 0) {
      out.push_back(s);
      continue;
    }
    s.settled = true;
    for (unsigned lane = 0; lane < s.lanes; ++lane) {
      std::array<SettleOutcome::Param, 6> params;
      for (unsigned k = 0; k < 6; ++k) {
        const auto& r = (*access)[lane / 2]->record(lane & 1, 49 + k);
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
    if (b.mode == Gen3Mode::kSearched) {
      unsigned picked = PickedBySums(b, table_only);
      if (b.winner != picked) {
        errors.push_back(name + ": the margin sums pick preset " + std::to_string(picked) + ", the link equalized with " +
                         (b.winner ? std::to_string(*b.winner) : std::string("none")));
      }
      if (hob && hob->Saved.BundlePreset[b.bundle] != picked) {
        errors.push_back(name + ": the margin sums pick preset " + std::to_string(picked) + ", BundlePreset[" +
                         std::to_string(b.bundle) + "] holds " + std::to_string(hob->Saved.BundlePreset[b.bundle]));
      }
    } else if (b.mode == Gen3Mode::kReapplied && hob && b.winner != hob->Saved.BundlePreset[b.bundle]) {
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
    if (!b.winner || b.mode != Gen3Mode::kSearched) continue;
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

}  // namespace sim
