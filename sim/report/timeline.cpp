// Boot timing: the timestamp table, polls found in the trace, and the
// Chrome/Perfetto trace-event timeline on the virtual clock.
#include <algorithm>
#include <cstdio>

#include "sim/hw/hex.h"
#include "sim/report/timeline.h"

namespace sim {

std::vector<BootTimestamp> Timestamps(Boot& boot) {
  std::vector<BootTimestamp> out;
  auto add = [&](const std::string& d, uint64_t t) { out.push_back({(unsigned)out.size() + 1, d, t}); };
  add("start of LinkForgeEntry", boot.entry_start_ns);
  for (const auto& m : boot.machine().marks()) add((m.begin ? "start of " : "end of ") + m.name, m.time_ns);
  uint64_t end = boot.machine().now_ns();
  for (const auto& p : boot.phases) {
    if (p.name == "LinkForgeEntry") end = p.end_ns;
  }
  if (boot.entry_returned) {
    add("end of LinkForgeEntry", end);
  } else {
    add(boot.halted ? "halt (dead loop after the POST codes)" : "boot stopped: " + boot.abort_message, end);
  }
  for (const auto& p : boot.phases) {
    if (p.name.find("Callback") == std::string::npos) continue;
    add("start of " + p.name, p.start_ns);
    add("end of " + p.name, p.end_ns);
  }
  return out;
}

std::vector<PollSpan> FindPolls(Boot& boot) {
  std::vector<PollSpan> out;
  const auto& ev = boot.machine().trace.events();
  uint64_t read_ns = boot.machine().timing.mmio_read_ns;
  PollSpan cur{};
  bool open = false;
  unsigned width = 0;
  auto close = [&] {
    if (open && cur.reads >= 2) out.push_back(cur);
    open = false;
  };
  for (const auto& e : ev) {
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
    cur = PollSpan{e.address, Trace::Note(e), 1, e.time_ns - std::min<uint64_t>(read_ns, e.time_ns), e.time_ns, e.value, e.value};
    width = e.width;
    open = true;
  }
  close();
  return out;
}

namespace {

constexpr int kPhasesThread = 1, kPollsThread = 2, kStallsThread = 3;
constexpr size_t kCounterEvery = 64;  // hardware events between counter samples

nlohmann::json Meta(int pid, int tid, const char* what, const std::string& name) {
  nlohmann::json m = {{"ph", "M"}, {"pid", pid}, {"name", what}, {"args", {{"name", name}}}};
  if (tid) m["tid"] = tid;
  return m;
}

nlohmann::json Complete(int pid, int tid, const std::string& name, double ts, double dur, nlohmann::json args) {
  return {{"name", name}, {"ph", "X"}, {"pid", pid}, {"tid", tid}, {"ts", ts}, {"dur", dur}, {"args", args}};
}

// Events of one boot, its clock starting at offset_us.
nlohmann::json TimelineEvents(Boot& boot, size_t index, double offset_us) {
  nlohmann::json events = nlohmann::json::array();
  int pid = (int)index + 1;
  auto us = [&](uint64_t ns) { return offset_us + ns / 1000.0; };
  events.push_back(Meta(pid, 0, "process_name", "boot " + std::to_string(index + 1)));
  events.push_back(Meta(pid, kPhasesThread, "thread_name", "phases"));
  events.push_back(Meta(pid, kPollsThread, "thread_name", "polls"));
  events.push_back(Meta(pid, kStallsThread, "thread_name", "stalls"));

  const auto& ev = boot.machine().trace.events();
  auto accesses = [&](size_t first, size_t last) {
    size_t n = 0;
    for (size_t i = first; i < last && i < ev.size(); ++i) n += ev[i].IsHardware();
    return n;
  };
  std::vector<BootPhase> spans = boot.phases;
  spans.insert(spans.end(), boot.steps.begin(), boot.steps.end());  // nested inside their phase
  for (const auto& p : spans) {
    events.push_back(Complete(pid, kPhasesThread, p.name, us(p.start_ns), (p.end_ns - p.start_ns) / 1000.0,
                              {{"accesses", accesses(p.first_event, p.last_event)}}));
  }
  // A phase the boot stopped in has a start and no end: it lasts to the stop.
  const auto& marks = boot.machine().marks();
  for (const MarkPair& pair : PairMarks(marks)) {
    size_t i = pair.begin;
    if (pair.end == MarkPair::kNoEnd) {
      uint64_t stop = boot.machine().now_ns();
      events.push_back(Complete(pid, kPhasesThread, marks[i].name, us(marks[i].time_ns),
                                (stop - marks[i].time_ns) / 1000.0,
                                {{"accesses", accesses(marks[i].event, ev.size())},
                                 {"stopped", boot.halted ? "halt" : boot.abort_message}}));
    }
  }
  for (const auto& poll : FindPolls(boot)) {
    events.push_back(Complete(pid, kPollsThread, "poll " + poll.where, us(poll.start_ns),
                              (poll.end_ns - poll.start_ns) / 1000.0,
                              {{"reads", poll.reads}, {"address", Hex(poll.address)},
                               {"first_value", Hex(poll.first_value)}, {"last_value", Hex(poll.last_value)}}));
  }
  // Counters: accesses so far, sampled every few events and at the end.
  size_t reads = 0, writes = 0, io = 0, since = 0;
  auto sample = [&](uint64_t ns) {
    events.push_back({{"name", "hardware accesses"}, {"ph", "C"}, {"pid", pid}, {"ts", us(ns)},
                      {"args", {{"mmio reads", reads}, {"mmio writes", writes}, {"io", io}}}});
  };
  sample(boot.entry_start_ns);
  for (const auto& e : ev) {
    if (e.kind == TraceEvent::Kind::Stall) {
      events.push_back(Complete(pid, kStallsThread, "Stall " + std::to_string(e.value) + " us", us(e.time_ns),
                                (double)e.value, nlohmann::json::object()));
      continue;
    }
    if (!e.IsHardware()) continue;
    reads += e.kind == TraceEvent::Kind::Read;
    writes += e.kind == TraceEvent::Kind::Write;
    io += e.kind == TraceEvent::Kind::In || e.kind == TraceEvent::Kind::Out;
    if (++since == kCounterEvery) {
      sample(e.time_ns);
      since = 0;
    }
  }
  sample(boot.machine().now_ns());
  return events;
}

}  // namespace

nlohmann::json Timeline(std::vector<Boot>& boots) {
  nlohmann::json events = nlohmann::json::array();
  double offset_us = 0;
  for (size_t b = 0; b < boots.size(); ++b) {
    for (auto& e : TimelineEvents(boots[b], b, offset_us)) events.push_back(std::move(e));
    offset_us += boots[b].machine().now_ns() / 1000.0;
  }
  return {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

std::string TimelineWriter::Add(Boot& boot) {
  std::string text;
  for (const auto& e : TimelineEvents(boot, boots_, offset_us_)) {
    text += (any_ ? "," : "") + e.dump();
    any_ = true;
  }
  ++boots_;
  offset_us_ += boot.machine().now_ns() / 1000.0;
  return text;
}

}  // namespace sim
