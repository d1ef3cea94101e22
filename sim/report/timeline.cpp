// Boot timing: the timestamp table, polls found in the trace, and the
// Chrome/Perfetto trace-event timeline on the virtual clock.
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "sim/board/faults.h"
#include "sim/files/hex.h"
#include "sim/hw/peg_margin.h"
#include "sim/report/json_time.h"
#include "sim/report/report.h"
#include "sim/report/timeline.h"

namespace sim {

std::vector<BootTimestamp> Timestamps(const BootOutcome& o) {
  std::vector<BootTimestamp> out;
  auto add = [&](const std::string& d, uint64_t t) { out.push_back({(unsigned)out.size() + 1, d, t}); };
  add("start of LinkForgeEntry", o.entry_start_ns);
  for (const auto& m : o.marks) add((m.begin ? "start of " : "end of ") + m.name, m.time_ns);
  uint64_t end = o.end_ns;
  for (const auto& p : o.phases) {
    if (p.name == "LinkForgeEntry") end = p.end_ns;
  }
  if (o.status) {
    add("end of LinkForgeEntry", end);
  } else {
    add(o.halt ? "halt (dead loop after the POST codes)" : "boot stopped: " + o.abort_message, end);
  }
  for (const auto& p : o.phases) {
    if (p.name.find("Callback") == std::string::npos) continue;
    add("start of " + p.name, p.start_ns);
    add("end of " + p.name, p.end_ns);
  }
  return out;
}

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

constexpr int kPhasesThread = 1, kPollsThread = 2, kStallsThread = 3;
using Emit = std::function<void(nlohmann::json&&)>;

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

namespace {

nlohmann::json Meta(int pid, int tid, const char* what, const std::string& name) {
  nlohmann::json m = {{"ph", "M"}, {"pid", pid}, {"name", what}, {"args", {{"name", name}}}};
  if (tid) m["tid"] = tid;
  return m;
}

nlohmann::json Complete(int pid, int tid, const std::string& name, uint64_t start_ns, uint64_t end_ns,
                        nlohmann::json args) {
  return {{"name", name}, {"ph", "X"}, {"pid", pid}, {"tid", tid}, {"ts", UsOfNs(start_ns)},
          {"dur", UsBetween(start_ns, std::max(start_ns, end_ns))}, {"args", std::move(args)}};
}

// A moment on the phases track that Perfetto draws across the whole boot.
nlohmann::json Instant(int pid, const std::string& name, uint64_t ns, nlohmann::json args) {
  return {{"name", name}, {"ph", "i"}, {"s", "p"}, {"pid", pid}, {"tid", kPhasesThread},
          {"ts", UsOfNs(ns)}, {"args", std::move(args)}};
}

void SearchSlices(const BootOutcome& o, int pid, const Emit& emit) {
  for (const auto& s : o.search) {
    nlohmann::json bundle_args = {{"bundle", s.bundle},
                                  {"port", "00:01." + std::to_string(s.function)},
                                  {"port_bundle", s.port_bundle},
                                  {"candidates", s.runs.size()}};
    if (s.applied) bundle_args["applied_preset"] = *s.applied;
    emit(Complete(pid, kPhasesThread, "bundle " + std::to_string(s.bundle), s.start_ns, s.end_ns, bundle_args));
    for (const auto& r : s.runs) {
      emit(Complete(pid, kPhasesThread, "preset " + std::to_string(r.preset), r.start_ns, r.end_ns,
                    {{"bundle", s.bundle},
                     {"preset", r.preset},
                     {"margin_tests", r.tests},
                     {"failing_settings", r.failing},
                     {"error_steps", r.error_steps}}));
    }
  }
}

// Hardware accesses per virtual millisecond, a sample where the rate changes.
void AccessRate(const BootOutcome& o, int pid, const Emit& emit) {
  double per_ms = 1e6 / (double)o.access_rate.width_ns;
  for (const auto& c : o.access_rate.samples) {
    emit({{"name", "hardware accesses per ms"}, {"ph", "C"}, {"pid", pid}, {"ts", UsOfNs(c.ns)},
          {"args", {{"mmio reads", RoundedUs(c.reads * per_ms)}, {"mmio writes", RoundedUs(c.writes * per_ms)},
                    {"io", RoundedUs(c.io * per_ms)}}}});
  }
}

// Events of one boot on its own clock, from 0, each handed to `emit` as it
// is made.
void TimelineEvents(const BootOutcome& o, size_t index, const Emit& emit) {
  int pid = (int)index + 1;
  emit(Meta(pid, 0, "process_name",
            "boot " + std::to_string(index + 1) + (o.source ? " (" + o.source->board + ")" : "")));
  emit(Meta(pid, kPhasesThread, "thread_name", "phases"));
  emit(Meta(pid, kPollsThread, "thread_name", "polls"));
  emit(Meta(pid, kStallsThread, "thread_name", "stalls"));

  for (const auto* list : {&o.phases, &o.steps}) {  // steps nested inside their phase
    for (const auto& p : *list) emit(Complete(pid, kPhasesThread, p.name, p.start_ns, p.end_ns, {{"accesses", p.accesses}}));
  }
  // A phase the boot stopped in has a start and no end: it lasts to the stop.
  uint64_t stop = o.end_ns;
  for (const auto& p : o.stopped_phases) {
    emit(Complete(pid, kPhasesThread, p.name, p.start_ns, stop,
                  {{"accesses", p.accesses}, {"stopped", o.halt ? "halt" : o.abort_message}}));
  }
  SearchSlices(o, pid, emit);

  // What stopped or changed the boot, at the moment it happened: each stuck
  // poll at its last read, the halt and a bound of the run where the boot
  // ended, the faults the boot met from its start.
  for (const auto& f : o.faults) {
    if (!f.reached) continue;
    emit(Instant(pid, "fault " + f.name, o.entry_start_ns, {{"arg", f.arg}, {"what", f.what}}));
  }
  for (size_t i = 0; i < o.hangs.size(); ++i) {
    const StuckPoll& h = o.hangs[i];
    emit(Instant(pid, "HANG", o.hang_ns[i], {{"where", h.where}, {"address", Hex(h.address, 8)}, {"reads", h.reads}}));
  }
  if (o.limit) {
    emit(Instant(pid, "HANG", stop, {{"limit", o.limit->limit}, {"value", o.limit->value},
                                     {"where", o.limit->where}, {"message", o.limit->message}}));
  }
  if (o.fault) {
    const BootFault& f = *o.fault;
    emit(Instant(pid, "FAULT", stop, {{"access", f.access}, {"address", f.address ? Hex(*f.address) : ""},
                                      {"width", f.width}, {"phase", f.phase}, {"message", f.message}}));
  }
  if (o.halt) emit(Instant(pid, "HALT", stop, {{"post80", o.halt->post80}, {"post84", o.halt->post84}}));

  for (const auto& poll : o.polls) {
    emit(Complete(pid, kPollsThread, "poll " + poll.where, poll.start_ns, poll.end_ns,
                  {{"reads", poll.reads}, {"address", Hex(poll.address)},
                   {"first_value", Hex(poll.first_value)}, {"last_value", Hex(poll.last_value)}}));
  }
  for (const auto& [ns, us] : o.stalls) {
    emit(Complete(pid, kStallsThread, "Stall", ns, ns + us * 1000, {{"us", us}}));
  }
  // A hostile boot's records past the outcome's bounds, said once.
  if (o.polls_left_out || o.stalls_left_out) {
    emit(Instant(pid, "records left out", stop, {{"polls", o.polls_left_out}, {"stalls", o.stalls_left_out}}));
  }
  AccessRate(o, pid, emit);
}

// The run that made the timeline: the report's schema and source, without
// the boot's place in the run.
nlohmann::json Metadata(const BootSource& source) {
  nlohmann::json s = SourceJson(source);
  s.erase("boot");
  return {{"schema", kReportSchema}, {"source", s}};
}

}  // namespace

nlohmann::json Timeline(const std::vector<BootOutcome>& boots) {
  nlohmann::json events = nlohmann::json::array();
  for (size_t b = 0; b < boots.size(); ++b) {
    TimelineEvents(boots[b], b, [&](nlohmann::json&& e) { events.push_back(std::move(e)); });
  }
  nlohmann::json t = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
  if (!boots.empty() && boots.front().source) t["metadata"] = Metadata(*boots.front().source);
  return t;
}

nlohmann::json Timeline(std::vector<Boot>& boots) {
  std::vector<BootOutcome> outcomes;
  for (auto& b : boots) outcomes.push_back(OutcomeOf(b));
  return Timeline(outcomes);
}

std::string TimelineWriter::Begin(const std::optional<BootSource>& source) const {
  std::string metadata = source ? "\"metadata\":" + Metadata(*source).dump() + "," : "";
  return "{\"displayTimeUnit\":\"ms\"," + metadata + "\"traceEvents\":[";
}

void TimelineWriter::Add(const BootOutcome& boot, const std::function<void(const std::string&)>& out, size_t chunk) {
  std::string text;
  TimelineEvents(boot, boots_, [&](nlohmann::json&& e) {
    text += (any_ ? "," : "") + e.dump();
    any_ = true;
    if (text.size() >= chunk) {
      out(text);
      text.clear();
    }
  });
  if (!text.empty()) out(text);
  ++boots_;
}

std::string TimelineWriter::Add(const BootOutcome& boot) {
  std::string text;
  Add(boot, [&](const std::string& piece) { text += piece; });
  return text;
}

}  // namespace sim
