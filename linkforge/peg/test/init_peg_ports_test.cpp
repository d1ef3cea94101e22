// InitPegPorts: the port walk and its decisions for every lane configuration,
// the power-down writes, the generation and stepping rows, the saved link
// state, S3 resume and a missing Stall PPI.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "linkforge/peg/test/peg_testing.h"
#include "linkforge/core/test/boot_testing.h"
#include "sim/report/report.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using testing::Card;
using testing::Join;
using testing::kMch;
using testing::PegFixture;

// The order is shared by everything below: index i is both the position of a port's letter in an
// outcome string and its index in a widths list, so reordering this array means rewriting every
// expected row.
const PegPortId kPorts[4] = {{1, 0}, {1, 1}, {1, 2}, {6, 0}};

// Per port, D1:F0 D1:F1 D1:F2 D6:F0: A active and finished, O link off
// only (Link Disable, still enabled), D disabled and hidden, - untouched.
std::string Outcome(PegFixture& f, size_t from) {
  std::string s;
  for (const auto& p : kPorts) {
    bool linkOff = (f.port(p.Device, p.Function).Peek(0xB0) & 0x10) != 0;
    bool hidden = !f.machine().Visible(p.Device, p.Function);
    // A write to port register 0x1FC serves as the mark of a finished port. Only writes from the
    // given trace position on count, so writes made while the fixture was set up cannot make a
    // port look finished.
    bool finished = f.Writes(PegPortRegister(p, 0x1FC), from) != 0;
    // The tests run in order and the first match wins: link off is D when the port is also hidden
    // and O when it is still visible, whether or not the port was finished. The final '?' is left
    // for a port that was finished and kept its link but is hidden; no expected string contains
    // it, so such a port fails its row.
    s += finished && !linkOff && !hidden ? 'A' : hidden && linkOff ? 'D' : linkOff ? 'O' : !finished ? '-' : '?';
  }
  return s;
}

// Runs InitPegPorts once on a newly built machine and keeps that machine for inspection. Each
// instance has its own fixture, so registers and trace entries of one case cannot reach the next.
struct Walked {
  explicit Walked(const std::vector<std::string>& sets) : f(sets) {
    // Taken after the fixture is built and before the call, so that searches starting here see
    // only what InitPegPorts did.
    mark = f.Mark();
    status = InitPegPorts(f.services(), f.policy());
  }
  PegFixture f;
  size_t mark;
  EFI_STATUS status;
};

// Each row is checked from three sides: the state of the ports, the tuning word and, where given,
// the widths. In the OADD rows D1:F0 is empty but a later function of device 1 is in use; function
// 0 stays visible because PCI enumeration looks for it before the other functions.
TEST(InitPegPorts, PortWalkDecisionsForEveryLaneConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    const char* outcome;  // D1:F0 D1:F1 D1:F2 D6:F0
    UINT32 tuning;        // MCH 0x740c, by PortDisableMask
    // Maximum Link Width in Link Capabilities, D1:F0 D1:F1 D1:F2 D6:F0 (not checked when empty).
    std::vector<UINT32> widths = {};
  } cases[] = {
      {"x16: card on D1:F0 and D6:F0", Join({{"peg.lane_config=3"}, Card("00:01.0"), Card("00:06.0", 4)}), "ADDA",
       0xB1207851, {16, 8, 4, 4}},
      {"x16: nothing at all", {"peg.lane_config=3"}, "DDDD", 0xB124F851},
      {"x8 x8: D1:F0 empty, D1:F1 card", Join({{"peg.lane_config=2"}, Card("00:01.1")}), "OADD", 0xB103F851,
       {8, 8, 4, 4}},
      {"x8 x8: D1:F0 card, D1:F1 empty", Join({{"peg.lane_config=2"}, Card("00:01.0")}), "ADDD", 0xB1007851},
      {"x8 x8: both empty", {"peg.lane_config=2"}, "DDDD", 0xB124F851},
      {"x8 x4 x4: all three cards", Join({{"peg.lane_config=0"}, Card("00:01.0"), Card("00:01.1"), Card("00:01.2")}),
       "AAAD", 0xB1127851, {8, 4, 4, 4}},
      {"x8 x4 x4: only D1:F1", Join({{"peg.lane_config=0"}, Card("00:01.1")}), "OADD", 0xB103F851},
      {"x8 x4 x4: only D1:F2", Join({{"peg.lane_config=0"}, Card("00:01.2")}), "ODAD", 0xB10C7851},
      {"x8 x4 x4: only D1:F0", Join({{"peg.lane_config=0"}, Card("00:01.0")}), "ADDD", 0xB1007851},
      {"x8 x4 x4: D1:F0 and D1:F2", Join({{"peg.lane_config=0"}, Card("00:01.0"), Card("00:01.2")}), "ADAD",
       0xB10C7851},
      {"no split rule: nothing is disabled on device 1", {"peg.lane_config=1"}, "---D", 0xB1127851, {16, 8, 4, 4}},
      {"no split rule: cards are finished", Join({{"peg.lane_config=1"}, Card("00:01.0"), Card("00:01.2")}), "A-AD",
       0xB1127851},
      {"keep enabled, x16, nothing: configuration still disables F1, F2",
       {"peg.lane_config=3", "policy.KeepPegPortsEnabled=1"}, "-DD-", 0xB1207851},
      {"keep enabled, x8 x8, nothing: D1:F2 only", {"peg.lane_config=2", "policy.KeepPegPortsEnabled=1"}, "--D-",
       0xB123F851},
      {"keep enabled: a card whose link never comes up is finished, not retrained",
       Join({{"peg.lane_config=3", "policy.KeepPegPortsEnabled=1", "peg.\"00:01.0\".link_up_reads=-1"},
             Card("00:01.0")}),
       "ADD-", 0xB1207851},
      {"a link that never comes up is vacant",
       Join({{"peg.lane_config=3", "peg.\"00:01.0\".link_up_reads=-1"}, Card("00:01.0")}), "DDDD", 0xB124F851},
      {"a slot reporting a card with nothing behind it is vacant",
       {"peg.lane_config=3", "peg.\"00:01.0\".present=true"}, "DDDD", 0xB124F851},
      {"a card without presence detect is absent",
       Join({{"peg.lane_config=3"}, Card("00:01.0"), {"peg.\"00:01.0\".present=false"}}), "DDDD", 0xB124F851},
  };
  for (const auto& c : cases) {
    Walked w(c.sets);
    EXPECT_EQ(w.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(Outcome(w.f, w.mark), c.outcome) << c.name;
    EXPECT_EQ(w.f.machine().mch().Peek(0x740C), c.tuning) << c.name;
    // The bound is the length of the row's own list, so a row without widths skips this check.
    for (size_t i = 0; i < c.widths.size(); ++i) {
      // Shifts bind tighter than &, so this takes bits 9:4. A port limited to x16 holds 16 << 4 =
      // 0x100 there, which reads back as 16.
      EXPECT_EQ(w.f.port(kPorts[i].Device, kPorts[i].Function).Peek(0xAC) >> 4 & 0x3F, c.widths[i])
          << c.name << ": port " << i;
    }
  }
}

// Follows the link test through the trace: bus numbers assigned, a write to bus 1, a read of D1:F0
// register 0x11A, bus numbers restored. The seeded register 0x18 has distinct outer bytes, 0xAA
// and 0xBB, so the test also shows that only the two middle bytes, the secondary and subordinate
// bus numbers, go to 1 and back.
TEST(InitPegPorts, LinkTestUsesBusOneAndCleansUpWhateverTheOutcome) {
  for (bool linkUp : {true, false}) {
    // The preset search of step 9 probes bus 1 the same way: kept out.
    Walked w(Join({{"peg.lane_config=3", "policy.PegPresetSearch=0", "registers.\"00:01.0+0x18\"=0xAA0000BB",
                    std::string("peg.\"00:01.0\".link_up_reads=") + (linkUp ? "0" : "-1")},
                   Card("00:01.0")}));
    SCOPED_TRACE(linkUp ? "link up" : "no link");
    const auto& ev = w.f.machine().trace.events();
    // Zero means not seen yet. The test position keeps its first match after a probe while the
    // others keep their last, so another probe after the status read would break the expected
    // order.
    size_t set = 0, probe = 0, test = 0, clear = 0;
    for (size_t i = w.mark; i < ev.size(); ++i) {
      if (ev[i].kind == TraceEvent::Kind::Write && ev[i].address == 0xF8008018 && ev[i].value == 0xAA0101BB) set = i;
      // Bus 1, device 0, function 0 lies 1 << 20 above the configuration base 0xF8000000. The
      // write counts only once the bus numbers are set, since before that the port would not
      // forward it.
      if (ev[i].kind == TraceEvent::Kind::Write && ev[i].address == 0xF8100000 && ev[i].width == 2 && set) probe = i;
      if (ev[i].kind == TraceEvent::Kind::Read && ev[i].address == 0xF800811A && probe && !test) test = i;
      if (ev[i].kind == TraceEvent::Kind::Write && ev[i].address == 0xF8008018 && ev[i].value == 0xAA0000BB) clear = i;
    }
    EXPECT_TRUE(set && probe > set && test > probe && clear > test);
    // The restored value must hold at the end too, not just appear at some point in the trace.
    EXPECT_EQ(w.f.port(1, 0).Peek(0x18), 0xAA0000BBu);
    // With the link down nothing else is in use on device 1, so the port ends up hidden; with the
    // link up it must stay visible.
    EXPECT_EQ(w.f.machine().Visible(1, 0), linkUp);
  }
}

// The disabled ports get bit 0 of 0xD10 only in the stepping 3 rows, while bit 0 of 0x7010 also
// depends on no port being in use. The last row presets that bit to 1, so reading 0 there proves
// that it was cleared and not merely left alone.
TEST(InitPegPorts, PowerDownWritesBySteppingAndGeneration) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    bool card;        // D1:F1 holds a working card
    bool d10;         // register 0xD10 bit 0 on the disabled ports
    bool allOffBit;   // MCH 0x7010 bit 0
  } cases[] = {
      {"newer stepping 3, all empty", {"peg.lane_config=0", "cpu.stepping=3"}, false, true, true},
      {"newer stepping 0, all empty: 0x7010 bit 0 cleared", {"peg.lane_config=0", "cpu.stepping=0"}, false, false, false},
      {"newer stepping 2: no late-stepping bit", {"peg.lane_config=0", "cpu.stepping=2"}, false, false, true},
      {"older generation", {"peg.lane_config=0", "cpu.device_id=0x7E40"}, false, false, true},
      {"one card: 0x7010 bit 0 cleared",
       Join({{"peg.lane_config=0", "cpu.stepping=3", "registers.\"mch+0x7010\"=1"}, Card("00:01.1")}), true, true, false},
  };
  for (const auto& c : cases) {
    Walked w(c.sets);
    sim::RegisterFile& hb = *w.f.machine().Function(0, 0, 0);
    if (!c.card) {
      // 0x200E is 0x2000 + 0x8 + 0x4 + 0x2. With no card anywhere, all of these device-enable bits
      // in the host bridge must be gone.
      EXPECT_EQ(hb.Peek(0x54, 2) & 0x200E, 0u) << c.name << ": bits 1, 2, 3 and 13 cleared";
      for (const auto& p : kPorts) {
        EXPECT_NE(w.f.port(p.Device, p.Function).Peek(0xB0) & 0x10, 0u) << c.name;
        EXPECT_EQ(w.f.port(p.Device, p.Function).Peek(0xD10) & 1, c.d10 ? 1u : 0u) << c.name;
      }
    } else {
      // The row with a card uses stepping 3, where disabled ports do get the bit, so D1:F1 at 0
      // next to D1:F2 at 1 shows that the write is chosen per port.
      EXPECT_EQ(w.f.port(1, 1).Peek(0xD10) & 1, 0u) << c.name << ": an active port keeps 0xD10";
      EXPECT_EQ(w.f.port(1, 2).Peek(0xD10) & 1, 1u) << c.name;
    }
    EXPECT_EQ(w.f.machine().mch().Peek(0x7010) & 1, c.allOffBit ? 1u : 0u) << c.name;
  }
}

// Which steps run, by generation and stepping.
TEST(InitPegPorts, GenerationAndSteppingRows) {
  // Each flag stands for a group of steps and is checked through one register that the group
  // leaves a trace in. Every row with the early steps also has the recipe steps, which the write
  // counts below rely on.
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    bool early, recipe, laneWidths, payload, wait;
    UINT8 rxCalibration;  // after
    bool gen3Raise;       // Link Control 2 raised and 100 ms settle
  } cases[] = {
      {"older generation", {"cpu.device_id=0x7E40", "cpu.stepping=0"}, false, false, false, false, false, 2, false},
      {"newer stepping 0", {"cpu.stepping=0"}, true, true, true, true, true, 1, true},
      {"newer stepping 1", {"cpu.stepping=1"}, true, true, false, false, true, 1, true},
      {"newer stepping 2", {"cpu.stepping=2"}, true, true, false, false, true, 1, true},
      {"newer stepping 3", {"cpu.stepping=3"}, false, true, false, false, true, 0, false},
      {"newer stepping 9", {"cpu.stepping=9"}, false, true, false, false, true, 0, false},
      {"newer stepping 9, calibration on", {"cpu.stepping=9", "policy.PegRxCalibration=1"}, false, true, false, false,
       true, 1, true},
      {"newer stepping 1, calibration off", {"cpu.stepping=1", "policy.PegRxCalibration=0"}, true, true, false, false,
       true, 0, false},
  };
  for (const auto& c : cases) {
    auto sets = c.sets;
    // Presets bits 7:5 of Device Control, the Max Payload Size field, to all ones, so that the
    // payload step shows as a change to 0 and its absence as 0xE0 left in place.
    sets.push_back("registers.\"00:01.0+0xa8\"=0x000000E0");
    Walked w(sets);
    PegFixture& f = w.f;
    EXPECT_EQ(f.Writes(testing::kDmi + 0xC30, w.mark) != 0, c.early) << c.name;
    // One register tells three cases apart: three writes when both the early and the recipe steps
    // run, two for the recipe steps alone, none for neither.
    EXPECT_EQ(f.Writes(0xF8008C24, w.mark), c.early ? 3u : (c.recipe ? 2u : 0u)) << c.name;
    EXPECT_EQ(f.Writes(0xF8008250, w.mark) != 0, c.recipe) << c.name;
    // Port register 0x250 bit 2: set on all four ports for the link preparation, clear after the wait.
    for (const auto& p : kPorts) {
      const uint32_t at = PegPortRegister(p, 0x250);
      // The bit is set and later cleared again, so the final register value cannot show that it
      // was ever set; the whole trace since the mark has to be searched.
      bool set = false;
      for (size_t i = w.mark; i < f.machine().trace.size(); ++i) {
        const auto& e = f.machine().trace.events()[i];
        set |= e.kind == TraceEvent::Kind::Write && e.address == at && (e.value & 4) != 0;
      }
      EXPECT_EQ(set, c.recipe) << c.name << ": 00:0" << int(p.Device) << "." << int(p.Function);
      EXPECT_EQ(f.port(p.Device, p.Function).Peek(0x250) & 4, 0u) << c.name;
    }
    EXPECT_EQ(f.Writes(0xF8008D08, w.mark) != 0, c.laneWidths) << c.name;
    EXPECT_EQ(f.port(1, 0).Peek(0xA8) & 0xE0, c.payload ? 0u : 0xE0u) << c.name;
    // WaitPegLinks reads the host bridge's device-enable register once per pass, and without a
    // saved link state it makes all ten passes. The check is a lower bound, so reads of the same
    // register by other steps do not disturb it.
    EXPECT_EQ(f.Reads(0xF8000054, w.mark) >= 10, c.wait) << c.name;
    // Without an explicit setting the field ends as 1 for steppings 0 to 2 and as 0 for 3 and 9,
    // while the older generation leaves it at 2. An explicit 0 or 1 is kept whatever the stepping,
    // and the speed raise follows the resulting value.
    EXPECT_EQ(GetLinkConfig(f.policy())->PegRxCalibration, c.rxCalibration) << c.name;
    EXPECT_EQ(f.StallsOf(100000, w.mark), c.gen3Raise ? 1u : 0u) << c.name;
    if (c.gen3Raise) {
      // Bits 3:0 of Link Control 2 are the Target Link Speed: 3 is 8 GT/s on D1:F0, 2 is 5 GT/s on
      // D6:F0.
      EXPECT_EQ(f.port(1, 0).Peek(0xD0, 2) & 0xF, 3u) << c.name;
      EXPECT_EQ(f.port(6, 0).Peek(0xD0, 2) & 0xF, 2u) << c.name;
    }
  }
}

TEST(InitPegPorts, OlderGenerationCapsTheSpeedAtFiveGt) {
  Walked w(Join({{"cpu.device_id=0x7E40", "peg.lane_config=3"}, Card("00:01.0")}));
  // The mask keeps the width in bits 9:4 and the speed in bits 3:0, so x16 at 5 GT/s is 0x100 | 2
  // = 0x102. Link Status, the upper half of the dword at 0xB0, has the same layout, hence the
  // shift by 16 below.
  EXPECT_EQ(w.f.port(1, 0).Peek(0xAC) & 0x3FF, 16u << 4 | 2);
  EXPECT_EQ(w.f.port(1, 0).Peek(0xB0) >> 16 & 0x3FF, 16u << 4 | 2) << "trained at 5 GT/s x16";
}

TEST(InitPegPorts, LaneSelectNeedsRevision22) {
  for (int revision : {21, 22}) {
    // The selected lane's register has bit 19 set beforehand: it is cleared.
    Walked w({"policy.Revision=" + std::to_string(revision), "policy.PegLaneSelectEnable=1", "policy.PegLaneSelect=5",
              "registers.\"00:01.0+0xd0c\"=0x000F0000", "registers.\"00:01.0+0xa50\"=0x00080000"});
    UINT32 d0c = w.f.port(1, 0).Peek(0xD0C);
    if (revision == 21) {
      EXPECT_EQ(w.f.Writes(0xF8008D0C, w.mark), 0u);
      continue;
    }
    EXPECT_EQ(d0c >> 16 & 0xF, 5u);
    for (UINT32 n = 0; n < 16; ++n) {
      // Bit 19 ends up set on the fifteen lanes that were not selected and clear on lane 5 alone.
      EXPECT_EQ(w.f.port(1, 0).Peek(0xA00 + 0x10 * n) >> 19 & 1, n == 5 ? 0u : 1u) << n;
    }
  }
}

// SaPegData of a boot where only D1:F0 had a link; the second boot's wait.
TEST(InitPegPorts, SavedLinkStateShortensTheWaitOnlyWhenAllowed) {
  // With only D1:F0 up, the first boot saves ~0x01 = 0xFE. On the second boot 0xFE | 0x01 is 0xFF
  // in the first pass, and WaitPegLinks leaves before its stall: one pass, no stall. When the
  // saved mask is not used, that value is never reached and all ten passes stall.
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    unsigned passes, stalls;
  } cases[] = {
      {"LPC bit set, saved state used", {}, 1, 0},
      {"LPC 0xa2 bit 5 clear", {"registers.\"00:1f.0+0xa0\"=0"}, 10, 10},
      {"PegUseSavedLinkState 0", {"policy.PegUseSavedLinkState=0"}, 10, 10},
      {"no record below revision 21", {"policy.Revision=20"}, 10, 10},
  };
  for (const auto& c : cases) {
    // Both boots share this store, which is how the link state saved by the first reaches the
    // second. It is new for each row, so the first boot always starts without a saved state.
    sim::VariableStore store;
    sim::Board board = testing::PegBoard(c.sets, "default.toml");
    sim::Boot first = sim::RunBoot(board, &store);
    sim::Boot second = sim::RunBoot(board, &store);
    nlohmann::json wait = sim::JsonReport(second)["peg"]["link_wait"];
    EXPECT_EQ(wait["passes"], c.passes) << c.name;
    EXPECT_EQ(wait["stalls"], c.stalls) << c.name;
    EXPECT_EQ(sim::JsonReport(first)["peg"]["link_wait"]["passes"], 10) << c.name;
  }
}

TEST(InitPegPorts, FinalLinkDownMaskInTheRecord) {
  sim::VariableStore store;
  sim::Boot boot = sim::RunBoot(testing::PegBoard(Join({{"peg.lane_config=0"}, Card("00:01.1")})), &store);
  ASSERT_TRUE(boot.peg_data_hob);
  // The record data starts at byte 24 of the HOB, after the 8-byte header and the 16-byte GUID,
  // which puts the mask at 24 + 22 and the wait-done flag at 24 + 21. D1:F1 is bit 1, so the mask
  // is ~0x02 = 0xFD.
  EXPECT_EQ((*boot.peg_data_hob)[46], 0xFD) << "only D1:F1 up";
  EXPECT_EQ((*boot.peg_data_hob)[45], 1);
}

// Boot mode 17 is the PI value for S3 resume. A failure of GetBootMode or NotifyPpi becomes the
// result of InitPegPorts, and the last row uses a failing NotifyPpi to show that a normal boot
// never gets as far as calling it.
TEST(InitPegPorts, S3ResumeRegistersTheEndOfPeiCallback) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    EFI_STATUS status;
    size_t notifies;
  } cases[] = {
      {"normal boot", {}, EFI_SUCCESS, 0},
      {"S3 resume", {"boot.mode=17"}, EFI_SUCCESS, 1},
      {"GetBootMode fails", {"boot.mode=17", "boot.get_boot_mode_fails=true"}, EFI_DEVICE_ERROR, 0},
      {"NotifyPpi fails on S3 resume", {"boot.mode=17", "boot.notify_ppi_fails=true"}, EFI_OUT_OF_RESOURCES, 0},
      {"NotifyPpi fails on a normal boot: not called", {"boot.notify_ppi_fails=true"}, EFI_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    Walked w(c.sets);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.f.pei().NotifyCount(kEfiEndOfPeiPhasePpiGuid), c.notifies) << c.name;
  }
}

TEST(InitPegPorts, S3ResumeRaisesTheSmiFromTheRecordAtEndOfPei) {
  sim::Boot boot = sim::RunBoot(testing::PegBoard({"boot.mode=17"}, "default.toml"), nullptr);
  ASSERT_TRUE(boot.entry_returned);
  EXPECT_EQ(boot.machine().software_smis(), (std::vector<uint8_t>{0xA5}));
  // Registered during InitPegPorts, before the memory-discovered notify.
  std::vector<std::string> notifies;
  // The call log is in call order, so filtering it keeps the order of registration. The size check
  // below must stop the test on a mismatch, because the first element is read right after it.
  for (const auto& call : boot.pei().calls()) {
    if (call.service == "NotifyPpi") notifies.push_back(sim::PeiCore::Name(call.guid));
  }
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_EQ(notifies[0], sim::PeiCore::Name(kEfiEndOfPeiPhasePpiGuid));
}

// No Stall PPI: nothing is timed, so no port is touched; the record and the
// S3 path remain.
TEST(InitPegPorts, WithoutStallPpiNoPortIsTouched) {
  // S3 mode is set as well, so the test shows that EFI_NOT_FOUND is returned only after the
  // callback has been registered.
  Walked w(Join({{"boot.stall_ppi=false", "boot.mode=17"}, Card("00:01.0")}));
  EXPECT_EQ(w.status, EFI_NOT_FOUND);
  const auto& ev = w.f.machine().trace.events();
  for (size_t i = w.mark; i < ev.size(); ++i) {
    EXPECT_NE(ev[i].kind, TraceEvent::Kind::Write) << sim::Trace::Format(ev[i]);
    EXPECT_NE(ev[i].kind, TraceEvent::Kind::Stall);
  }
  EXPECT_NE(w.f.pei().FindGuidHob(kPegDataHobGuid), nullptr);
  EXPECT_EQ(w.f.pei().NotifyCount(kEfiEndOfPeiPhasePpiGuid), 1u);
  // Nothing was written, so D1:F1 is still visible even though it holds no card.
  EXPECT_TRUE(w.f.machine().Visible(1, 1));
}


// Port settings beyond their fields write what their in-field bits write: a
// lane select (19:16) selects the lane its low bits name; a speed (3:0)
// stays below the width field and Link Control 2's Enter Compliance.
TEST(OutOfFieldPolicy, PortSettingsAreCutToTheirFields) {
  // Each case pairs an oversized setting with the in-field one that must give the same writes:
  // 0x12 & 0xF = 2 and 0x13 & 0xF = 3. Uncut, a lane select of 0x13 would also set bit 20 of the
  // register, and as lane 19 it would match none of the sixteen lanes.
  testing::OutOfFieldCase cases[] = {
      {"speeds 0x12 and 0x13 (Link Capabilities 3:0 below the width, Link Control 2 3:0 below Enter Compliance)",
       {"policy.PegMaxLinkSpeed=[0, 0x12, 0, 0x13]"},
       {"policy.PegMaxLinkSpeed=[0, 2, 0, 3]"}},
      {"lane select 0x13 (4-bit field 19:16 and the lane the loop picks)",
       {"policy.PegLaneSelectEnable=1", "policy.PegLaneSelect=0x13"},
       {"policy.PegLaneSelectEnable=1", "policy.PegLaneSelect=0x03"}},
  };
  testing::ExpectCutToTheirFields(cases);
}

}  // namespace
}  // namespace linkforge
