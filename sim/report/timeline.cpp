// Boot timing: the timestamp table and the Chrome/Perfetto trace-event
// timeline on the virtual clock, from the outcome.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "sim/files/hex.h"
#include "sim/files/json_time.h"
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

namespace {

constexpr int kPhasesThread = 1, kPollsThread = 2, kStallsThread = 3;
using Emit = std::function<void(nlohmann::json&&)>;

nlohmann::json Meta(int pid, int tid, const char* what, const std::string& name) {
  nlohmann::json m = {{"ph", "M"}, {"pid", pid}, {"name", what}, {"args", {{"name", name}}}};
  if (tid) m["tid"] = tid;
  return m;
}

// An end before the start is raised to the start, so such a slice gets length zero instead of a
// wrapped unsigned difference.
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
