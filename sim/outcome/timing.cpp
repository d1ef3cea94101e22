// The outcome's timing, from one pass over the trace: the polls (a register
// read back to back), the stalls, the access rate and each hang's times;
// the preset search's slices and the margin tests' error steps from the
// margin model's records.
#include "sim/outcome/timing.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

#include "sim/hw/peg_margin.h"

namespace sim {

void ForEachPoll(Boot& boot, const std::function<void(const PollSpan&)>& found,
                 const std::function<void(const TraceEvent&)>& each) {
  const auto& ev = boot.machine().trace.events();
  uint64_t read_ns = boot.machine().timing.mmio_read_ns;
  PollSpan cur{};
  bool open = false;
  unsigned width = 0;
  const TraceEvent* first = nullptr;  // the poll's first read: named only once it is a poll
  auto close = [&] {
    if (open && cur.reads >= 2) {
      cur.where = Trace::Note(*first);
      found(cur);
    }
    open = false;
  };
  for (const auto& e : ev) {
    if (each) each(e);
    if (e.kind == TraceEvent::Kind::Stall) continue;  // a poll may wait between its reads
    if (e.kind != TraceEvent::Kind::Read) {
      close();
      continue;
    }
    if (open && cur.address == e.address && width == e.width) {
      ++cur.reads;
      cur.end_ns = e.time_ns;
      cur.last_value = e.value;
      continue;
    }
    close();
    // A read's event carries the time its data arrived.
    cur = PollSpan{e.address, "", 1, e.time_ns - std::min<uint64_t>(read_ns, e.time_ns), e.time_ns, e.value, e.value};
    first = &e;
    width = e.width;
    open = true;
  }
  close();
}

std::vector<PollSpan> FindPolls(Boot& boot) {
  std::vector<PollSpan> out;
  ForEachPoll(boot, [&](const PollSpan& p) { out.push_back(p); });
  return out;
}

std::vector<std::pair<StuckPoll, uint64_t>> HangTimes(Boot& boot, const std::vector<PollSpan>& polls) {
  std::vector<std::pair<StuckPoll, uint64_t>> out;
  size_t searched = 0;
  for (const auto& h : boot.hangs) {
    uint64_t at = boot.machine().now_ns();
    for (size_t i = searched; i < polls.size(); ++i) {
      if (polls[i].address == h.address && polls[i].reads >= h.reads) {
        at = polls[i].end_ns;
        searched = i + 1;
        break;
      }
    }
    out.push_back({h, at});
  }
  return out;
}

namespace {

const BootPhase* Step(const Boot& boot, const std::string& name) {
  for (const auto& s : boot.steps) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The preset search's slices, nested inside the step.
std::vector<SearchSliceOutcome> SearchOf(Boot& boot) {
  std::vector<SearchSliceOutcome> out;
  const BootPhase* search = Step(boot, "SearchGen3Presets");
  const PegMargin* margin = boot.platform->peg_margin.get();
  if (search == nullptr || margin == nullptr) return out;
  auto inside = [&](uint64_t t) { return t >= search->start_ns && t <= search->end_ns; };
  using Run = SearchSliceOutcome::Run;
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    std::vector<Run> runs;
    uint64_t last_training = UINT64_MAX;
    int last_kind = -1;
    unsigned last_direction = 0;
    for (const auto& e : margin->episodes()) {
      if (e.bundle != b || !inside(e.start_ns)) continue;
      if (runs.empty() || runs.back().preset != e.preset) {
        runs.push_back({e.preset, e.start_ns, e.end_ns, 0, 0, {}});
        last_training = UINT64_MAX;
      }
      Run& r = runs.back();
      r.end_ns = std::max(r.end_ns, e.end_ns);
      if (e.training != last_training || (int)e.kind != last_kind || e.direction != last_direction) ++r.tests;
      last_training = e.training, last_kind = (int)e.kind, last_direction = e.direction;
      if (e.error_read || e.link_left_gen3) {
        r.failing++;
        if (std::find(r.error_steps.begin(), r.error_steps.end(), e.step) == r.error_steps.end()) {
          r.error_steps.push_back(e.step);
        }
      }
    }
    if (runs.empty()) continue;
    // A candidate starts when its preset took effect, the bundle ends when
    // the chosen preset did.
    for (auto& r : runs) {
      for (const auto& q : margin->equalizations()) {
        if (q.bundle == b && q.preset == r.preset && inside(q.time_ns) && q.time_ns <= r.start_ns) r.start_ns = q.time_ns;
      }
    }
    for (size_t i = 1; i < runs.size(); ++i) runs[i].start_ns = std::max(runs[i].start_ns, runs[i - 1].end_ns);
    SearchSliceOutcome slice;
    slice.bundle = b;
    slice.function = margin->Owner(b);
    slice.port_bundle = b - PegMargin::PortBase(slice.function);
    slice.start_ns = runs.front().start_ns;
    slice.end_ns = runs.back().end_ns;
    for (const auto& q : margin->equalizations()) {
      if (q.bundle == b && q.time_ns > slice.end_ns && inside(q.time_ns)) {
        slice.end_ns = q.time_ns;
        slice.applied = q.preset;
        break;
      }
    }
    for (auto& r : runs) std::sort(r.error_steps.begin(), r.error_steps.end());
    slice.runs = std::move(runs);
    out.push_back(std::move(slice));
  }
  return out;
}

// Where errors appeared in the margin tests, per stressed bundle and candidate.
std::vector<std::vector<ErrorStepsOutcome>> ErrorStepsOf(Boot& boot) {
  std::vector<std::vector<ErrorStepsOutcome>> out;
  const PegMargin* m = boot.platform->peg_margin.get();
  if (m == nullptr) return out;
  out.resize(kInterfaceBundles);
  for (const auto& e : m->episodes()) {
    auto& list = out[e.bundle];
    auto it = std::find_if(list.begin(), list.end(), [&](const ErrorStepsOutcome& s) { return s.preset == e.preset; });
    if (it == list.end()) it = list.insert(list.end(), ErrorStepsOutcome{e.preset, {}});
    if ((e.error_read || e.link_left_gen3) && std::find(it->steps.begin(), it->steps.end(), e.step) == it->steps.end()) {
      it->steps.push_back(e.step);
    }
  }
  for (auto& list : out) {
    for (auto& s : list) std::sort(s.steps.begin(), s.steps.end());
  }
  return out;
}

}  // namespace

void TimingOutcomeOf(Boot& boot, BootOutcome& o) {
  Machine& m = boot.machine();
  // The access rate's bins: 1, 2, 5, 10, 20, 50, ... us, at most kMaxRateBins.
  uint64_t start = boot.entry_start_ns, end = std::max(m.now_ns(), start + 1);
  uint64_t width = 1000, decade = 1000;  // ns
  for (unsigned k = 0; (end - start) / width >= BootOutcome::kMaxRateBins; ++k) {
    if (k % 3 == 0) width = 2 * decade;
    if (k % 3 == 1) width = 5 * decade;
    if (k % 3 == 2) width = decade *= 10;
  }
  size_t bins = (end - start + width - 1) / width;
  std::vector<std::array<uint64_t, 3>> counts(bins, {0, 0, 0});

  // Each hang's times: the poll it stuck in (only polls that could be one
  // of the hangs, a thousand reads or more, are kept), and the last read of
  // its register.
  std::map<uint32_t, uint64_t> fewest;      // hang address -> fewest reads of a hang there
  std::map<uint32_t, uint64_t> last_read;   // hang address -> its last read
  for (const auto& h : boot.hangs) {
    auto [it, added] = fewest.try_emplace(h.address, h.reads);
    if (!added) it->second = std::min(it->second, h.reads);
  }
  std::vector<PollSpan> candidates;
  auto found = [&](const PollSpan& p) {
    auto it = fewest.find(p.address);
    if (it != fewest.end() && p.reads >= it->second) candidates.push_back(p);
    if (o.polls.size() < BootOutcome::kMaxPolls) o.polls.push_back(p);
    else ++o.polls_left_out;
  };

  // One pass: the polls, and per event the rate's bins, the stalls and the
  // hangs' registers.
  ForEachPoll(boot, found, [&](const TraceEvent& e) {
    int kind = e.kind == TraceEvent::Kind::Read    ? 0
               : e.kind == TraceEvent::Kind::Write ? 1
               : e.kind == TraceEvent::Kind::In || e.kind == TraceEvent::Kind::Out ? 2
                                                                                   : -1;
    if (kind >= 0 && e.time_ns >= start) ++counts[std::min<size_t>((e.time_ns - start) / width, bins - 1)][kind];
    if (e.kind == TraceEvent::Kind::Stall) {
      if (o.stalls.size() < BootOutcome::kMaxStalls) o.stalls.push_back({e.time_ns, e.value});
      else ++o.stalls_left_out;
    }
    if (kind == 0 && !fewest.empty() && fewest.count(e.address)) last_read[e.address] = e.time_ns;
  });

  o.access_rate.width_ns = width;
  std::optional<std::array<uint64_t, 3>> previous;
  for (size_t i = 0; i < bins; ++i) {
    if (previous && *previous == counts[i]) continue;
    o.access_rate.samples.push_back({start + i * width, counts[i][0], counts[i][1], counts[i][2]});
    previous = counts[i];
  }
  o.access_rate.samples.push_back({start + bins * width, 0, 0, 0});

  uint64_t entry_end = m.now_ns();
  for (const auto& p : boot.phases) {
    if (p.name == "LinkForgeEntry") entry_end = p.end_ns;
  }
  for (const auto& [h, at] : HangTimes(boot, candidates)) o.hang_ns.push_back(at);
  for (const auto& h : boot.hangs) {
    auto it = last_read.find(h.address);
    o.hang_last_read_ns.push_back(it == last_read.end() ? entry_end : it->second);
  }
  o.search = SearchOf(boot);
  o.error_steps = ErrorStepsOf(boot);
}

}  // namespace sim
