// The bounds of one boot's host resources: the record budget holds the host
// memory the records take, the host-time bound ends a boot that would run
// on, the virtual clock stops at its bound, and the work after the boot
// (pairing marks, nesting phases, counting their accesses) grows with the
// records, not with their square.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <functional>

#include "sim/boot/testing.h"
#include "sim/report/boot_page.h"
#include "sim/report/report.h"
#include "sim/report/timeline.h"

namespace sim {
namespace {

using sim::testing::kSanitized;

// A boot of the default board whose entry is `entry` instead of the module.
Boot HostBoot(const std::function<void(Machine&)>& entry, const BootLimits& limits = {}) {
  VariableStore store;
  return RunBoot(testing::DefaultBoard(), &store, [&](Platform& p) -> EFI_STATUS {
    entry(p.machine);
    return EFI_SUCCESS;
  }, true, limits);
}

// Each start marked with the next end of its name, whatever lies between.
TEST(BootBounds, MarksPairWithTheNextEndOfTheirName) {
  struct Row {
    std::vector<std::pair<const char*, bool>> marks;  // name, begin
    std::vector<MarkPair> pairs;
  };
  constexpr size_t kNo = MarkPair::kNoEnd;
  Row rows[] = {
      {{{"A", true}, {"A", false}}, {{0, 1}}},
      {{{"A", true}, {"B", true}, {"B", false}, {"A", false}}, {{0, 3}, {1, 2}}},
      {{{"A", true}, {"B", true}, {"A", false}, {"B", false}}, {{0, 2}, {1, 3}}},  // overlapping
      {{{"A", true}, {"A", true}, {"A", false}}, {{0, 2}, {1, 2}}},                // two starts, one end
      {{{"A", false}, {"A", true}, {"B", true}}, {{1, kNo}, {2, kNo}}},            // stopped inside
      {{{"A", true}, {"A", false}, {"A", true}, {"A", false}}, {{0, 1}, {2, 3}}},
  };
  for (const auto& row : rows) {
    Machine m;
    for (const auto& [name, begin] : row.marks) m.AddMark(name, begin);
    auto pairs = PairMarks(m.marks());
    ASSERT_EQ(pairs.size(), row.pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].begin, row.pairs[i].begin) << i;
      EXPECT_EQ(pairs[i].end, row.pairs[i].end) << i;
    }
  }
}

// Hundreds of thousands of marks: pairing them, nesting the phases, counting
// their accesses and rendering every output takes seconds at most (pairing
// each start by a search to its end took minutes).
TEST(BootBounds, ManyMarksArePairedAndRenderedInLinearTime) {
  const int kMarks = kSanitized ? 30000 : 150000;
  struct Row {
    const char* what;
    std::function<void(Machine&)> entry;
    size_t phases, steps;
  } rows[] = {
      {"every start, then every end, each of its own name", [&](Machine& m) {
         for (int i = 0; i < kMarks; ++i) m.AddMark("P" + std::to_string(i), true), m.Read(0xF8000000, 4);
         for (int i = 0; i < kMarks; ++i) m.AddMark("P" + std::to_string(i), false);
       }, (size_t)kMarks + 1, 0},
      {"starts nested in one", [&](Machine& m) {
         for (int i = 0; i < kMarks; ++i) m.AddMark("InitPegPorts", true), m.Read(0xF8000000, 4);
         m.AddMark("InitPegPorts", false);
       }, 2, (size_t)kMarks - 1},
  };
  for (const auto& row : rows) {
    auto start = std::chrono::steady_clock::now();
    Boot boot = HostBoot(row.entry);
    BootOutcome outcome = OutcomeOf(boot);
    size_t bytes = JsonReport(outcome).dump().size() + TextReport(outcome, "t").size();
    TimelineWriter timeline;
    timeline.Add(outcome, [&](const std::string& piece) { bytes += piece.size(); });
    BootPage page("board", 1);
    page.Add(outcome);
    bytes += page.Html().size();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, kSanitized ? 120.0 : 30.0) << row.what;
    EXPECT_EQ(boot.phases.size(), row.phases) << row.what;  // with the entry
    EXPECT_EQ(boot.steps.size(), row.steps) << row.what;
    EXPECT_GT(bytes, (size_t)kMarks) << row.what;
  }
}

// The boot ends as a hang that names the host-time bound (in the host build
// the clock is read every kWorkPerClockRead accesses).
TEST(BootBounds, HostTimeBoundEndsTheBootAsAHang) {
  BootLimits limits;
  limits.host_time_limit_ns = 20000000;  // 20 ms
  auto start = std::chrono::steady_clock::now();
  Boot boot = HostBoot([](Machine& m) {
    for (;;) m.Read(0xF8000000, 4), m.Read(0xF8000004, 4);
  }, limits);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(boot.limit);
  EXPECT_EQ(boot.limit->limit, "host time");
  EXPECT_EQ(boot.limit->value, limits.host_time_limit_ns);
  EXPECT_FALSE(boot.limit->address);  // no guest: no guest address
  EXPECT_TRUE(boot.stopped());
  EXPECT_LT(seconds, 5.0);
  EXPECT_NE(TextReport(OutcomeOf(boot), "t").find("host time"), std::string::npos);
}

// The virtual clock stops at its bound: a stall past it ends the boot there,
// and the time stalled never exceeds the time the boot took.
TEST(BootBounds, VirtualClockEndsTheBootAtItsBound) {
  constexpr uint64_t kLanding = Machine::kClockLimitNs / 1000;  // us
  struct Row {
    const char* what;
    std::function<void(Machine&)> entry;
    uint64_t least_stalled_us;  // what the boot stalled before the bound
  } rows[] = {
      {"the longest 32-bit stalls", [](Machine& m) { for (;;) m.Stall(0xFFFFFFFFull); }, 2000 * 0xFFFFFFFFull},
      {"one stall of 2^63 us", [](Machine& m) { for (;;) m.Stall(1ull << 63); }, 0},
      {"a stall that lands on the bound, then more", [](Machine& m) { for (;;) m.Stall(kLanding); }, kLanding},
      {"a stall that lands on the bound, then reads", [](Machine& m) {
         m.Stall(kLanding);
         for (;;) m.Read(0xF8000000, 4);
       }, kLanding},
      {"... then port writes", [](Machine& m) {
         m.Stall(kLanding);
         for (;;) m.IoWrite(0x80, 1, 1);
       }, kLanding},
  };
  for (const auto& row : rows) {
    Boot boot = HostBoot(row.entry);
    const Machine& m = boot.machine();
    ASSERT_TRUE(boot.limit) << row.what;
    EXPECT_EQ(boot.limit->limit, "virtual clock") << row.what;
    EXPECT_EQ(boot.limit->value, Machine::kClockLimitNs) << row.what;
    EXPECT_LE(m.now_ns(), Machine::kClockLimitNs) << row.what;
    EXPECT_LE(boot.stall_us_total * 1000, m.now_ns()) << row.what;
    EXPECT_GE(boot.stall_us_total, row.least_stalled_us) << row.what;
    ASSERT_FALSE(m.trace.events().empty()) << row.what;
    EXPECT_LE(m.trace.events().back().time_ns, Machine::kClockLimitNs) << row.what;
  }
}

// The host memory a boot's records take stays near the budget: a loop of
// each kind of record, stopped by a lowered budget, leaves no more in use
// than the budget and a little (vectors that double, strings and maps that
// were not charged took twice as much).
// The outcome keeps a bounded number of polls and stalls, whatever the
// trace holds; the timeline says how many it left out.
TEST(BootBounds, OutcomeKeepsBoundedPollsAndStalls) {
  const size_t kPolls = BootOutcome::kMaxPolls + 1000, kStalls = BootOutcome::kMaxStalls + 10;
  Boot boot = HostBoot([&](Machine& m) {
    for (size_t i = 0; i < kPolls; ++i) m.Read(0xF8000000, 4), m.Read(0xF8000000, 4), m.Write(0xF8000004, 4, 0);
    for (size_t i = 0; i < kStalls; ++i) m.Stall(1);
  });
  ASSERT_FALSE(boot.stopped());
  BootOutcome o = OutcomeOf(boot);
  EXPECT_EQ(o.polls.size(), BootOutcome::kMaxPolls);
  EXPECT_EQ(o.polls_left_out, kPolls - BootOutcome::kMaxPolls);
  EXPECT_EQ(o.stalls.size(), BootOutcome::kMaxStalls);
  EXPECT_EQ(o.stalls_left_out, kStalls - BootOutcome::kMaxStalls);
  EXPECT_LE(o.access_rate.samples.size(), BootOutcome::kMaxRateBins + 1);
  nlohmann::json t = nlohmann::json::parse(TimelineWriter().Begin() + TimelineWriter().Add(o) + "]}");
  size_t left_out = 0;
  for (const auto& e : t["traceEvents"]) {
    if (e["name"] == "records left out") {
      ++left_out;
      EXPECT_EQ(e["args"]["polls"], kPolls - BootOutcome::kMaxPolls);
      EXPECT_EQ(e["args"]["stalls"], kStalls - BootOutcome::kMaxStalls);
    }
  }
  EXPECT_EQ(left_out, 1u);
}

TEST(BootBounds, RecordBudgetBoundsTheHostMemoryOfTheRecords) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
  constexpr uint64_t kBudget = 48ull << 20;
  struct Row {
    const char* what;
    std::function<void(Machine&)> entry;
  } rows[] = {
      {"two registers read in turn", [](Machine& m) { for (;;) m.Read(0xF8000000, 4), m.Read(0xF8000004, 4); }},
      {"stalls", [](Machine& m) { for (;;) m.Stall(0); }},
      {"POST codes", [](Machine& m) { for (;;) m.IoWrite(0x80, 1, 0x55); }},
      {"phase marks", [](Machine& m) { for (;;) m.AddMark("DmiVcSetup", true); }},
      {"calls to a register off bus 0", [](Machine& m) { for (;;) m.RecordCall("a call with a name longer than a short string"); }},
  };
  for (const auto& row : rows) {
    malloc_trim(0);
    auto in_use = [] {
      struct mallinfo2 i = mallinfo2();
      return i.uordblks + i.hblkhd;
    };
    size_t before = in_use();
    BootLimits limits;
    limits.record_budget = kBudget;
    Boot boot = HostBoot(row.entry, limits);
    size_t after = in_use();
    ASSERT_TRUE(boot.limit) << row.what;
    EXPECT_EQ(boot.limit->limit, "record budget") << row.what;
    EXPECT_LE(after - before, kBudget + kBudget / 10 + (4u << 20)) << row.what << ": " << ((after - before) >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace sim
