// Boot timing: the timestamp table, polls found in the trace, and a
// timeline Perfetto can load (integer ids, nested complete events, counters).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim/report/report.h"
#include "sim/report/timeline.h"
#include "sim/boot/testing.h"

namespace sim {
namespace {

Boot BootWith(const std::vector<std::string>& sets) {
  Board b = testing::DefaultBoard(sets);
  VariableStore store;
  return RunBoot(b, &store);
}

TEST(BootTimestamps, EveryPhaseStartsAndEndsInOrderOnTheVirtualClock) {
  Boot boot = BootWith({});
  auto ts = Timestamps(boot);
  ASSERT_GE(ts.size(), 8u);
  EXPECT_EQ(ts.front().description, "start of LinkForgeEntry");
  for (size_t i = 0; i < ts.size(); ++i) {
    EXPECT_EQ(ts[i].id, i + 1);
    if (i) {
      EXPECT_GE(ts[i].time_ns, ts[i - 1].time_ns) << ts[i].description;
    }
  }
  std::map<std::string, uint64_t> at;
  for (const auto& t : ts) at[t.description] = t.time_ns;
  for (const auto& p : boot.phases) {
    EXPECT_EQ(at.at("start of " + p.name), p.start_ns) << p.name;
    EXPECT_EQ(at.at("end of " + p.name), p.end_ns) << p.name;
  }
  std::string text = TextReport(boot, "t");
  EXPECT_NE(text.find("timestamps (virtual clock)"), std::string::npos);
  EXPECT_NE(text.find("absolute us     delta us"), std::string::npos);
  EXPECT_NE(text.find("end of DmiVcSetup"), std::string::npos) << text;
}

TEST(BootPolls, RepeatedReadsOfOneRegisterAreOnePollWithItsReadCount) {
  struct Case {
    const char* training_reads;
    uint64_t reads;  // per retrain poll
  } cases[] = {{"5", 6}, {"0", 0}, {"-1", 100000}};
  for (const auto& c : cases) {
    Boot boot = BootWith({std::string("dmi.link_training_reads=") + c.training_reads});
    std::vector<PollSpan> training;
    for (const auto& p : FindPolls(boot)) {
      if (p.where == "dmi+0x08a") training.push_back(p);
    }
    SCOPED_TRACE(c.training_reads);
    if (c.reads == 0) {
      EXPECT_TRUE(training.empty());  // one read each: no poll
      continue;
    }
    ASSERT_EQ(training.size(), 2u);  // two retrains
    for (const auto& p : training) {
      EXPECT_EQ(p.reads, c.reads);
      EXPECT_EQ(p.end_ns - p.start_ns, c.reads * boot.machine().timing.mmio_read_ns);
      EXPECT_TRUE(p.first_value & 0x800);
    }
    EXPECT_LT(training[0].end_ns, training[1].start_ns);
  }
}

// Complete events of one thread must nest (Perfetto drops slices that
// overlap without nesting).
void ExpectNested(const nlohmann::json& events) {
  std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> by_thread;
  for (const auto& e : events) {
    if (e["ph"] != "X") continue;
    ASSERT_TRUE(e["pid"].is_number_integer() && e["tid"].is_number_integer()) << e;
    ASSERT_TRUE(e["ts"].is_number() && e["dur"].is_number()) << e;
    by_thread[{e["pid"], e["tid"]}].push_back({e["ts"], e["ts"].get<double>() + e["dur"].get<double>()});
  }
  for (auto& [thread, spans] : by_thread) {
    std::stable_sort(spans.begin(), spans.end(), [](auto& a, auto& b) {
      return a.first < b.first || (a.first == b.first && a.second > b.second);
    });
    std::vector<double> open;  // ends of enclosing slices
    for (const auto& [start, end] : spans) {
      while (!open.empty() && open.back() <= start + 1e-9) open.pop_back();
      if (!open.empty()) {
        EXPECT_LE(end, open.back() + 1e-9) << "slice at " << start << " overlaps its parent";
      }
      open.push_back(end);
    }
  }
}

TEST(BootTimeline, PhasesPollsAndCountersOfEachBootOnOneClock) {
  std::vector<Boot> boots;
  boots.push_back(BootWith({"dmi.link_training_reads=5"}));
  boots.push_back(BootWith({}));
  nlohmann::json t = Timeline(boots);
  const auto& ev = t["traceEvents"];
  ExpectNested(ev);
  std::map<int, std::vector<std::string>> polls;
  std::map<int, std::vector<uint64_t>> reads;
  std::map<int, std::string> process;
  std::map<std::string, std::pair<double, double>> slices;  // boot 1's phases thread: name -> start, end (us)
  for (const auto& e : ev) {
    int pid = e["pid"];
    if (e["ph"] == "M" && e["name"] == "process_name") process[pid] = e["args"]["name"];
    if (e["ph"] == "X" && e["tid"] == 1 && pid == 1) {
      double ts = e["ts"];
      EXPECT_TRUE(slices.emplace(e["name"], std::make_pair(ts, ts + e["dur"].get<double>())).second)
          << e["name"] << " twice";
    }
    if (e["ph"] == "X" && e["tid"] == 2) polls[pid].push_back(e["name"]);
    if (e["ph"] == "C") reads[pid].push_back(e["args"]["mmio reads"]);
  }
  EXPECT_EQ(process[1], "boot 1");
  EXPECT_EQ(process[2], "boot 2");
  // Every span the timestamp table shows (the entry, each phase and timed
  // step the module marks, the callbacks) is one slice, from its start to
  // its end on the virtual clock.
  std::map<std::string, std::pair<uint64_t, uint64_t>> spans;  // name -> start, end (ns)
  for (const auto& t : Timestamps(boots[0])) {
    if (t.description.rfind("start of ", 0) == 0) spans[t.description.substr(9)].first = t.time_ns;
    if (t.description.rfind("end of ", 0) == 0) spans[t.description.substr(7)].second = t.time_ns;
  }
  EXPECT_EQ(slices.size(), spans.size());
  for (const auto& [name, span] : spans) {
    auto it = slices.find(name);
    if (it == slices.end()) {
      ADD_FAILURE() << name << " has no slice";
      continue;
    }
    EXPECT_NEAR(it->second.first, span.first / 1000.0, 1e-3) << name;
    EXPECT_NEAR(it->second.second, span.second / 1000.0, 1e-3) << name;
  }
  for (const char* name : {"LinkForgeEntry", "DmiLinkTuning", "InitPegPorts", "SelectGraphicsAndMmio", "DmiVcSetup",
                           "MemoryDiscoveredCallback"}) {
    EXPECT_TRUE(slices.count(name)) << name;
  }
  // PEG bring-up's timed steps lie inside it.
  for (const char* step : {"WaitPegLinks", "SearchGen3Presets", "PegPortWalk"}) {
    ASSERT_TRUE(slices.count(step)) << step;
    EXPECT_GE(slices[step].first, slices["InitPegPorts"].first) << step;
    EXPECT_LE(slices[step].second, slices["InitPegPorts"].second + 1e-3) << step;
  }
  // One complete event per stall, as long as the stall.
  double stall_us = 0;
  size_t stalls = 0;
  for (const auto& e : ev) {
    if (e["ph"] == "X" && e["pid"] == 1 && e["tid"] == 3) stall_us += e["dur"].get<double>(), ++stalls;
  }
  EXPECT_GT(stalls, 0u);
  EXPECT_DOUBLE_EQ(stall_us, (double)boots[0].stall_us_total);
  EXPECT_EQ(std::count(polls[1].begin(), polls[1].end(), "poll dmi+0x08a"), 2);
  // Counters only grow, and end at the boot's reads.
  for (auto& [pid, r] : reads) EXPECT_TRUE(std::is_sorted(r.begin(), r.end())) << pid;
  size_t boot1_reads = 0;
  for (const auto& e : boots[0].machine().trace.events()) boot1_reads += e.kind == TraceEvent::Kind::Read;
  EXPECT_EQ(reads[1].back(), boot1_reads);
  // The second boot starts where the first ended.
  double boot2_start = 1e18;
  for (const auto& e : ev) {
    if (e["ph"] == "X" && e["pid"] == 2) boot2_start = std::min(boot2_start, e["ts"].get<double>());
  }
  EXPECT_DOUBLE_EQ(boot2_start, boots[0].machine().now_ns() / 1000.0);
}

}  // namespace
}  // namespace sim
