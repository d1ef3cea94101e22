// DMI virtual channels: the policy's enables merged into DmiTcVcPpi, TC
// masks, VC Resource Control values, Extended VC Count, which entries are
// awaited, the hub's step between, and the bounded negotiation poll.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "linkforge/core/pei_services.h"
#include "linkforge/core/phases.h"
#include "linkforge/dmi/dmi.h"
#include "linkforge/core/test/boot_testing.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"
#include "sim/report/report.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using sim::testing::PlatformFixture;

// The trace records absolute addresses, so the tests add register offsets to this base. A board
// with another DMI window would make the counts come out as zero.
constexpr UINT32 kDmiWindow = 0xFED18000;  // default board

// Builds one override string, for example dmi_tc_vc.VcId=[0,5,6,7]. Values are written in decimal,
// so 0xFFFFFFFF becomes 4294967295.
std::string Array(const char* key, const std::vector<uint64_t>& v) {
  std::string s = std::string("dmi_tc_vc.") + key + "=[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Runs DmiVcSetup once on a fresh fixture and keeps what the tests inspect: the PPI it edits, its
// status and the point in the trace where it began.
struct VcRun {
  explicit VcRun(const std::vector<std::string>& sets) : f(sets) {
    EarlyHostBridgeSetup(f.policy());
    LocatePpi(f.services(), &kDmiTcVcPpiGuid, (VOID**)&tcVc);
    // Taken after EarlyHostBridgeSetup and the PPI lookup, so their accesses are not counted as
    // DmiVcSetup's.
    mark = f.machine().trace.size();
    status = DmiVcSetup(f.services(), f.policy());
  }
  // Counts accesses from mark onward whose start address matches exactly. An access that merely
  // covers the offset, such as a wider one starting lower, is not counted.
  size_t Count(TraceEvent::Kind kind, UINT32 offset) {
    size_t n = 0;
    const auto& ev = f.machine().trace.events();
    for (size_t i = mark; i < ev.size(); ++i) n += ev[i].kind == kind && ev[i].address == kDmiWindow + offset;
    return n;
  }
  PlatformFixture f;
  DmiTcVcPpi* tcVc = nullptr;
  size_t mark;
  EFI_STATUS status;
};

// Each control value is bit 31 for enabled, the VC ID in 26:24 and a mask of the traffic classes
// mapped to that entry. In the third case the map is {2,2,1,0,0,0,0,0} with entry 2 off: TC0 and
// TC1 move to entry 0, TC2 stays on entry 1, and entry 1 gets 0x80000000 | 1 << 24 | 1 << 2 =
// 0x81000004.
TEST(DmiVcSetup, MergesEnablesMovesClassesAndProgramsEachEntry) {
  // Serves both as the register's starting content and as the table's mark for "never written", so
  // no programmed entry may expect this value.
  constexpr UINT32 kUntouched = 0x12345678;
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::array<UINT8, 4> enable;     // in the PPI afterwards
    std::array<UINT32, 8> map;       // in the PPI afterwards
    std::array<UINT32, 4> control;   // VC Resource Control afterwards (kUntouched: never written)
    UINT8 extCount;                  // Port VC Capability 1 low byte afterwards
  } cases[] = {
      {"VC1 off: TC7 moves to entry 0, entry 1 untouched",
       {"policy.DmiVc1Enable=0", Array("TcVcMap", {0, 0, 0, 0, 0, 0, 0, 1})},
       {1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x800000FF, kUntouched, kUntouched, kUntouched}, 0x00},
      {"all on, TC0 on 0, TC1..7 on 1",
       {"policy.DmiVc1Enable=1", "policy.DmiVc2Enable=1", "policy.DmiVc3Enable=1",
        Array("TcVcMap", {0, 1, 1, 1, 1, 1, 1, 1})},
       {1, 1, 1, 1}, {0, 1, 1, 1, 1, 1, 1, 1}, {0x80000001, 0x810000FE, 0x82000000, 0x83000000}, 0x01},
      {"entry 0 off by the platform: not programmed, still receives classes",
       {Array("VcEnable", {0, 0, 0, 0}), "policy.DmiVc1Enable=1", "policy.DmiVc2Enable=0",
        Array("TcVcMap", {2, 2, 1, 0, 0, 0, 0, 0})},
       {0, 1, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0}, {kUntouched, 0x81000004, kUntouched, kUntouched}, 0x01},
      {"Extended VC Count from entry 1 alone",
       {"policy.DmiVc1Enable=0", "policy.DmiVc2Enable=1", "policy.DmiVc3Enable=1",
        Array("TcVcMap", {0, 0, 0, 0, 2, 2, 3, 3})},
       {1, 0, 1, 1}, {0, 0, 0, 0, 2, 2, 3, 3}, {0x8000000F, kUntouched, 0x82000030, 0x830000C0}, 0x00},
      {"Enable neither 0 nor 1: not programmed, its classes stay",
       {Array("VcEnable", {2, 0, 0, 0}), "policy.DmiVc1Enable=1", "policy.DmiVc3Enable=2",
        Array("TcVcMap", {0, 0, 3, 3, 1, 1, 0, 0})},
       {2, 1, 0, 2}, {0, 0, 3, 3, 1, 1, 0, 0}, {kUntouched, 0x81000030, kUntouched, kUntouched}, 0x01},
      {"map values above 3 name no entry and stay",
       {"policy.DmiVc1Enable=1", Array("TcVcMap", {0, 4, 7, 0xFFFFFFFF, 1, 0, 0, 1})},
       {1, 1, 0, 0}, {0, 4, 7, 0xFFFFFFFF, 1, 0, 0, 1}, {0x80000061, 0x81000090, kUntouched, kUntouched}, 0x01},
      {"VC IDs come from the PPI",
       {"policy.DmiVc1Enable=1", Array("VcId", {0, 5, 6, 7}), Array("TcVcMap", {0, 0, 0, 0, 0, 0, 0, 1})},
       {1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}, {0x8000007F, 0x85000080, kUntouched, kUntouched}, 0x01},
  };
  for (const auto& c : cases) {
    // Every VC Resource Control starts at kUntouched, Port VC Capability 1 at 0xFF.
    std::vector<std::string> sets = c.sets;
    // The four VC Resource Control offsets, 12 bytes apart. They must agree with the 0x14 + 12 * n
    // used in the checks below.
    const char* regs[] = {"0x14", "0x20", "0x2c", "0x38"};
    for (int n = 0; n < 4; ++n) sets.push_back(std::string("registers.\"dmi+") + regs[n] + "\"=" + std::to_string(kUntouched));
    // Starting from all ones shows both halves of the update: the low three bits must be replaced,
    // even by zero, and the upper five must survive.
    sets.push_back("registers.\"dmi+0x04\"=0xFF");
    // A new fixture for each case, because DmiVcSetup changes the PPI's enables and map in place.
    VcRun r(sets);
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.name;
    // A fatal check, since the loops below dereference the pointer. It ends the whole test, not
    // just this case.
    ASSERT_NE(r.tcVc, nullptr);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(r.tcVc->VcEntry[n].Enable, c.enable[n]) << c.name << " entry " << n;
    for (int t = 0; t < 8; ++t) EXPECT_EQ(r.tcVc->TcVcMap[t], c.map[t]) << c.name << " TC" << t;
    for (int n = 0; n < 4; ++n) {
      // Over an old value of 0x12345678: (old AND 0xF8FFFF01) OR new fields.
      UINT32 want = c.control[n] == kUntouched ? kUntouched : (kUntouched & 0xF8FFFF01) | c.control[n];
      // For example, 0x12345678 AND 0xF8FFFF01 is 0x10345600, and OR 0x800000FF gives 0x903456FF.
      // Leftover ID or class bits from the old value would show up here.
      EXPECT_EQ(r.f.machine().dmi().Peek(0x14 + 12 * n), want) << c.name << " entry " << n << std::hex << " 0x" << want;
      // The final value alone cannot tell an untouched register from one rewritten with its old
      // content, so the writes are counted as well.
      EXPECT_EQ(r.Count(TraceEvent::Kind::Write, 0x14 + 12 * n), c.control[n] == kUntouched ? 0u : 1u) << c.name;
      // Awaited exactly when programmed.
      EXPECT_EQ(r.Count(TraceEvent::Kind::Read, 0x1A + 12 * n) > 0, c.control[n] != kUntouched) << c.name << " entry " << n;
    }
    // 0xF8 is what remains of the initial 0xFF once bits 2:0 are cleared. An extCount of 1
    // therefore reads back as 0xF9.
    EXPECT_EQ(r.f.machine().dmi().Peek(0x04, 1), 0xF8u | c.extCount) << c.name;
  }
}

TEST(DmiVcSetup, HubVcSetupRunsBetweenProgrammingAndTheWait) {
  VcRun r({});
  const auto& ev = r.f.machine().trace.events();
  // Zero stands for "not seen".
  size_t lastWrite = 0, call = 0, firstStatus = 0;
  for (size_t i = r.mark; i < ev.size(); ++i) {
    // Overwritten to the end of the trace, so it holds the last write of the whole run. A write
    // after the hub's call would break the order check.
    if (ev[i].kind == TraceEvent::Kind::Write) lastWrite = i;
    if (ev[i].kind == TraceEvent::Kind::Call && ev[i].text == "HubVcSetup") call = i;
    if (ev[i].kind == TraceEvent::Kind::Read && ev[i].address == kDmiWindow + 0x1A && firstStatus == 0) firstStatus = i;
  }
  ASSERT_NE(call, 0u);
  EXPECT_LT(lastWrite, call);
  // Also fails if no status read happened, because firstStatus would still be 0.
  EXPECT_LT(call, firstStatus);
}

TEST(DmiVcSetup, MissingPpisProgramNothing) {
  // Removes one PPI at a time, with VC1 requested so that there would be something to program.
  for (const char* missing : {"boot.hub_dmi_ppi=false", "boot.dmi_tc_vc_ppi=false"}) {
    PlatformFixture f({missing, "policy.DmiVc1Enable=1"});
    EarlyHostBridgeSetup(f.policy());
    DmiTcVcPpi* tcVc = nullptr;
    LocatePpi(f.services(), &kDmiTcVcPpiGuid, (VOID**)&tcVc);
    size_t mark = f.machine().trace.size();
    EXPECT_EQ(DmiVcSetup(f.services(), f.policy()), EFI_SUCCESS) << missing;
    const auto& ev = f.machine().trace.events();
    for (size_t i = mark; i < ev.size(); ++i) {
      EXPECT_NE(ev[i].kind, TraceEvent::Kind::Write) << missing;
      EXPECT_NE(ev[i].kind, TraceEvent::Kind::Call) << missing;
      if (ev[i].kind == TraceEvent::Kind::Read) {
        // Restricts where reads may go without requiring one.
        EXPECT_EQ(ev[i].address, 0xF8000068u) << missing << ": only the window base";
      }
    }
    // The pointer is null in the run without the TC/VC PPI. In the other run, the policy's
    // DmiVc1Enable=1 would have turned entry 1 on, so a 0 shows that the enables were not merged.
    if (tcVc) {
      EXPECT_EQ(tcVc->VcEntry[1].Enable, 0) << missing << ": description left as the platform made it";
    }
  }
}

TEST(WaitDmiVcNegotiation, ReadsUntilPendingClears) {
  // Entry 1 stays pending for five reads, so the sixth sees it clear. Entry 0 is clear on its
  // first read.
  VcRun r({"policy.DmiVc1Enable=1", "dmi.vc_negotiation_reads=[0,5,0,0]"});
  EXPECT_EQ(r.Count(TraceEvent::Kind::Read, 0x1A), 1u);
  EXPECT_EQ(r.Count(TraceEvent::Kind::Read, 0x26), 6u);
  EXPECT_TRUE(r.f.machine().StuckPolls().empty());
}

TEST(WaitDmiVcNegotiation, StuckPendingGivesUpAndTheBootNamesTheRegister) {
  {
    VcRun r({"policy.DmiVc1Enable=1", "dmi.vc_negotiation_reads=[-1,0,0,0]"});
    // A count of -1 never clears, so the poll must use its full budget and stop exactly there.
    EXPECT_EQ(r.Count(TraceEvent::Kind::Read, 0x1A), kDmiPollReads);
    EXPECT_EQ(r.Count(TraceEvent::Kind::Read, 0x26), 1u) << "the next entry is still awaited";
  }
  // VC1 is not overridden here, so entry 1 is awaited only because the default board enables it.
  // Its status register is 0x1A + 12 = 0x26.
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard({"dmi.vc_negotiation_reads=[2,-1,2,2]"}), nullptr);
  EXPECT_TRUE(boot.entry_returned);
  ASSERT_TRUE(boot.hang() != nullptr);
  EXPECT_EQ(boot.hang()->where, "dmi+0x026");
}


// A VcId beyond its 3-bit field (26:24) writes what its low bits write.
TEST(OutOfFieldPolicy, VcIdIsCutToItsField) {
  // 9 is binary 1001 and keeps 001, while 0xFF keeps 111, hence 1 and 7 in the second set. VC3 is
  // enabled so that entry 3's ID reaches its register.
  testing::OutOfFieldCase cases[] = {
      {"VcId 9 and 0xFF (3-bit field 26:24)",
       {"dmi_tc_vc.VcId=[0, 9, 2, 0xFF]", "policy.DmiVc3Enable=1"},
       {"dmi_tc_vc.VcId=[0, 1, 2, 7]", "policy.DmiVc3Enable=1"}},
  };
  testing::ExpectCutToTheirFields(cases);
}

// Link training and two virtual channels that never settle: each stuck poll
// is given up on after its reads, and every one is reported.
TEST(StuckPolls, EveryStuckPollIsReportedWithItsReadCount) {
  sim::Boot boot = testing::BootWith({"dmi.link_training_reads=-1", "dmi.vc_negotiation_reads=[-1, -1, 2, 2]"});
  // Fatal, because the loop indexes four entries. Link training accounts for two of them, both at
  // 0x08a, ahead of VC entries 0 and 1.
  ASSERT_EQ(boot.hangs.size(), 4u);
  const char* where[] = {"dmi+0x08a", "dmi+0x08a", "dmi+0x01a", "dmi+0x026"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(boot.hangs[i].where, where[i]);
    // For the VC polls this is the same budget as kDmiPollReads, so changing that constant means
    // changing this literal and the one in the JSON check.
    EXPECT_EQ(boot.hangs[i].reads, 100000u);
  }
  nlohmann::json j = sim::JsonReport(boot);
  ASSERT_EQ(j["hangs"].size(), 4u);
  EXPECT_EQ(j["hangs"][2]["where"], "dmi+0x01a");
  EXPECT_EQ(j["hangs"][2]["reads"], 100000);
  EXPECT_EQ(j["hang"]["where"], "dmi+0x08a");  // the first
  std::string text = sim::TextReport(boot, "t");
  size_t n = 0;
  // Searching on from at + 1 steps past the current match, so each report line is counted once.
  for (size_t at = text.find("HANG: poll stuck at"); at != std::string::npos; at = text.find("HANG: poll", at + 1)) ++n;
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace linkforge
