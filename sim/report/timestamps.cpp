// Fixed timestamp IDs per kind of event.
#include "sim/report/timestamps.h"

#include <algorithm>

namespace sim {

namespace {

// The names are bare text after "start of " or "end of ", and one row serves both events.
struct IdRow {
  const char* name;
  unsigned start, end;
};
// Phases by tens in their order, the steps inside InitPegPorts between
// its start and end, the callbacks from 90.
constexpr IdRow kIds[] = {
    {"LinkForgeEntry", 1, 2},
    {"EarlyHostBridgeSetup", 10, 11},
    {"DmiLinkTuning", 20, 21},
    {"InitPegPorts", 30, 31},
    {"WaitPegLinks", 32, 33},
    {"PegPortWalk", 34, 35},
    {"SettlePegLanes", 36, 37},
    {"SearchGen3Presets", 38, 39},
    {"SelectGraphicsAndMmio", 40, 41},
    {"DmiVcSetup", 50, 51},
    {"MemoryDiscoveredCallback", 90, 91},
    {"EndOfPeiCallback", 92, 93},
};
// These lie outside the table's numbers, and rows can share one: two stuck polls both get 900.
constexpr unsigned kHangId = 900, kHaltId = 901, kStoppedId = 902, kUnknownId = 999;

}  // namespace

// Matches the whole text exactly, so "end of DmiLinkTuning" gives 21, while a different spelling
// or an unlisted phase falls through to 999.
unsigned TimestampId(const std::string& event) {
  if (event == "HANG") return kHangId;
  if (event == "HALT") return kHaltId;
  if (event == "STOPPED") return kStoppedId;
  for (const auto& row : kIds) {
    if (event == std::string("start of ") + row.name) return row.start;
    if (event == std::string("end of ") + row.name) return row.end;
  }
  return kUnknownId;
}

std::vector<StableTimestamp> StableTimestamps(const BootOutcome& outcome) {
  std::vector<StableTimestamp> out;
  // `event` picks the ID and `description` is what the table shows; they differ where the text
  // carries details, such as a poll's place.
  auto add = [&](const std::string& event, const std::string& description, uint64_t t) {
    out.push_back({TimestampId(event), description, t});
  };
  auto mark = [&](const std::string& d, uint64_t t) { add(d, d, t); };
  mark("start of LinkForgeEntry", outcome.entry_start_ns);
  for (const auto& m : outcome.marks) mark((m.begin ? "start of " : "end of ") + m.name, m.time_ns);
  // The entry's own phase gives the closing time; without one, the outcome's end stands in.
  uint64_t end = outcome.end_ns;
  for (const auto& p : outcome.phases) {
    if (p.name == "LinkForgeEntry") end = p.end_ns;
  }
  if (outcome.status) mark("end of LinkForgeEntry", end);
  if (outcome.halt) add("HALT", "HALT (dead loop after the POST codes)", end);
  if (outcome.limit) add("STOPPED", "boot stopped: " + outcome.limit->message, end);
  // A stuck poll at the last read of its register.
  for (size_t i = 0; i < outcome.hangs.size(); ++i) {
    // `hang_last_read_ns` is read with the index of `hangs`, so it must hold a time for each of
    // them.
    add("HANG", "HANG at " + outcome.hangs[i].where + " (stuck poll)", outcome.hang_last_read_ns[i]);
  }
  // The abort message is the last resort, used when no status, halt, limit or hang has already
  // explained the end.
  if (!outcome.status && !outcome.halt && !outcome.limit && outcome.hangs.empty()) {
    add("STOPPED", "boot stopped: " + outcome.abort_message, end);
  }
  for (const auto& p : outcome.phases) {
    if (p.name.find("Callback") == std::string::npos) continue;
    mark("start of " + p.name, p.start_ns);
    mark("end of " + p.name, p.end_ns);
  }
  // Rows were added by kind, not by time. The stable sort keeps that order for equal times, so the
  // entry's start stays ahead of a phase that starts at the same moment.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time_ns < b.time_ns; });
  return out;
}

}  // namespace sim
