// The lane-parameter settling scan against lane parameters that read as
// constants, cycles and values that wander and then settle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linkforge/core/pei_services.h"
#include "linkforge/gen3/lane_settling.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

using sim::testing::DefaultBoard;
using sim::testing::PlatformFixture;

// Builds one board setting as text: lane 5, index 50 and value "17" give
// lane_params."dev1:5:50"=17. The value goes in unchanged, so it can be a number, a bracketed list
// to cycle through or a braced table.
std::string Lane(unsigned lane, unsigned index, const std::string& value) {
  return "lane_params.\"dev1:" + std::to_string(lane) + ":" + std::to_string(index) + "\"=" + value;
}

// Each case builds its own Scan, so the write counts of one case do not carry over into the next.
struct Scan {
  explicit Scan(std::vector<std::string> sets) : f(sets) {
    LocatePpi(f.services(), &kEfiPeiStallPpiGuid, (VOID**)&stall);
  }
  // Counts passes by the writes to parameter 57 of lane 0, which holds only while the scan writes
  // that parameter once per pass.
  uint64_t passes() { return f.platform().lane_params_dev1[0]->record(0, 57).writes; }
  // Lanes are kept in pairs: lane 5 is entry 2 (5 / 2) and lane 1 within it (5 & 1).
  uint16_t value(unsigned lane, unsigned index) { return f.platform().lane_params_dev1[lane / 2]->value(lane & 1, index); }
  PlatformFixture f;
  EFI_PEI_STALL_PPI* stall = nullptr;
};

TEST(SettleLaneParams, PassesAndMedian) {
  // The expected value is the distinct samples sorted ascending, taken at index count / 2. For
  // [22, 18, 21, 20] that is 18, 20, 21, 22 at index 2, so 21; for [20, 22] it is index 1, so 22.
  // A value that turns constant only after 300 reads still uses up the 1000 passes.
  struct Case {
    const char* name;
    std::string value;  // lane 5, parameter 50
    uint64_t passes;
    uint16_t written;
  } cases[] = {
      {"constant: 202 passes, written back", "17", 202, 17},
      {"two values: the larger, scan never settles", "[20, 22]", 1000, 22},
      {"three values: the middle one", "[20, 21, 22]", 1000, 21},
      {"four values: the third", "[22, 18, 21, 20]", 1000, 21},
      {"five values settle", "[1, 2, 3, 4, 5]", 202, 3},
      {"ten values: the sixth", "[10, 1, 9, 2, 8, 3, 7, 4, 6, 5]", 202, 6},
      {"wander, then settle", "{ cycle = [18, 20, 21, 22], reads = 300, then = 21 }", 1000, 21},
      {"values above 6 bits are taken as their low 6", "[64, 65]", 1000, 1},
  };
  for (const auto& c : cases) {
    Scan s({Lane(5, 50, c.value), Lane(0, 49, "33")});
    SettleLaneParams(s.f.services(), s.stall, 9, 1, 16, 3);
    EXPECT_EQ(s.passes(), c.passes) << c.name;
    EXPECT_EQ(s.value(5, 50), c.written) << c.name;
    // A second lane with its own constant shows that each lane gets its own result back, not the
    // one of lane 5.
    EXPECT_EQ(s.value(0, 49), 33) << c.name;
    EXPECT_EQ(s.value(4, 50), 0) << c.name << ": the other lane of the bundle";
  }
}

// The functions scanned, the control value they get while the scan runs
// (bits 15, 13 and 11, then 0), and the wait before each pass's samples:
// 10 us for 16 lanes, 20 us for fewer.
TEST(SettleLaneParams, FunctionsDisabledPerConfiguration) {
  // The configuration decides the functions on device 1 only: configuration 0 takes three there,
  // but just function 0 on device 6.
  struct Case {
    UINT32 device, config, lanes;
    std::vector<int> functions;
    uint64_t sample_us;
  } cases[] = {{1, 3, 16, {0}, 10},       {1, 2, 16, {0, 1}, 10}, {1, 0, 16, {0, 1, 2}, 10},
               {1, 1, 16, {0}, 10},       {6, 0, 4, {0}, 20},     {1, 3, 8, {0}, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE("device " + std::to_string(c.device) + " config " + std::to_string(c.config) + " lanes " +
                 std::to_string(c.lanes));
    Scan s({});
    // Events before this index come from building the board and must not count as the scan's.
    size_t mark = s.f.machine().trace.size();
    SettleLaneParams(s.f.services(), s.stall, 9, c.device, c.lanes, c.config);
    const auto& ev = s.f.machine().trace.events();
    std::vector<int> touched;
    for (int fn = 0; fn < 3; ++fn) {
      UINT32 c20 = ConfigAddress(0, c.device, fn, kSettlingControl.Offset);
      std::vector<uint64_t> written;
      for (size_t i = mark; i < ev.size(); ++i) {
        if (ev[i].kind == sim::TraceEvent::Kind::Write && ev[i].address == c20) written.push_back(ev[i].value);
      }
      // A function whose control was never written is left out, so the list also proves which
      // functions stay untouched.
      if (written.empty()) continue;
      touched.push_back(fn);
      // 0xA800 is 0x8000 + 0x2000 + 0x0800. Comparing the whole list demands exactly one disable
      // followed by one release.
      EXPECT_EQ(written, (std::vector<uint64_t>{0xA800, 0})) << "function " << fn;
    }
    EXPECT_EQ(touched, c.functions);
    // Constant parameters: 202 passes, each waiting its sample time once.
    size_t samples = 0;
    // Adds 1 for each stall of exactly the sample time, so waits of another length do not disturb
    // the count.
    for (size_t i = mark; i < ev.size(); ++i) samples += ev[i].kind == sim::TraceEvent::Kind::Stall && ev[i].value == c.sample_us;
    EXPECT_EQ(samples, 202u);
  }
}

TEST(SettleLaneParams, Parameters47And56OnlyOnEarlySteppings) {
  // 2 and 3 are the two sides of the limit: 2 still gets the value 64, 3 leaves both parameters at
  // 0.
  for (UINT8 stepping : {2, 3}) {
    Scan s({});
    SettleLaneParams(s.f.services(), s.stall, stepping, 1, 16, 3);
    EXPECT_EQ(s.value(7, 47), stepping <= 2 ? 64 : 0) << int(stepping);
    EXPECT_EQ(s.value(7, 56), stepping <= 2 ? 64 : 0) << int(stepping);
    // Parameters 57 and 58 are written on both steppings, and lane 7 shows that the writes reach
    // past the first pair.
    EXPECT_EQ(s.value(7, 57), 1);
    EXPECT_EQ(s.value(7, 58), 12);
  }
}

TEST(SortSampleValues, Ascending) {
  SampleValueSet set;
  // Count bounds the sort. The repeated 3 must survive, since sorting does not remove duplicates.
  set.Count = 5;
  UINT8 v[5] = {9, 3, 7, 3, 1};
  for (int i = 0; i < 5; ++i) set.Value[i] = v[i];
  SortSampleValues(&set);
  EXPECT_EQ(std::vector<int>(set.Value, set.Value + 5), (std::vector<int>{1, 3, 3, 7, 9}));
}

// Whole boots: the run condition per device and the halt.
TEST(SettlePegLanes, RunConditionAndHalt) {
  // The scan runs when bits 19:16 hold 7 or 15 but not 6, and bits 15:0 are not zero: 0x00070001
  // passes on both counts. Ten distinct values are still accepted, so the halting rows supply at
  // least eleven.
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    bool dev1, dev6, halted;
    uint32_t post80, post84;
  } cases[] = {
      {"condition met on device 1", {"registers.\"00:01.0+0x214\"=0x00070001"}, true, false, false, 0, 0},
      {"bits 19:16 = 6", {"registers.\"00:01.0+0x214\"=0x00060001"}, false, false, false, 0, 0},
      {"bits 15:0 = 0", {"registers.\"00:01.0+0x214\"=0x000F0000"}, false, false, false, 0, 0},
      {"device 6 on its own", {"registers.\"00:06.0+0x214\"=0x000F0010"}, false, true, false, 0, 0},
      {"eleventh value on device 1 lane 5 halts",
       {"registers.\"00:01.0+0x214\"=0x00070001", Lane(5, 49, "[0,1,2,3,4,5,6,7,8,9,10]")}, true, false, true, 0xEE15,
       0xEE},
      // Only parameters 49..54 are sampled: a neighbour that cycles is not.
      {"parameter 55 cycling through eleven values does not halt",
       {"registers.\"00:01.0+0x214\"=0x00070001", Lane(5, 55, "[0,1,2,3,4,5,6,7,8,9,10]")}, true, false, false, 0, 0},
      {"parameter 48 cycling through eleven values does not halt",
       {"registers.\"00:01.0+0x214\"=0x00070001", Lane(5, 48, "[0,1,2,3,4,5,6,7,8,9,10]")}, true, false, false, 0, 0},
      {"eleventh value on device 1 lane 5 parameter 54 halts",
       {"registers.\"00:01.0+0x214\"=0x00070001", Lane(5, 54, "[0,1,2,3,4,5,6,7,8,9,10]")}, true, false, true, 0xEE15,
       0xEE},
      {"eleventh value on device 6 halts",
       {"registers.\"00:06.0+0x214\"=0x00070001", "lane_params.\"dev6:2:54\"=[0,1,2,3,4,5,6,7,8,9,10,11]"}, false, true,
       true, 0xED15, 0xED},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sets = c.sets;
    sets.push_back("policy.PegRxCalibration=1");
    sim::Boot b = sim::RunBoot(DefaultBoard(sets), nullptr);
    // A write to parameter 57 of lane 0 is the sign that the scan ran at all; it is expected even
    // in the boots that halt later.
    EXPECT_EQ(b.platform->lane_params_dev1[0]->record(0, 57).writes > 0, c.dev1) << c.name;
    EXPECT_EQ(b.platform->lane_params_dev6[0]->record(0, 57).writes > 0, c.dev6) << c.name;
    EXPECT_EQ(b.halted, c.halted) << c.name;
    EXPECT_FALSE(b.hang()) << c.name << ": a halt is not a hang";
    if (c.halted) {
      // Exactly one code may appear on each port, so an earlier or repeated code fails the case
      // too.
      EXPECT_EQ(b.machine().post80(), std::vector<uint32_t>{c.post80}) << c.name;
      EXPECT_EQ(b.machine().post84(), std::vector<uint32_t>{c.post84}) << c.name;
      // Halt must be the last event, which shows that the boot did not carry on after the codes.
      EXPECT_EQ(b.machine().trace.events().back().kind, sim::TraceEvent::Kind::Halt) << c.name;
    }
  }
}

}  // namespace
}  // namespace linkforge
