// ConfigurePegPort, WaitPegLinks, FinishPegPort and ApplyPortMaskSettings
// against the PEG link model.
#include <gtest/gtest.h>

#include "linkforge/core/host_bridge.h"
#include "linkforge/peg/test/peg_testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using testing::Card;
using testing::Join;
using testing::kMch;
using testing::PegFixture;

// Each case runs the real table fill and the CPU identity reads against a simulated board, so the
// overrides steer the result the way hardware would. Expected values are width << 4 | speed: 16 <<
// 4 | 2 is 0x102, x16 at speed code 2.
TEST(ConfigurePegPort, SpeedAndWidthWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    UINTN index;      // table entry: 0 D6:F0, 1 D1:F0, 2 D1:F1, 3 D1:F2
    UINT32 capLow;    // Link Capabilities bits 9:0 afterwards
    UINT16 target;    // Link Control 2 bits 3:0
  } cases[] = {
      {"8 GT/s asked, Gen3 fused off: 5 GT/s",
       {"policy.PegMaxLinkSpeed=[3,0,0,0]", "registers.\"00:00.0+0xe8\"=0x00100000"}, 1, 16 << 4 | 2, 2},
      {"8 GT/s asked and allowed", {"policy.PegMaxLinkSpeed=[3,0,0,0]"}, 1, 16 << 4 | 3, 3},
      {"automatic on an older part copies the hardware's speed",
       {"cpu.device_id=0x7E40", "registers.\"00:01.0+0xac\"=0x00000102"}, 1, 16 << 4 | 2, 2},
      {"automatic, newer stepping 3: the hardware's 8 GT/s", {"cpu.stepping=3"}, 1, 16 << 4 | 3, 3},
      {"automatic, stepping 1, platform type 1: speed 0", {"cpu.stepping=1", "cpu.device_id=0x7E54"}, 1, 16 << 4, 0},
      {"automatic, stepping 3, platform type 1: the hardware's speed", {"cpu.stepping=3", "cpu.device_id=0x7E54"}, 1,
       16 << 4 | 3, 3},
      {"x8 x8: D1:F1 advertises x8", {"peg.lane_config=2", "policy.PegMaxLinkSpeed=[0,1,0,0]"}, 2, 8 << 4 | 1, 1},
      {"x8 x4 x4: D1:F0 advertises x8", {"peg.lane_config=0"}, 1, 8 << 4 | 3, 3},
      {"D6:F0 uses PegMaxLinkSpeed[3]", {"policy.PegMaxLinkSpeed=[0,0,0,2]"}, 0, 4 << 4 | 2, 2},
  };
  for (const auto& c : cases) {
    PegFixture f(c.sets);
    PegPortTable table;
    // The lane configuration sits in bits 17:16 of D1:F0 register 0x504. The table must be filled
    // from it first, since ConfigurePegPort takes the port's entry from the table by index.
    FillPegPortTable(&table, (MmioRead32(D1F0Register(0x504)) >> 16) & 3);
    const PegPortEntry& e = table.Entry[c.index];
    sim::RegisterFile& port = f.port(e.Device, e.Function);
    // Taken before the call, so that the check below proves the write merged its ten bits and did
    // not replace the register.
    UINT32 high = port.Peek(0xAC) & ~0x3FFu;
    UINT8 generation = GenerationByte();
    ConfigurePegPort(f.policy(), &table, c.index, generation, ReadStepping(), Gen3Allowed(generation));
    EXPECT_EQ(port.Peek(0xAC) & 0x3FF, c.capLow) << c.name;
    EXPECT_EQ(port.Peek(0xAC) & ~0x3FFu, high) << c.name << ": bits 31:10 kept";
    EXPECT_EQ(port.Peek(0xD0, 2) & 0xF, c.target) << c.name;
  }
}

// D1:F1, table entry 2, is left out of the function list. Its configuration space starts at
// 0xF8009000: device 1 adds 0x8000 and function 1 adds 0x1000.
TEST(ConfigurePegPort, AbsentFunctionIsLeftAlone) {
  PegFixture f({"pci.functions=[\"00:01.0\", \"00:02.0\", \"00:06.0\", \"00:1f.0\"]"});
  PegPortTable table;
  FillPegPortTable(&table, 3);
  size_t mark = f.Mark();
  ConfigurePegPort(f.policy(), &table, 2, 0x50, 9, TRUE);
  EXPECT_EQ(f.Count(TraceEvent::Kind::Write, 0xF80090AC, 0, mark) + f.Count(TraceEvent::Kind::Write, 0xF80090D0, 0, mark),
            0u);
  // The single read at offset 0 is the presence probe, after which the port is given up.
  EXPECT_EQ(f.Reads(0xF8009000, mark), 1u);
}

// Runs one link wait in its constructor and keeps the results. With no saved mask the wait gets a
// null record, so mask and done stay 0 and say nothing about it.
struct Wait {
  Wait(const std::vector<std::string>& sets, std::optional<UINT8> saved, UINT32 laneConfig) : f(sets) {
    PegDataHob hob{};
    hob.Saved.LinkDownMask = saved.value_or(0);
    // Marked after the fixture is built, so register accesses of the host bridge setup are not
    // counted as the wait's.
    mark = f.Mark();
    WaitPegLinks(f.services(), f.stall(), saved ? &hob : nullptr, laneConfig);
    mask = hob.Saved.LinkDownMask;
    done = hob.Saved.LinkWaitDone;
  }
  // A poll of a port shows up as a read of its register 0x11A. A port that is skipped, or already
  // seen up, adds no more reads.
  size_t Polls(UINT8 dev, UINT8 fn) { return f.Reads(ConfigAddress(0, dev, fn, 0x11A), mark); }
  PegFixture f;
  size_t mark;
  UINT8 mask, done;
};

// Mask bits 0 to 3 stand for D1:F0, D1:F1, D1:F2 and D6:F0, and a set bit means no link. Saved
// 0xF4 with three links up gives 0xF4 | 0x0B = 0xFF, which ends the first pass. Saved 0xF0 with
// D1:F0 and D6:F0 up gives 0xF9, so all ten passes run and ~0x09 = 0xF6 is recorded.
TEST(WaitPegLinks, PassesStallsAndRecordedMask) {
  auto allCards = Join({Card("00:01.0"), Card("00:01.1"), Card("00:06.0", 4)});
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::optional<UINT8> saved;
    UINT32 laneConfig;
    size_t passes, stalls;  // passes: reads of host bridge 0x54 + the pass that ended it
    size_t f0, f1, f2, d6;  // reads of each port's 0x11a
    UINT8 mask;
  } cases[] = {
      {"saved 0xf4, x8 x4 x4: D1:F2 not polled, ends at once",
       Join({{"peg.lane_config=0"}, Card("00:01.0"), Card("00:01.1"), Card("00:06.0", 4)}), 0xF4, 0, 1, 0, 1, 1, 0, 1,
       0xF4},
      {"saved 0xf0 under x16: D1:F1, D1:F2 skipped, never complete",
       Join({{"peg.lane_config=3"}, Card("00:01.0"), Card("00:06.0", 4)}), 0xF0, 3, 10, 10, 1, 0, 0, 1, 0xF6},
      {"no record, everything up: still ten passes", Join({{"peg.lane_config=0"}, allCards, Card("00:01.2")}),
       std::nullopt, 0, 10, 10, 1, 1, 1, 1, 0},
      {"no PEG function enabled: ten passes, no stall",
       Join({{"peg.lane_config=0", "registers.\"00:00.0+0x54\"=0"}, allCards}), 0x00, 0, 10, 0, 10, 10, 10, 10, 0xFF},
      {"a link up after three reads", Join({{"peg.lane_config=3", "peg.\"00:01.0\".link_up_reads=3"}, Card("00:01.0")}),
       0xFE, 3, 4, 3, 4, 0, 0, 0, 0xFE},
  };
  for (const auto& c : cases) {
    Wait w(c.sets, c.saved, c.laneConfig);
    size_t reads54 = w.f.Reads(0xF8000054, w.mark);
    // The pass that completes the mask breaks out before reading 0x54, so three reads mean four
    // passes. When nothing completes, each of the ten passes reads it, and the count is taken as
    // it is.
    EXPECT_EQ(reads54 >= 10 ? 10 : reads54 + 1, c.passes) << c.name;
    EXPECT_EQ(w.f.StallsOf(10000, w.mark), c.stalls) << c.name;
    // The total matching the count of 10000 us stalls proves that no stall of another length was
    // made.
    EXPECT_EQ(w.f.Stalls(w.mark).size(), c.stalls) << c.name;
    EXPECT_EQ(w.Polls(1, 0), c.f0) << c.name;
    EXPECT_EQ(w.Polls(1, 1), c.f1) << c.name;
    EXPECT_EQ(w.Polls(1, 2), c.f2) << c.name;
    EXPECT_EQ(w.Polls(6, 0), c.d6) << c.name;
    // Without a record there is nowhere to store the mask and the done flag, so these checks would
    // compare the initial zeros.
    if (c.saved) {
      EXPECT_EQ(w.mask, c.mask) << c.name;
      EXPECT_EQ(w.done, 1) << c.name;
    }
  }
}

// The 0xD34 and 0x250 bits are set on the older generation and on stepping 3 of the newer one, but
// not on stepping 4. The 0x22C and 0x228 values go to the newer generation at both steppings.
TEST(FinishPegPort, WritesByGenerationAndStepping) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    bool d34, p250, p22c;
  } cases[] = {
      {"newer, stepping 4", {"cpu.stepping=4"}, false, false, true},
      {"newer, stepping 3", {"cpu.stepping=3"}, true, true, true},
      {"older generation", {"cpu.device_id=0x7E40"}, true, true, false},
  };
  for (const auto& c : cases) {
    // The two registers start with recognisable patterns so that kept bits show: 0x22C keeps its
    // upper half and gets 0x403C below, while 0x228 changes in its low byte alone, from 0x78 to
    // 0x1C.
    PegFixture f(Join({c.sets, Card("00:01.0"),
                       {"registers.\"00:01.0+0x22c\"=0xABCD1234", "registers.\"00:01.0+0x228\"=0x12345678"}}));
    FinishPegPort(0, 1, 0, GenerationByte(), ReadStepping());
    sim::RegisterFile& p = f.port(1, 0);
    // Bit 21 of 0x1FC is expected in both the DMI window and the port, whatever the generation or
    // stepping.
    EXPECT_EQ(f.machine().dmi().Peek(0x1FC) >> 21 & 1, 1u) << c.name;
    EXPECT_EQ(p.Peek(0x1FC) >> 21 & 1, 1u) << c.name;
    EXPECT_EQ(p.Peek(0xD34) >> 6 & 1, c.d34 ? 1u : 0u) << c.name;
    EXPECT_EQ(p.Peek(0x250) >> 7 & 1, c.p250 ? 1u : 0u) << c.name;
    EXPECT_EQ(p.Peek(0x22C), c.p22c ? 0xABCD403Cu : 0xABCD1234u) << c.name;
    EXPECT_EQ(p.Peek(0x228), c.p22c ? 0x1234561Cu : 0x12345678u) << c.name;
  }
}

TEST(FinishPegPort, RetrainsOnlyALinkThatIsUp) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    size_t retrains, statusReads;
  } cases[] = {
      {"link up, training clears after 3 reads", Card("00:01.0"), 1, 4},
      {"no link: no retrain", Join({Card("00:01.0"), {"peg.\"00:01.0\".link_up_reads=-1"}}), 0, 0},
      {"empty slot", {}, 0, 0},
  };
  for (const auto& c : cases) {
    PegFixture f(c.sets);
    MmioRead16(ConfigAddress(0, 1, 0, 0x11A));  // the link trains as the wait would see it
    // The mark comes after the training read, so that read stays out of the counts.
    size_t mark = f.Mark();
    FinishPegPort(0, 1, 0, 0x50, 9);
    size_t retrains = 0;
    for (size_t i = mark; i < f.machine().trace.size(); ++i) {
      const auto& e = f.machine().trace.events()[i];
      // A retrain is a one-byte write to Link Control of D1:F0 with bit 5, Retrain Link, set. Byte
      // writes that leave the bit clear are not counted.
      retrains += e.kind == TraceEvent::Kind::Write && e.address == 0xF80080B0 && e.width == 1 && (e.value & 0x20);
    }
    EXPECT_EQ(retrains, c.retrains) << c.name;
    // Link Status is polled after a retrain: three reads still see training and the fourth sees it
    // clear, hence 4. With no retrain there is nothing to wait for and the count is 0.
    EXPECT_EQ(f.Reads(0xF80080B2, mark), c.statusReads) << c.name;
  }
}

// A Link Training bit that never clears: the poll gives up and the machine
// names the register.
TEST(FinishPegPort, StuckLinkTrainingIsBounded) {
  PegFixture f(Join({Card("00:01.0"), {"peg.\"00:01.0\".training_reads=-1"}}));
  size_t mark = f.Mark();
  FinishPegPort(0, 1, 0, 0x50, 9);
  // The exact count shows that the poll used its whole limit and then returned.
  EXPECT_EQ(f.Reads(0xF80080B2, mark), kPegPollReads);
  auto stuck = f.machine().StuckPolls();
  // Must stop the test when the list is empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(stuck.empty());
  EXPECT_EQ(stuck.front().where, "00:01.0+0x0b2");
}

// The key packs the four flags with f0 as 8, f1 as 4, f2 as 2 and d6 as 1, so 1, 1, 1, 0 is key 14
// and 0, 0, 1, 1 is key 3. Generation 0x50 also gets the second value; generation 0x40, or
// generation 0 with platform type 2, takes the other column without it.
TEST(ApplyPortMaskSettings, TuningValuesByKeyAndGeneration) {
  struct Case {
    const char* name;
    BOOLEAN f0, f1, f2, d6;
    UINT8 generation;
    UINT16 platformType;
    // An empty value means the register must keep what the test put there. For second it also
    // means that no port's 0x320 is written.
    std::optional<UINT32> mch, second;
  } cases[] = {
      {"key 6, newer", 0, 1, 1, 0, 0x50, 0, 0xB1207851, 25},
      {"key 6, generation 0, platform type 2", 0, 1, 1, 0, 0x00, 2, 0xB1607851, std::nullopt},
      {"key 6, generation 0, platform type 0: nothing", 0, 1, 1, 0, 0x00, 0, std::nullopt, std::nullopt},
      {"key 6, generation 0x40: the other column", 0, 1, 1, 0, 0x40, 0, 0xB1607851, std::nullopt},
      {"key 9 as key 0", 1, 0, 0, 1, 0x50, 0, 0xB1327851, 17},
      {"key 0", 0, 0, 0, 0, 0x50, 0, 0xB1327851, 17},
      {"key 15", 1, 1, 1, 1, 0x50, 0, 0xB124F851, 23},
      {"key 14", 1, 1, 1, 0, 0x40, 1, 0xB1E00851, std::nullopt},
      {"key 3", 0, 0, 1, 1, 0x40, 1, 0xB102D851, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both registers are seeded with values no case expects to be written, so an untouched
    // register can be told from a written one.
    PegFixture f({"registers.\"mch+0x740c\"=0xDEAD", "registers.\"mch+0x7410\"=0xBEEF"});
    size_t mark = f.Mark();
    ApplyPortMaskSettings(c.f0, c.f1, c.f2, c.d6, c.generation, c.platformType);
    EXPECT_EQ(f.machine().mch().Peek(0x740C), c.mch.value_or(0xDEAD)) << c.name;
    EXPECT_EQ(f.machine().mch().Peek(0x7410), c.second.value_or(0xBEEF)) << c.name;
    size_t writes320 = 0;
    // Summed over all PEG ports, whichever flags the case sets: the four writes go with the second
    // value, not with the key.
    for (const PegPortId& p : kPegPorts) writes320 += f.Writes(PegPortRegister(p, 0x320), mark);
    EXPECT_EQ(writes320, c.second ? 4u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace linkforge
