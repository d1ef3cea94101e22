// Boot timing: the timestamp table, polls found in the trace, and a
// timeline Perfetto can load (integer ids, nested complete events, counters).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim/board/faults.h"
#include "sim/report/report.h"
#include "sim/outcome/timing.h"
#include "sim/report/timeline.h"
#include "sim/boot/testing.h"

namespace sim {
namespace {

Boot BootWith(const std::vector<std::string>& sets, const std::string& board = "default.toml",
              const std::vector<std::string>& faults = {}) {
  std::string path = DefaultBoardPath();
  Board b = Board::Load(path.substr(0, path.rfind('/') + 1) + board);
  for (const auto& s : sets) b.Set(s);
  for (const auto& f : faults) AddFault(b, f);
  VariableStore store;
  SeedVariables(b, store);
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

TEST(BootTimeline, PhasesPollsAndStallsOfEachBootOnItsOwnClock) {
  std::vector<Boot> boots;
  boots.push_back(BootWith({"dmi.link_training_reads=5"}));
  boots.push_back(BootWith({}));
  nlohmann::json t = Timeline(boots);
  const auto& ev = t["traceEvents"];
  ExpectNested(ev);
  std::map<int, std::vector<std::string>> polls;
  std::map<int, std::string> process;
  std::map<std::string, std::pair<double, double>> slices;  // boot 1's phases thread: name -> start, end (us)
  for (const auto& e : ev) {
    int pid = e["pid"];
    if (e["ph"] == "M" && e["name"] == "process_name") process[pid] = e["args"]["name"];
    std::string name = e["name"];
    if (e["ph"] == "X" && e["tid"] == 1 && pid == 1 && name.rfind("bundle ", 0) && name.rfind("preset ", 0)) {
      double ts = e["ts"];
      EXPECT_TRUE(slices.emplace(name, std::make_pair(ts, ts + e["dur"].get<double>())).second) << name << " twice";
    }
    if (e["ph"] == "X" && e["tid"] == 2) polls[pid].push_back(name);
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
  // One "Stall" per stall, as long as its microseconds, the value in args.
  double stall_us = 0;
  size_t stalls = 0;
  for (const auto& e : ev) {
    if (e["ph"] != "X" || e["pid"] != 1 || e["tid"] != 3) continue;
    EXPECT_EQ(e["name"], "Stall");
    EXPECT_DOUBLE_EQ(e["dur"].get<double>(), e["args"]["us"].get<double>());
    stall_us += e["dur"].get<double>(), ++stalls;
  }
  EXPECT_GT(stalls, 0u);
  EXPECT_DOUBLE_EQ(stall_us, (double)boots[0].stall_us_total);
  EXPECT_EQ(std::count(polls[1].begin(), polls[1].end(), "poll dmi+0x08a"), 2);
  // Each boot starts at its own 0, as the text report counts it.
  for (int pid : {1, 2}) {
    double first = 1e18;
    for (const auto& e : ev) {
      if (e["ph"] == "X" && e["pid"] == pid) first = std::min(first, e["ts"].get<double>());
    }
    EXPECT_DOUBLE_EQ(first, boots[pid - 1].entry_start_ns / 1000.0) << pid;
    EXPECT_LT(first, 1000.0) << pid;
  }
}

// The accesses counter is a rate: its samples integrated over virtual time
// give the boot's accesses of each kind, and it drops to 0 while the boot
// only waits.
TEST(BootTimeline, AccessCounterIsARatePerVirtualMillisecond) {
  std::vector<Boot> boots;
  boots.push_back(BootWith({}));
  nlohmann::json t = Timeline(boots);
  std::vector<std::pair<double, nlohmann::json>> samples;
  for (const auto& e : t["traceEvents"]) {
    if (e["ph"] == "C") samples.push_back({e["ts"].get<double>(), e["args"]});
  }
  ASSERT_GE(samples.size(), 3u);
  EXPECT_LE(samples.size(), 2001u);
  std::map<std::string, double> integral;
  bool idle = false, falls = false;
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    double ms = (samples[i + 1].first - samples[i].first) / 1000.0;
    for (auto& [kind, rate] : samples[i].second.items()) integral[kind] += rate.get<double>() * ms;
    idle |= samples[i].second["mmio reads"] == 0 && samples[i].second["mmio writes"] == 0;
    falls |= samples[i + 1].second["mmio reads"].get<double>() < samples[i].second["mmio reads"].get<double>();
  }
  EXPECT_TRUE(idle) << "a boot that stalls has stretches without accesses";
  EXPECT_TRUE(falls);
  size_t reads = 0, writes = 0, io = 0;
  for (const auto& e : boots[0].machine().trace.events()) {
    reads += e.kind == TraceEvent::Kind::Read;
    writes += e.kind == TraceEvent::Kind::Write;
    io += e.kind == TraceEvent::Kind::In || e.kind == TraceEvent::Kind::Out;
  }
  EXPECT_NEAR(integral["mmio reads"], (double)reads, 0.5 + reads * 1e-6);
  EXPECT_NEAR(integral["mmio writes"], (double)writes, 0.5 + writes * 1e-6);
  EXPECT_NEAR(integral["io"], (double)io, 0.5 + io * 1e-6);
  EXPECT_NEAR(samples.back().first, boots[0].machine().now_ns() / 1000.0, samples.back().first * 1e-3);
}

// The preset search, most of a first boot, shows each bundle and inside it
// each candidate it stressed, in order, within SearchGen3Presets.
TEST(BootTimeline, PresetSearchHasASlicePerBundleAndCandidate) {
  struct Case {
    const char* board;
    std::vector<std::string> sets;
    unsigned bundles;
  } cases[] = {
      {"default.toml", {}, 8},
      {"x8-x8.toml", {}, 8},  // two ports, four bundles each
      {"default.toml", {"policy.PegPresetSearch=0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    std::vector<Boot> boots;
    boots.push_back(BootWith(c.sets, c.board));
    nlohmann::json ev = Timeline(boots)["traceEvents"];
    ExpectNested(ev);
    double search_start = -1, search_end = -1;
    std::vector<std::pair<double, double>> bundles;
    std::map<unsigned, std::vector<unsigned>> presets;  // bundle -> candidates in order
    for (const auto& e : ev) {
      if (e["ph"] != "X" || e["tid"] != 1) continue;
      double ts = e["ts"], end = ts + e["dur"].get<double>();
      std::string name = e["name"];
      if (name == "SearchGen3Presets") search_start = ts, search_end = end;
      if (name.rfind("bundle ", 0) == 0) bundles.push_back({ts, end});
      if (name.rfind("preset ", 0) == 0) presets[e["args"]["bundle"]].push_back(e["args"]["preset"]);
    }
    EXPECT_EQ(bundles.size(), c.bundles);
    for (const auto& [start, end] : bundles) {
      EXPECT_GE(start, search_start);
      EXPECT_LE(end, search_end + 1e-3);
    }
    for (const auto& [bundle, order] : presets) EXPECT_EQ(order, (std::vector<unsigned>{7, 3, 5})) << bundle;
  }
}

// What stopped or changed a boot is a moment on its track: a stuck poll at
// its last read, the settling halt where the boot ended, each fault met.
TEST(BootTimeline, HangsHaltsAndFaultsAreInstants) {
  struct Case {
    const char* name;
    std::vector<std::string> sets, faults;
    std::vector<std::string> instants;
  } cases[] = {
      {"clean boot", {}, {}, {}},
      {"DMI training stuck", {}, {"dmi-training-stuck"}, {"fault dmi-training-stuck", "HANG", "HANG"}},
      {"eleven values halt", {"policy.PegRxCalibration=1", "registers.\"00:01.0+0x214\"=0x00070001"}, {"lanes-eleven-values"},
       {"fault lanes-eleven-values", "HALT"}},
      {"fault never reached", {}, {"lanes-eleven-values"}, {}},
      {"store to the flash", {"policy.MchWindowBase=0xFFF08000"}, {}, {"FAULT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Boot> boots;
    boots.push_back(BootWith(c.sets, "default.toml", c.faults));
    std::vector<std::string> names;
    nlohmann::json timeline = Timeline(boots);
    for (const auto& e : timeline["traceEvents"]) {
      if (e["ph"] != "i") continue;
      names.push_back(e["name"]);
      EXPECT_LE(e["ts"].get<double>(), boots[0].machine().now_ns() / 1000.0);
      if (e["name"] == "HANG") {
        EXPECT_EQ(e["args"]["where"], "dmi+0x08a");
      }
      if (e["name"] == "HALT" || e["name"] == "FAULT") {
        EXPECT_EQ(e["ts"].get<double>(), boots[0].machine().now_ns() / 1000.0);
      }
      if (e["name"] == "FAULT") {
        EXPECT_EQ(e["args"]["phase"], "EarlyHostBridgeSetup");
      }
    }
    EXPECT_EQ(names, c.instants);
  }
}

// The timeline written boot by boot is the whole timeline's text, with the
// run's metadata when the boots carry their source.
TEST(BootTimeline, WrittenInPiecesIsTheWholeTimeline) {
  for (bool with_source : {false, true}) {
    SCOPED_TRACE(with_source ? "with a source" : "without");
    std::vector<Boot> boots;
    boots.push_back(BootWith({}));
    boots.push_back(BootWith({"dmi.link_training_reads=5"}));
    std::optional<BootSource> source;
    if (with_source) {
      source = BootSource{"boards/x.toml", {"dmi.link_training_reads=5"}, {}, "", 2, 1, "", false, "tool 1"};
      for (int i = 0; i < 2; ++i) boots[i].source = source, boots[i].source->boot = i + 1;
    }
    TimelineWriter writer;
    std::string text = writer.Begin(source);
    for (auto& b : boots) writer.Add(OutcomeOf(b), [&](const std::string& piece) { text += piece; }, 64);
    text += writer.End();
    EXPECT_EQ(text, Timeline(boots).dump());
    EXPECT_EQ(nlohmann::json::parse(text).contains("metadata"), with_source);
  }
}

// Every time in the timeline is a whole number of nanoseconds and prints as
// such: no 89.10000000000218.
TEST(BootTimeline, TimesPrintToTheNanosecond) {
  std::vector<Boot> boots;
  boots.push_back(BootWith({}));
  boots.push_back(BootWith({"dmi.link_training_reads=5"}));
  std::string text = Timeline(boots).dump();
  size_t numbers = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.' || i == 0 || !isdigit((unsigned char)text[i - 1])) continue;
    size_t digits = 0;
    while (i + 1 + digits < text.size() && isdigit((unsigned char)text[i + 1 + digits])) ++digits;
    ++numbers;
    EXPECT_LE(digits, 3u) << text.substr(i > 20 ? i - 20 : 0, 40);
  }
  EXPECT_GT(numbers, 0u);
}

}  // namespace
}  // namespace sim
