// Lane runs and width codes, and ApplyPegLaneWidths: the lanes walked per
// configuration and reversal, and the two different waits of device 1 and 6.
#include <gtest/gtest.h>

#include "linkforge/peg/test/peg_testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using testing::PegFixture;

// A set status bit marks a bad lane, and the run counts good lanes from start until the first bad
// one. The code grows by steps, not per lane: runs of 4 and 5 both give 0x07, 8 and 15 both give
// 0x0F, and only 16 gives 0x1F.
TEST(LaneRunToWidthCode, RunsInBothDirections) {
  struct Case {
    UINT16 status;
    // Both ends are included, and a start above the end walks downwards. Lane numbers are
    // unsigned, so a downward walk has to stop at lane 0 without stepping below it.
    UINT8 start, end;
    UINT16 code;
  } cases[] = {
      {0xFF00, 0, 15, 0x0F},  // lanes 0-7, lane 8 stops the walk
      {0xFF00, 15, 0, 0x00},  // reversed: lane 15 is bad at once
      {0x0000, 0, 15, 0x1F},
      {0x0000, 15, 0, 0x1F},
      {0xFFF0, 0, 7, 0x07},
      {0xFFF8, 0, 3, 0x03},   // count 3
      {0xFFE0, 0, 15, 0x07},  // count 5
      {0x8000, 0, 15, 0x0F},  // count 15
      {0xFFFE, 0, 15, 0x01},  // count 1
      {0x0000, 4, 4, 0x01},   // a single lane
      {0x0010, 4, 4, 0x00},
      {0x0000, 3, 0, 0x07},   // down to lane 0 and no further
      {0x0000, 7, 4, 0x07},
      {0x0001, 3, 0, 0x03},   // lanes 3, 2, 1; lane 0 stops
      {0x0000, 8, 11, 0x07},
  };
  for (const auto& c : cases) {
    // The casts make the lane numbers print as numbers; a UINT8 would be streamed as a character.
    EXPECT_EQ(LaneRunToWidthCode(c.status, c.start, c.end), c.code)
        << std::hex << c.status << " " << std::dec << (int)c.start << "->" << (int)c.end;
  }
}

struct Widths {
  explicit Widths(std::vector<std::string> sets) : f(sets) {
    mark = f.Mark();
    // The lane configuration is passed in by the caller, so it is read here from bits 17:16 of
    // D1:F0 register 0x504.
    ApplyPegLaneWidths(f.services(), f.stall(), (MmioRead32(D1F0Register(0x504)) >> 16) & 3);
  }
  // Code written to 0x224 bits 4:0 of the port, followed by 0x0800 in 0xF0; 0 none.
  UINT32 Code(UINT8 dev, UINT8 fn) {
    const auto& ev = f.machine().trace.events();
    // Stays 0 if the port's 0x224 is never written, so a test cannot tell an unwritten port from
    // one given code 0.
    UINT32 code = 0;
    size_t writes = 0;
    for (size_t i = mark; i < ev.size(); ++i) {
      if (ev[i].kind != TraceEvent::Kind::Write) continue;
      if (ev[i].address == ConfigAddress(0, dev, fn, 0x224)) {
        ++writes;
        code = ev[i].value & 0x1F;
        // The 0x0800 write must be the very next trace event after the width code, with no read or
        // stall between them.
        EXPECT_TRUE(i + 1 < ev.size() && ev[i + 1].address == ConfigAddress(0, dev, fn, 0xF0) &&
                    ev[i + 1].width == 2 && ev[i + 1].value == 0x0800);
      }
    }
    // A port may get its code at most once per call; a second write would hide the first, since
    // the last value is the one returned.
    EXPECT_LE(writes, 1u);
    return code;
  }
  PegFixture f;
  size_t mark;
};

// The words are what successive reads of the lane status return. The last one repeats, which is
// how a single 0xFFFF keeps a port idle for 100 reads.
std::string Status(const std::string& port, const std::string& words) {
  return "peg.\"" + port + "\".lane_status=" + words;
}

// The configuration splits the 16 lanes among the functions of device 1. In x8 x4 x4 with status
// 0x0200, D1:F0 has lanes 0-7 good (0x0F), D1:F1 stops at lane 9 after one lane (0x01), and D1:F2
// has lanes 12-15 good (0x07). Reversal gives D1:F0 the top lanes, walked downwards: in x8 x8 with
// 0x00FF it then gets 0x0F instead of 0.
TEST(ApplyPegLaneWidths, CodesPerConfigurationAndReversal) {
  const std::string kReversed1 = "registers.\"00:01.0+0xd0c\"=0x00100000";
  const std::string kReversed6 = "registers.\"00:06.0+0xd0c\"=0x00100000";
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    // Zero covers both a port with no good first lane and a function the configuration does not
    // use.
    UINT32 f0, f1, f2, d6;
  } cases[] = {
      {"x16, 0xff00", {"peg.lane_config=3", Status("00:01.0", "[0xFF00]")}, 0x0F, 0, 0, 0x07},
      {"x16, 0xff00 reversed", {"peg.lane_config=3", Status("00:01.0", "[0xFF00]"), kReversed1}, 0, 0, 0, 0x07},
      {"x16, all lanes good", {"peg.lane_config=3", Status("00:01.0", "[0x0000]")}, 0x1F, 0, 0, 0x07},
      {"x8 x4 x4, 0xfff0", {"peg.lane_config=0", Status("00:01.0", "[0xFFF0]")}, 0x07, 0, 0, 0x07},
      {"x8 x4 x4, all good, reversed", {"peg.lane_config=0", Status("00:01.0", "[0x0000]"), kReversed1}, 0x0F, 0x07,
       0x07, 0x07},
      {"x8 x4 x4, lane 9 bad", {"peg.lane_config=0", Status("00:01.0", "[0x0200]")}, 0x0F, 0x01, 0x07, 0x07},
      {"x8 x8, 0x00ff reversed", {"peg.lane_config=2", Status("00:01.0", "[0x00FF]"), kReversed1}, 0x0F, 0, 0, 0x07},
      {"x8 x8, 0x00ff", {"peg.lane_config=2", Status("00:01.0", "[0x00FF]")}, 0, 0x0F, 0, 0x07},
      {"no split rule: nothing on device 1", {"peg.lane_config=1", Status("00:01.0", "[0x0000]")}, 0, 0, 0, 0x07},
      {"device 6 reversed, lane 0 bad: lanes 3-1", {Status("00:06.0", "[0xFFF1]"), kReversed6}, 0x1F, 0, 0, 0x03},
      {"device 6, lane 0 bad", {Status("00:06.0", "[0xFFF1]")}, 0x1F, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto sets = c.sets;
    Widths w(sets);
    EXPECT_EQ(w.Code(1, 0), c.f0) << c.name;
    EXPECT_EQ(w.Code(1, 1), c.f1) << c.name;
    EXPECT_EQ(w.Code(1, 2), c.f2) << c.name;
    EXPECT_EQ(w.Code(6, 0), c.d6) << c.name;
  }
}

TEST(ApplyPegLaneWidths, DeviceOneTakesTheFirstWordThatIsNotIdle) {
  struct Case {
    const char* name;
    const char* words;
    size_t pollStalls;
    UINT32 code;
  } cases[] = {
      {"ready at once", "[0xFF00]", 0, 0x0F},
      {"two idle reads first", "[0xFFFF, 0xFFFF, 0xFF00]", 2, 0x0F},
      // A later word is never looked at: the first non-idle read is used alone.
      {"first non-idle word alone", "[0xFFFF, 0xFFF0, 0x0000]", 1, 0x07},
      {"never leaves idle: 100 reads, nothing written", "[0xFFFF]", 100, 0},
  };
  for (const auto& c : cases) {
    Widths w({"peg.lane_config=3", Status("00:01.0", c.words), Status("00:06.0", "[0xFFF0]")});
    EXPECT_EQ(w.Code(1, 0), c.code) << c.name;
    // The read that ends the wait is not followed by a stall, hence one read more than stalls. On
    // a timeout each of the 100 reads is followed by a stall, so the count is capped at 100.
    EXPECT_EQ(w.f.Reads(0xF8008D08, w.mark), std::min<size_t>(c.pollStalls + 1, 100)) << c.name;
    // 3 ms settle, 1 ms per idle read; device 6 is ready at once.
    EXPECT_EQ(w.f.StallsOf(3000, w.mark), 1u) << c.name;
    EXPECT_EQ(w.f.StallsOf(1000, w.mark), c.pollStalls) << c.name;
  }
}

TEST(ApplyPegLaneWidths, DeviceSixAndsAllReadsAndLooksAtLanes0To3) {
  struct Case {
    const char* name;
    const char* words;
    size_t reads;
    UINT32 code;
  } cases[] = {
      {"0xffff then 0xfff8: lanes 0-2", "[0xFFFF, 0xFFF8]", 2, 0x03},
      {"upper lanes never matter", "[0x000F, 0xFFF0]", 2, 0x07},
      {"accumulated: a lane bad in one read stays bad", "[0xFFFF, 0xFFF0, 0x0000]", 2, 0x07},
      {"never ready: 100 reads, nothing written", "[0xFFFF]", 100, 0},
  };
  for (const auto& c : cases) {
    // D1:F0 is ready on its first read, so the 1 ms stalls counted below belong to device 6 alone.
    Widths w({"peg.lane_config=3", Status("00:01.0", "[0x0000]"), Status("00:06.0", c.words)});
    // Only bits 3:0 decide. A first word of 0x000F still counts as idle although its upper lanes
    // are good; 0xFFF0 then shows lanes 0-3 good, a run of four and code 0x07.
    EXPECT_EQ(w.Code(6, 0), c.code) << c.name;
    EXPECT_EQ(w.f.Reads(0xF8030D08, w.mark), c.reads) << c.name;
    EXPECT_EQ(w.f.StallsOf(1000, w.mark), c.reads == 100 ? 100u : c.reads - 1) << c.name;
  }
}

}  // namespace
}  // namespace linkforge
