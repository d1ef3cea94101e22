// The boot outcome holds what the devices and the clock know, with or
// without a trace, on every shipped board.
#include <gtest/gtest.h>

#include "sim/boot/boot.h"
#include "sim/report/boot_outcome.h"

namespace sim {
namespace {

// Boots each listed board twice with the trace on and twice with it off, in step, and compares the
// two outcomes. The traced run also checks the stall total against the sum of its own stall
// events.
TEST(BootOutcome, StallsAndTimeAreTheSameWithTheTraceOff) {
  for (const auto& path : ShippedBoardPaths(ShippedSet::kBoardsAndFaults)) {
    Board board = Board::Load(path);
    // Separate stores keep one run's writes out of the other; both outlive the inner loop, so boot
    // 2 starts from what boot 1 left.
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
      // Only the halt's presence and the number of hangs are compared, not their contents.
      EXPECT_EQ(a.halt.has_value(), b.halt.has_value());
      EXPECT_EQ(a.hangs.size(), b.hangs.size());
    }
  }
}

}  // namespace
}  // namespace sim
