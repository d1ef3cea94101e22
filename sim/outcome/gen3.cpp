// Gen3 equalization's part of the outcome: per bundle of the B0:D1
// interface the candidates' margin sums and the winner, searched or
// re-applied; per device the settling scan, lane by lane. Worked out from
// what the margin model and the lane-parameter registers saw, scored and
// checked by the rules of checks.cpp.
#include <algorithm>
#include <cstring>
#include <map>

#include "sim/hw/peg_margin.h"
#include "sim/outcome/checks.h"
#include "sim/outcome/outcome.h"

namespace sim {

namespace {

// Turns what the margin model and the lane-parameter registers recorded into one Gen3Outcome.
// Bundles groups the margin episodes into tests, scores each test and adds the scores up per
// preset, while Settling reduces the samples of each lane parameter to its distinct values.
// Gen3OutcomeOf runs both, adds the durations of two boot steps, then hands the finished bundles
// to the preset check and the tie rule, which is why those come last.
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
    // The map iterates by key, so this list keeps the tests in the order they were first seen.
    // Candidates are created in that order, and it matters: the winner rule keeps the first of
    // equal scores.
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
      unsigned r = MarginTestScore(run);
      if (run.front()->kind == MarginEpisode::Kind::Table) {
        it->table += r;
      } else {
        it->offset[run.front()->direction] += r;
      }
      ++it->tests;
    }
    bool equalized = false;
    for (const auto& e : m->equalizations()) equalized |= e.bundle == b;
    // One episode is enough to make the bundle searched. Without episodes, the size of the whole
    // equalization log decides, not this bundle's share: at exactly kInterfaceBundles entries the
    // bundle stays untouched, at one more it counts as re-applied.
    if (!o.candidates.empty()) {
      o.mode = Gen3Mode::kSearched;
    } else if (equalized && m->equalizations().size() > kInterfaceBundles) {
      o.mode = Gen3Mode::kReapplied;
    }
    if (o.mode != Gen3Mode::kUntouched) o.winner = m->equalized_preset(b);
    // An equalized but untouched bundle is still listed, without a winner. Bundles that did
    // neither are dropped, so a position in the result is not a bundle number; use the bundle
    // field.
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
    // The writes to lane 0's sample trigger give the pass count. With none, the device is reported
    // without lane data.
    s.passes = (*access)[0]->record(0, kLaneParamSampleTrigger).writes;
    if (s.passes == 0) {
      out.push_back(s);
      continue;
    }
    for (unsigned lane = 0; lane < s.lanes; ++lane) {
      std::array<SettleOutcome::Param, kLaneParamReceiverCount> params;
      for (unsigned k = 0; k < kLaneParamReceiverCount; ++k) {
        // One access object serves two lanes: lane 5 is object 2, record 1.
        const auto& r = (*access)[lane / 2]->record(lane & 1, kLaneParamReceiverFirst + k);
        std::vector<uint16_t> seen;
        for (uint16_t v : r.seen) {
          // Samples are compared after masking, so 0x41 and 0x01 count as one value.
          if (std::find(seen.begin(), seen.end(), v & kSettleSampleMask) == seen.end()) seen.push_back(v & kSettleSampleMask);
        }
        std::sort(seen.begin(), seen.end());
        params[k].seen = seen;
        if (r.writes) params[k].written = r.last_written;
      }
      s.lane.push_back(params);
    }
    // The rule judges the whole scan, so the passes and lanes must be filled in first.
    s.settled = SettledByRule(s);
    out.push_back(s);
  }
  return out;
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
  g.errors = CheckGen3Presets(boot, g.bundles);
  const bool table_only = TableMarginOnly(boot.policy_before);
  for (auto& b : g.bundles) b.tied = TiedWithWinner(b, table_only);
  return g;
}

}  // namespace sim
