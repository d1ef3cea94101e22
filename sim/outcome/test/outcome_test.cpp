// The boot outcome holds what the devices and the clock know, with or
// without a trace, on every shipped board.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/boot/boot.h"
#include "sim/boot/testing.h"
#include "sim/outcome/outcome.h"
#include "sim/report/report.h"

namespace sim {
namespace {

TEST(BootOutcome, StallsAndTimeAreTheSameWithTheTraceOff) {
  for (const auto& path : ShippedBoardPaths(ShippedSet::kBoardsAndFaults)) {
    Board board = Board::Load(path);
    VariableStore traced_store, quiet_store;
    SeedVariables(board, traced_store);
    SeedVariables(board, quiet_store);
    for (int boot = 1; boot <= 2; ++boot) {
      Boot traced = RunBoot(board, &traced_store, true);
      Boot quiet = RunBoot(board, &quiet_store, false);
      BootOutcome a = OutcomeOf(traced), b = OutcomeOf(quiet);
      SCOPED_TRACE(path + ", boot " + std::to_string(boot));
      uint64_t traced_stalls = 0;
      for (const auto& e : traced.machine().trace.events()) {
        if (e.kind == TraceEvent::Kind::Stall) traced_stalls += e.value;
      }
      EXPECT_EQ(a.stall_us_total, traced_stalls);
      EXPECT_EQ(a.stall_us_total, b.stall_us_total);
      EXPECT_EQ(a.end_ns, b.end_ns);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.halt.has_value(), b.halt.has_value());
      EXPECT_EQ(a.hangs.size(), b.hangs.size());
    }
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// What the report reads off the accesses (the Gen3 winner by the margin
// sums, the walk's active ports, the wait, the sizes) agrees with what the
// module stored, first boot (searched) and second (re-applied) alike.
TEST(BootOutcome, ReportAndModuleAgreeOnEveryShippedBoard) {
  size_t searched = 0, reapplied = 0, active = 0;
  for (const auto& path : ShippedBoardPaths(ShippedSet::kBoardsAndFaults)) {
    Board board = Board::Load(path);
    VariableStore store;
    SeedVariables(board, store);
    for (int n = 1; n <= 2; ++n) {
      Boot boot = RunBoot(board, &store);
      BootOutcome o = OutcomeOf(boot);
      EXPECT_TRUE(o.Disagreements().empty()) << path << ", boot " << n << ":\n" << Joined(o.Disagreements());
      for (const auto& b : o.gen3.bundles) {
        searched += b.mode == Gen3Mode::kSearched && boot.peg_data_hob;
        reapplied += b.mode == Gen3Mode::kReapplied && boot.peg_data_hob;
      }
      if (o.peg) {
        for (const auto& p : o.peg->ports) active += p.active;
      }
    }
  }
  // The checks had something to compare.
  EXPECT_GT(searched, 0u);
  EXPECT_GT(reapplied, 0u);
  EXPECT_GT(active, 0u);
}

// A report whose reading and the stored state disagree says so as an error,
// in its section of the text and the JSON.
TEST(BootOutcome, DisagreementIsAnErrorInTextAndJson) {
  struct Case {
    const char* name;
    std::function<void(Boot&)> tamper;
    const char* section;
    const char* error;
  } cases[] = {
      {"stored preset",
       [](Boot& b) { (*b.peg_data_hob)[36 + 2] = 9; /* BundlePreset[2] */ },
       "gen3", "bundle 2: the margin sums pick preset "},
      {"link wait not recorded",
       [](Boot& b) { (*b.peg_data_hob)[45] = 0; /* LinkWaitDone */ },
       "peg", "the link wait ran but LinkWaitDone is 0"},
      {"MMIO size",
       [](Boot& b) {
         for (auto& v : b.policy_after) {
           if (v.name == "MmioSize") v.values[0] = 2048;
         }
       },
       "sizing", "the module wrote MmioSize 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariableStore store;
    Boot boot = RunBoot(testing::DefaultBoard({}), &store);
    ASSERT_TRUE(OutcomeOf(boot).Disagreements().empty());
    ASSERT_TRUE(boot.peg_data_hob);
    c.tamper(boot);
    BootOutcome o = OutcomeOf(boot);
    ASSERT_EQ(o.Disagreements().size(), 1u) << Joined(o.Disagreements());
    EXPECT_NE(o.Disagreements()[0].find(c.error), std::string::npos) << o.Disagreements()[0];
    EXPECT_NE(TextReport(o, "t").find("  ERROR: " + o.Disagreements()[0].substr(std::strlen(c.section) + 2)),
              std::string::npos);
    nlohmann::json j = JsonReport(o);
    ASSERT_TRUE(j[c.section].contains("errors")) << j[c.section].dump();
    EXPECT_NE(j[c.section]["errors"][0].get<std::string>().find(c.error), std::string::npos);
  }
}

}  // namespace
}  // namespace sim
