// Speed changes, error sampling and the two margin tests against the PEG
// link and margin model of the default board (x16 card at 8 GT/s).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linkforge/core/pei_services.h"
#include "linkforge/core/phases.h"
#include "linkforge/gen3/margin.h"
#include "linkforge/gen3/port_registers.h"
#include "sim/boot/testing.h"
#include "sim/hw/peg_margin.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using sim::testing::PlatformFixture;

// The default board with its links brought up (no search), margin model
// from `sets` on top.
struct Gen3Fixture {
  // With() has to be static because it runs before the member f exists. The ports are initialised
  // here, so every test starts with a trained link and takes a mark to leave the bring-up out of
  // its counts.
  explicit Gen3Fixture(std::vector<std::string> sets) : f(With(std::move(sets))) {
    EarlyHostBridgeSetup(f.policy());
    InitPegPorts(f.services(), f.policy());
    LocatePpi(f.services(), &kEfiPeiStallPpiGuid, (VOID**)&stall);
  }
  static std::vector<std::string> With(std::vector<std::string> sets) {
    // Placed first, so a test's own settings follow it in the list.
    sets.insert(sets.begin(), "policy.PegPresetSearch=0");
    return sets;
  }
  // The current trace length, to be passed as "from" to the helpers below so that they see only
  // later events.
  size_t mark() { return f.machine().trace.size(); }
  // Returns the waits in order and in microseconds, so a 50 ms wait shows as 50000.
  std::vector<uint64_t> Stalls(size_t from) {
    std::vector<uint64_t> out;
    const auto& ev = f.machine().trace.events();
    for (size_t i = from; i < ev.size(); ++i) {
      if (ev[i].kind == TraceEvent::Kind::Stall) out.push_back(ev[i].value);
    }
    return out;
  }
  size_t Reads(size_t from, UINT32 address) {
    size_t n = 0;
    const auto& ev = f.machine().trace.events();
    for (size_t i = from; i < ev.size(); ++i) n += ev[i].kind == TraceEvent::Kind::Read && ev[i].address == address;
    return n;
  }
  // Keeps order and repeats, which lets a test compare the whole sequence written to one register.
  std::vector<UINT32> Writes(size_t from, UINT32 address) {
    std::vector<UINT32> out;
    const auto& ev = f.machine().trace.events();
    for (size_t i = from; i < ev.size(); ++i) {
      if (ev[i].kind == TraceEvent::Kind::Write && ev[i].address == address) out.push_back((UINT32)ev[i].value);
    }
    return out;
  }
  // The low four bits of Link Status are the current speed: 1 is 2.5 GT/s, 2 is 5 GT/s and 3 is 8
  // GT/s.
  UINT16 Speed() { return PciRead16(0, 1, 0, kLinkStatus) & 0xF; }
  PlatformFixture f;
  EFI_PEI_STALL_PPI* stall = nullptr;
};

const char* kMargin = "peg.\"00:01.0\".margin";
std::string Set(const std::string& key, const std::string& value) { return std::string(kMargin) + "." + key + "=" + value; }
// Gives all eleven presets the same limit, as in [12,12,...,12], so a result does not depend on
// which preset the link is using.
std::string AllPresets(int step) {
  std::string s = "[";
  for (int i = 0; i < 11; ++i) s += (i ? "," : "") + std::to_string(step);
  return s + "]";
}

TEST(MarginStep, DwellSamplingTimes) {
  // A clean bundle: first sample after half the dwell, then every tenth.
  struct Case {
    const char* name;
    // The first wait is dwell / 2 and the poll step dwell / 10, both in whole milliseconds, with a
    // step of 0 raised to 1. Dwell 9 waits 4 ms, then samples at 4, 5, 6, 7, 8 and 9. Dwell 1 has
    // a half of 0, so it samples without a first wait.
    UINT32 dwell;
    std::vector<uint64_t> stalls;
    size_t samples;
  } cases[] = {
      {"dwell 100: t = 50, 60 .. 100", 100, {50000, 10000, 10000, 10000, 10000, 10000}, 6},
      {"dwell 10", 10, {5000, 1000, 1000, 1000, 1000, 1000}, 6},
      {"dwell 0: one sample at once", 0, {}, 1},
      {"dwell 5: poll step taken as 1 ms", 5, {2000, 1000, 1000, 1000}, 4},
      {"dwell 1: samples at 0 and 1 ms", 1, {1000}, 2},
      {"dwell 9", 9, {4000, 1000, 1000, 1000, 1000, 1000}, 6},
  };
  for (const auto& c : cases) {
    // A limit of 63 keeps step 12 free of errors, so the test ends after one step and the trace
    // holds a single dwell.
    Gen3Fixture g({Set("table", AllPresets(63))});
    size_t m = g.mark();
    UINT32 r = TableMarginTest(g.f.services(), g.stall, 0, 1, 0, c.dwell, 12, 0, 0, 3);
    EXPECT_EQ(r, 12u) << c.name;
    EXPECT_EQ(g.Stalls(m), c.stalls) << c.name;
    // One read of the bundle's first lane error register per sample, one more to clear stale errors.
    EXPECT_EQ(g.Reads(m, ConfigAddress(0, 1, 0, kBundleLaneError0.Offset)), c.samples + 1) << c.name;
  }
}

TEST(TableMarginTest, StepReached) {
  // The test walks down from the start and returns the first step without errors. Step 4 is the
  // last one tried, so failing them all returns 3, and a start below 4 comes back as it is. A link
  // that has left 8 GT/s gives 0 instead, whatever the table allows. An error delay of 9 ms falls
  // inside the 10 ms dwell, one of 11 ms does not.
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    UINT32 start;
    UINT32 result;
  } cases[] = {
      {"clean at 12 from 16", {Set("table", AllPresets(12))}, 16, 12},
      {"fails every step down to 4", {Set("table", AllPresets(2))}, 12, 3},
      {"start below 4 returns it", {Set("table", AllPresets(2))}, 3, 3},
      {"start 0", {}, 0, 0},
      {"link drops to 5 GT/s after a failed step", {Set("table", AllPresets(6)), Set("fallback_step", "8")}, 12, 0},
      {"fallback below the margin: the dropped link fails the step", {Set("table", AllPresets(12)), Set("fallback_step", "8")}, 12, 0},
      {"errors later than the dwell are never seen", {Set("table", AllPresets(2)), Set("error_after_ms", "11")}, 12, 12},
      {"errors within the dwell are", {Set("table", AllPresets(7)), Set("error_after_ms", "9")}, 12, 7},
      {"start above the table is taken as 23", {Set("table", AllPresets(63))}, 40, 23},
      {"per-bundle override", {Set("table", AllPresets(5)), std::string(kMargin) + ".bundle.\"0\".table=" + AllPresets(9)}, 12, 9},
  };
  for (const auto& c : cases) {
    Gen3Fixture g(c.sets);
    // The expected steps hold only for a link at 8 GT/s, so a link that failed to train ends the
    // test here.
    ASSERT_EQ(g.Speed(), 3) << c.name;
    size_t m = g.mark();
    EXPECT_EQ(TableMarginTest(g.f.services(), g.stall, 0, 1, 0, 10, c.start, 0, 0, 3), c.result) << c.name;
    // The stress is always switched off on return.
    EXPECT_EQ(MmioRead32(ConfigAddress(0, 1, 0, kMarginEnableLane0.Offset)) & kMarginEnable, 0u) << c.name;
    EXPECT_EQ(MmioRead32(ConfigAddress(0, 1, 0, kMarginEnableLane1.Offset)) & kMarginEnable, 0u) << c.name;
    // Needed because the enable bits could read 0 without having been touched. Starts 0 and 3
    // stress no step, yet the off state must still be written.
    EXPECT_FALSE(g.Writes(m, ConfigAddress(0, 1, 0, kMarginEnableLane0.Offset)).empty()) << c.name << ": off state written";
  }
}

// Each step is stressed with its code from the margin code table, then the
// stress is switched off with step and code 0.
TEST(TableMarginTest, CodesFollowTheTable) {
  // The single 0 at the end of each list also shows that the stress passes straight from one step
  // to the next, without being switched off in between.
  struct Case {
    const char* name;
    UINT32 clean_at, start;
    std::vector<UINT32> steps, codes;
  } cases[] = {
      {"start 16, clean at 12: code 0xe1 only", 12, 16, {16, 15, 14, 13, 12, 0}, {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0}},
      {"start 23, failing down to 4: every step's code", 2, 23,
       {23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 0},
       {0x00, 0x80, 0x40, 0x80, 0x40, 0x80, 0x40, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xC1, 0xC0, 0xA1, 0x81, 0x80,
        0x61, 0x41, 0}},
  };
  for (const auto& c : cases) {
    Gen3Fixture g({Set("table", AllPresets(c.clean_at))});
    size_t m = g.mark();
    TableMarginTest(g.f.services(), g.stall, 0, 1, 0, 10, c.start, 0, 0, 3);
    std::vector<UINT32> codes, steps;
    // The code sits in bits 17:10 of its register and the step in bits 16:11 of its own: code 0xE1
    // is written as 0x38400, step 16 as 0x8000. Step 23 uses code 0, the same as the off state, so
    // only the step list tells those two apart.
    for (UINT32 v : g.Writes(m, ConfigAddress(0, 1, 0, kMarginCode.Offset))) codes.push_back((v >> 10) & 0xFF);
    for (UINT32 v : g.Writes(m, ConfigAddress(0, 1, 0, kMarginStep.Offset))) steps.push_back((v >> 11) & 0x3F);
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(codes, c.codes) << c.name;
  }
}

TEST(OffsetMarginTest, StepReachedAndParametersRestored) {
  // The walk ends as in the table test: the first clean step, or 3 when all steps down to 4 fail.
  // Both directions must reach the same step.
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    UINT32 start;
    UINT8 direction;
    UINT32 result;
  } cases[] = {
      {"clean at 10 from 20", {Set("offset", AllPresets(10))}, 20, 0, 10},
      {"direction 1", {Set("offset", AllPresets(10))}, 20, 1, 10},
      {"fails every step", {Set("offset", AllPresets(1))}, 20, 1, 3},
      {"start below 4", {Set("offset", AllPresets(1))}, 3, 0, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sets = c.sets;
    // Two different nonzero values on the two lanes make a lost, swapped or still shifted
    // parameter visible after the test.
    sets.push_back("lane_params.\"dev1:0:49\"=30");
    sets.push_back("lane_params.\"dev1:1:50\"=25");
    Gen3Fixture g(sets);
    EXPECT_EQ(OffsetMarginTest(g.f.services(), g.stall, 0, 1, 0, 10, c.start, 0, c.direction, 9), c.result) << c.name;
    const auto& a = *g.f.platform().lane_params_dev1[0];
    EXPECT_EQ(a.value(0, 49), 30) << c.name;
    EXPECT_EQ(a.value(1, 50), 25) << c.name;
    // Lane 0 was given no value for parameter 50, so it must be back at 0 and not hold the 25 of
    // lane 1.
    EXPECT_EQ(a.value(0, 50), 0) << c.name;
  }
}

TEST(OffsetMarginTest, LinkNotAtGen3FailsEveryStep) {
  // With a limit of 63 the offsets themselves cause no errors, which leaves the link speed as the
  // only reason to fail.
  Gen3Fixture g({Set("offset", AllPresets(63))});
  SetLinkSpeed(g.f.services(), g.stall, 0, 1, 0, 2);
  ASSERT_EQ(g.Speed(), 2);
  // Steps 8 down to 4 all fail and 3 is returned, whereas the table test reports 0 for a dropped
  // link.
  EXPECT_EQ(OffsetMarginTest(g.f.services(), g.stall, 0, 1, 0, 0, 8, 0, 0, 9), 3u);
}

TEST(LinkSpeed, RetrainAndSpeedChange) {
  Gen3Fixture g({});
  size_t m = g.mark();
  // Already at 8 GT/s: nothing but the Link Status read.
  EXPECT_EQ(SetLinkSpeed(g.f.services(), g.stall, 0, 1, 0, 3), 0u);
  EXPECT_TRUE(g.Writes(m, ConfigAddress(0, 1, 0, kLinkControl2.Offset)).empty());
  EXPECT_TRUE(g.Stalls(m).empty());
  // Training clears on the 4th read: 3 waits per retrain, two retrains.
  EXPECT_EQ(SetLinkSpeed(g.f.services(), g.stall, 0, 1, 0, 1), 6u);
  EXPECT_EQ(g.Speed(), 1);
  EXPECT_EQ(SetLinkSpeed(g.f.services(), g.stall, 0, 1, 0, 3), 6u);
  EXPECT_EQ(g.Speed(), 3);
}

TEST(LinkSpeed, RetrainGivesUpAfter100Waits) {
  // The return value is the number of waits, so 100 is what a caller sees when training never
  // ends; no separate error is reported.
  struct Case {
    const char* name;
    const char* reads;
    UINT32 waits;
  } cases[] = {{"clears at once", "0", 0}, {"never clears", "-1", 100}};
  for (const auto& c : cases) {
    Gen3Fixture g({std::string("peg.\"00:01.0\".training_reads=") + c.reads});
    size_t m = g.mark();
    EXPECT_EQ(RetrainLink(g.f.services(), g.stall, 0, 1, 0), c.waits) << c.name;
    EXPECT_EQ(g.Stalls(m).size(), c.waits) << c.name;
  }
}

TEST(ErrorSampling, ResultsAndClearing) {
  Gen3Fixture g({Set("table", AllPresets(4))});
  // Clean lanes at 8 GT/s: 0, and nothing written.
  size_t m = g.mark();
  EXPECT_EQ(CheckBundleErrors(0, 1, 0, 0, 3), 0u);
  EXPECT_EQ(CheckPortErrors(0, 1, 0), 0u);
  EXPECT_TRUE(g.Writes(m, ConfigAddress(0, 1, 0, kPortError1C4.Offset)).empty());
  // A failing stress: errors on the bundle and the port, cleared in order.
  SetBundleMargin(TRUE, 10, MarginCodeTable[10], 0);
  // Marked again so that the writes that set up the stress stay out of the order checked below.
  m = g.mark();
  EXPECT_EQ(CheckBundleErrors(0, 1, 0, 0, 3), 1u);
  std::vector<UINT32> order;
  for (const auto& e : g.f.machine().trace.events()) {
    // Skips events before the mark by comparing element addresses, which works because the events
    // lie in one contiguous array. CheckBundleErrors must have logged something by now, or element
    // m would not exist.
    if (&e < &g.f.machine().trace.events()[m] || e.kind != TraceEvent::Kind::Write) continue;
    // Subtracting the base address of D1:F0 leaves the plain register offset, the form used in the
    // expected list.
    order.push_back(e.address - ConfigAddress(0, 1, 0, 0));
  }
  std::vector<UINT32> expected = {kDeviceStatus.Offset, kLaneErrorStatus.Offset, kPortError1D0.Offset, kPortError1C4.Offset, kPortErrorC34.Offset};
  // All eight bundles of the port are cleared, though only bundle 0 was stressed. Their registers
  // are 0x20 apart, so those of bundle 2 lie 0x40 above those of bundle 0.
  for (UINT32 k = 0; k < 8; ++k) {
    expected.push_back(kBundleLaneError0.Offset + 0x20 * k);
    expected.push_back(kBundleLaneError1.Offset + 0x20 * k);
  }
  EXPECT_EQ(order, expected);
  // The stress is still on here. The first call used up its errors, so a caller must keep the
  // first result and not sample again to confirm it.
  EXPECT_EQ(CheckBundleErrors(0, 1, 0, 0, 3), 0u) << "errors of a setting show once";
  SetBundleMargin(FALSE, 0, 0, 0);
  // Not at 8 GT/s: nonzero with clean lanes.
  SetLinkSpeed(g.f.services(), g.stall, 0, 1, 0, 2);
  // A link at another speed counts as failing, so a margin step cannot pass on a link that has
  // dropped.
  EXPECT_NE(CheckBundleErrors(0, 1, 0, 0, 3), 0u);
  EXPECT_EQ(CheckPortErrors(0, 1, 0), 1u);
}

TEST(ErrorSampling, BundlesClearedPerPort) {
  // Configuration 0 splits the eight bundles 4 + 2 + 2 over functions 0 to 2, and configuration 2
  // splits them 4 + 4. Each other pair listed, such as function 3 of configuration 0, gives the
  // full 8.
  struct Case {
    UINT32 config, function, bundles;
  } cases[] = {{0, 0, 4}, {0, 1, 2}, {0, 2, 2}, {0, 3, 8}, {2, 0, 4}, {2, 1, 4}, {2, 2, 8}, {1, 0, 8}, {3, 2, 8}};
  for (const auto& c : cases) EXPECT_EQ(PortBundleCount(c.config, c.function), c.bundles) << c.config << "/" << c.function;
}

}  // namespace
}  // namespace linkforge
