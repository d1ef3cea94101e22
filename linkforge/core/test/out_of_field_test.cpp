// Policy values wider than the register field they land in, window bases the
// module must not place, and boots with several stuck polls.
#include <gtest/gtest.h>

#include "linkforge/gen3/lane_params.h"
#include "sim/report/report.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;

sim::Boot BootWith(const std::vector<std::string>& sets) {
  sim::Board b = sim::testing::DefaultBoard(sets);
  sim::VariableStore store;
  return sim::RunBoot(b, &store);
}

// The hardware writes of a boot, in order, as trace lines.
std::vector<std::string> Writes(sim::Boot& boot) {
  std::vector<std::string> out;
  for (const auto& e : boot.machine().trace.events()) {
    if (e.kind == TraceEvent::Kind::Write || e.kind == TraceEvent::Kind::Out) out.push_back(sim::Trace::Format(e));
  }
  return out;
}

// A value beyond its field writes exactly what its in-field bits write: no
// neighbouring field, reserved bit or next lane changes.
TEST(OutOfFieldPolicy, ValuesAreCutToTheFieldTheyAreWrittenTo) {
  struct Case {
    const char* name;
    std::vector<std::string> wide, in_field;
  } cases[] = {
      {"bundle tuning 0x1C (4-bit field 9:6; bits 13:10 stay cleared)",
       {"policy.PegBundleTuningPerBundle=[0x1C, 12, 12, 12, 12, 12, 12, 0xFF]"},
       {"policy.PegBundleTuningPerBundle=[0x0C, 12, 12, 12, 12, 12, 12, 0x0F]"}},
      {"single bundle tuning of revision 27",
       {"policy.Revision=27", "policy.PegBundleTuning=0x3C"},
       {"policy.Revision=27", "policy.PegBundleTuning=0x0C"}},
      {"endpoint presets 0x17 and 0xF8 (4-bit fields 11:8, 27:24)",
       {"policy.PegEndpointTxPreset=[0x17, 0xF8, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0x27]"},
       {"policy.PegEndpointTxPreset=[0x07, 0x08, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0x07]"}},
      {"root-port presets above 15 (4-bit fields 3:0, 19:16)",
       {"policy.PegRootPortTxPreset=[0x18, 0xF8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 0x48]"},
       {"policy.PegRootPortTxPreset=[0x08, 0x08, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 0x08]"}},
      {"hints above 7 (3-bit fields 14:12, 30:28; bits 15 and 31 kept)",
       {"policy.PegEndpointRxHint=[0x0A, 0x12, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0xFF]"},
       {"policy.PegEndpointRxHint=[0x02, 0x02, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0x07]"}},
      {"VcId 9 and 0xFF (3-bit field 26:24)",
       {"dmi_tc_vc.VcId=[0, 9, 2, 0xFF]", "policy.DmiVc3Enable=1"},
       {"dmi_tc_vc.VcId=[0, 1, 2, 7]", "policy.DmiVc3Enable=1"}},
      {"speeds 0x12 and 0x13 (Link Capabilities 3:0 below the width, Link Control 2 3:0 below Enter Compliance)",
       {"policy.PegMaxLinkSpeed=[0, 0x12, 0, 0x13]"},
       {"policy.PegMaxLinkSpeed=[0, 2, 0, 3]"}},
      {"lane select 0x13 (4-bit field 19:16 and the lane the loop picks)",
       {"policy.PegLaneSelectEnable=1", "policy.PegLaneSelect=0x13"},
       {"policy.PegLaneSelectEnable=1", "policy.PegLaneSelect=0x03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Boot wide = BootWith(c.wide), in_field = BootWith(c.in_field);
    EXPECT_EQ(Writes(wide), Writes(in_field));
    EXPECT_FALSE(Writes(wide).empty());
  }
}

// The values within their fields still reach the register as given.
TEST(OutOfFieldPolicy, ValidValuesAreUnchanged) {
  sim::Boot boot = BootWith({"policy.PegBundleTuningPerBundle=[15, 1, 2, 3, 4, 5, 6, 7]",
                             "policy.PegEndpointRxHint=[7, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]",
                             "policy.PegEndpointTxPreset=[15, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]",
                             "policy.PegPresetSearch=0", "peg.lane_config=3"});
  sim::RegisterFile& d1 = *boot.machine().Function(0, 1, 0);
  EXPECT_EQ((d1.Peek(0x910) >> 6) & 0xF, 15u);
  EXPECT_EQ((d1.Peek(0x910 + 0x20 * 7) >> 6) & 0xF, 7u);
  uint32_t eq = d1.Peek(kLaneEqControl);
  EXPECT_EQ((eq >> 8) & 0xF, 15u);   // lane 0 endpoint preset
  EXPECT_EQ((eq >> 12) & 0x7, 7u);   // lane 0 hint
  EXPECT_EQ((eq >> 24) & 0xF, 0u);   // lane 1 endpoint preset
  EXPECT_EQ((eq >> 28) & 0x7, 0u);   // lane 1 hint
}

TEST(OutOfFieldPolicy, SavedBundlePresetAboveFifteenStaysInItsField) {
  sim::testing::PlatformFixture f;
  sim::RegisterFile& d1 = f.function(0, 1, 0);
  d1.Poke(kLaneEqControl, 0x00000000);
  SetBundlePreset(1, 0x1F, 0, 0);
  EXPECT_EQ(d1.Peek(kLaneEqControl), 0x0F000F00u);  // endpoint presets only
  SetBundlePreset(0, 0x25, 0, 0);
  EXPECT_EQ(d1.Peek(kLaneEqControl), 0x0F050F05u);
}

// A base the module does not place: no host bridge write for that window,
// no access anywhere in the range the base names, nothing unclaimed, and the
// rest of the boot goes on.
TEST(WindowBases, UnusableBasesAreNotPlacedAndNothingGoesThroughThem) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    uint32_t bar;          // host bridge register of the refused window
    uint32_t base, size;   // part of the refused window nothing may touch
  } cases[] = {
      {"MCH base 0 (low memory)", {"policy.MchWindowBase=0"}, 0x48, 0, 0x8000},
      {"MCH base odd (+1 would carry into bit 1)", {"policy.MchWindowBase=0xFED10001"}, 0x48, 0xFED10000, 0x8000},
            // (the DMI window at 0xFED18000 is the upper half of this range)
      {"MCH base not 32 KiB aligned", {"policy.MchWindowBase=0xFED14000"}, 0x48, 0xFED14000, 0x4000},
      // (MCH offsets 0x5000.. would be functions 5..7 of the host bridge)
      {"MCH window on bus 0 configuration space", {"policy.MchWindowBase=0xF8000000"}, 0x48, 0xF8005000, 0x3000},
      {"DMI base 0", {"policy.DmiWindowBase=0"}, 0x68, 0, 0x1000},
      {"DMI base odd", {"policy.DmiWindowBase=0xFED18001"}, 0x68, 0xFED18000, 0x1000},
      {"DMI window over bus 0's last device", {"policy.DmiWindowBase=0xF80FF000"}, 0x68, 0xF80FF000, 0x1000},
      {"DMI window inside the MCH window", {"policy.DmiWindowBase=0xFED14000"}, 0x68, 0xFED14000, 0x1000},
      {"aux window over the DMI window (placed before it)", {"policy.AuxWindowBase=0xFED18000"}, 0x40, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Boot boot = BootWith(c.sets);
    EXPECT_EQ(boot.status, EFI_SUCCESS);
    EXPECT_FALSE(boot.halted);
    bool bar_written = false, touched = false, unclaimed = false, peg_ran = false;
    for (const auto& e : boot.machine().trace.events()) {
      if (e.kind != TraceEvent::Kind::Read && e.kind != TraceEvent::Kind::Write) continue;
      bar_written |= e.kind == TraceEvent::Kind::Write && e.address == 0xF8000000 + c.bar;
      touched |= c.size && e.address >= c.base && e.address - c.base < c.size;
      unclaimed |= sim::Trace::Note(e) == "unclaimed";
      peg_ran |= e.address == 0xF8008000 + 0xB0;  // D1:F0 Link Control
    }
    EXPECT_FALSE(bar_written);
    EXPECT_FALSE(touched);
    EXPECT_FALSE(unclaimed);
    EXPECT_TRUE(peg_ran);
  }
  // The windows placed as given still work: the DMI link was tuned.
  sim::Boot mch_refused = BootWith({"policy.MchWindowBase=0"});
  EXPECT_TRUE(mch_refused.machine().DmiBase().has_value());
  EXPECT_FALSE(mch_refused.machine().MchBase().has_value());
}

TEST(StuckPolls, EveryStuckPollIsReportedWithItsReadCount) {
  sim::Boot boot = BootWith({"dmi.link_training_reads=-1", "dmi.vc_negotiation_reads=[-1, -1, 2, 2]"});
  ASSERT_EQ(boot.hangs.size(), 4u);
  const char* where[] = {"dmi+0x08a", "dmi+0x08a", "dmi+0x01a", "dmi+0x026"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(boot.hangs[i].where, where[i]);
    EXPECT_EQ(boot.hangs[i].reads, 100000u);
  }
  nlohmann::json j = sim::JsonReport(boot);
  ASSERT_EQ(j["hangs"].size(), 4u);
  EXPECT_EQ(j["hangs"][2]["where"], "dmi+0x01a");
  EXPECT_EQ(j["hangs"][2]["reads"], 100000);
  EXPECT_EQ(j["hang"]["where"], "dmi+0x08a");  // the first
  std::string text = sim::TextReport(boot, "t");
  size_t n = 0;
  for (size_t at = text.find("HANG: poll stuck at"); at != std::string::npos; at = text.find("HANG: poll", at + 1)) ++n;
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace linkforge
