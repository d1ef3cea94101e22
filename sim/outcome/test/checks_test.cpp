// The port rules the outcome reads a second time: which PortDisableMask bit
// each cleared device enable is, how each lane configuration splits D1's
// lanes and which ports it leaves without any.
#include <gtest/gtest.h>

#include "sim/outcome/checks.h"

namespace sim {
namespace {

TEST(Checks, PortDisableMaskFromTheClearedDeviceEnables) {
  const uint32_t all = kDevenHostBridge | kDevenD1F0 | kDevenD1F1 | kDevenD1F2 | kDevenIgd | kDevenD6F0;
  struct Case {
    uint32_t cleared;
    unsigned mask;
  } cases[] = {{0, 0},          {kDevenD1F0, 8},         {kDevenD1F1, 4},
               {kDevenD1F2, 2}, {kDevenD6F0, 1},         {kDevenD1F1 | kDevenD6F0, 5},
               {kDevenIgd, 0},  {all & ~kDevenHostBridge, 15}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortDisableMaskOf(all, all & ~c.cleared), c.mask) << std::hex << c.cleared;
  }
  // A bit set by the boot is no disable.
  EXPECT_EQ(PortDisableMaskOf(all & ~kDevenD1F0, all), 0u);
  EXPECT_EQ(PortDisableBitOf(1, 2), 2u);
  EXPECT_EQ(PortDisableBitOf(6, 0), 1u);
  EXPECT_EQ(PortDisableBitOf(2, 0), 0u);
}

TEST(Checks, LaneConfigurationSplitsD1) {
  struct Case {
    unsigned config, function;
    std::optional<LaneRange> lanes;
    bool no_lanes;
  } cases[] = {
      {0, 0, LaneRange{0, 7}, false},  {0, 1, LaneRange{8, 11}, false}, {0, 2, LaneRange{12, 15}, false},
      {1, 0, std::nullopt, false},     {1, 1, std::nullopt, false},     {1, 2, std::nullopt, false},
      {2, 0, LaneRange{0, 7}, false},  {2, 1, LaneRange{8, 15}, false}, {2, 2, std::nullopt, true},
      {3, 0, LaneRange{0, 15}, false}, {3, 1, std::nullopt, true},      {3, 2, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PegLaneConfig " + std::to_string(c.config) + " D1:F" + std::to_string(c.function));
    std::optional<LaneRange> got = PegLanesOf(c.config, c.function);
    ASSERT_EQ(got.has_value(), c.lanes.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.lanes->first);
      EXPECT_EQ(got->last, c.lanes->last);
    }
    EXPECT_EQ(PegPortHasNoLanes(c.config, 1, (uint8_t)c.function), c.no_lanes);
  }
  // D6 has its own four lanes whatever D1's configuration.
  for (unsigned config = 0; config < 4; ++config) EXPECT_FALSE(PegPortHasNoLanes(config, 6, 0));
}

}  // namespace
}  // namespace sim
