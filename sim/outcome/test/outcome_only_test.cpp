// Every rendering reads only the boot's outcome: rendered after the boot is
// gone (its machine, trace, PEI core and the margin model's records), each
// output is the one rendered while it lived.
#include <gtest/gtest.h>

#include <optional>

#include "sim/boot/boot.h"
#include "sim/boot/testing.h"
#include "sim/outcome/outcome.h"
#include "sim/report/boot_page.h"
#include "sim/report/report.h"
#include "sim/report/timeline.h"
#include "sim/report/timestamps.h"

namespace sim {
namespace {

struct Rendered {
  std::string text, json, timeline, page, timestamps;
};

Rendered Render(const BootOutcome& o) {
  Rendered r;
  r.text = TextReport(o, "t");
  r.json = JsonReport(o).dump();
  TimelineWriter writer;
  r.timeline = writer.Begin(o.source) + writer.Add(o) + writer.End();
  BootPage page("board.toml", 1);
  page.Add(o);
  r.page = page.Html();
  for (const auto& t : StableTimestamps(o)) r.timestamps += std::to_string(t.id) + " " + t.description + "\n";
  for (const auto& t : Timestamps(o)) r.timestamps += std::to_string(t.id) + " " + t.description + "\n";
  return r;
}

TEST(OutcomeOnly, EveryRenderingIsTheSameAfterTheBootIsGone) {
  const auto paths = ShippedBoardPaths(ShippedSet::kBoardsAndFaults);
  ASSERT_GT(paths.size(), 10u);
  for (const auto& path : paths) {
    Board board = Board::Load(path);
    VariableStore store;
    SeedVariables(board, store);
    for (int n = 1; n <= 2; ++n) {  // cold, then warm from the first boot's SaPegData
      SCOPED_TRACE(path + ", boot " + std::to_string(n));
      std::optional<Boot> boot(RunBoot(board, &store));
      boot->source = BootSource{path, {}, {}, "", 2, n, "", false, "test"};
      const Rendered live = Render(OutcomeOf(*boot));
      const BootOutcome outcome = OutcomeOf(*boot);
      boot.reset();
      const Rendered after = Render(outcome);
      EXPECT_EQ(after.text, live.text);
      EXPECT_EQ(after.json, live.json);
      EXPECT_EQ(after.timeline, live.timeline);
      EXPECT_EQ(after.page, live.page);
      EXPECT_EQ(after.timestamps, live.timestamps);
      EXPECT_NE(after.page.find("PegDataHob"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sim
