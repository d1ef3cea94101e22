// Early host-bridge setup: the platform-ID gate, the platform type and the
// window bases.
#include <gtest/gtest.h>

#include "linkforge/core/phases.h"
#include "linkforge/core/test/boot_testing.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;

size_t MsrReads(sim::Machine& m) {
  size_t n = 0;
  for (const auto& e : m.trace.events()) n += e.kind == TraceEvent::Kind::Rdmsr;
  return n;
}

TEST(EarlyHostBridgeSetup, PlatformIdStepFollowsTheGateAndMsrBits) {
  struct Case {
    const char* name;
    uint32_t e4;
    uint64_t msr;
    uint32_t f0_before;  // dword at 0xF0; register 0xF3 is its top byte
    uint8_t f3_after;
    size_t msr_reads;
  } cases[] = {
      {"gate clear: no MSR read, 0xF3 untouched", 0x0000, 4ull << 50, 0xAB000000, 0xAB, 0},
      {"bits 52:50 = 100b sets 1, keeps 7:3", 0x0400, 4ull << 50, 0xAE000000, 0xA9, 1},
      {"bits 52:50 = 001b gives 0", 0x0400, 1ull << 50, 0xAF000000, 0xA8, 1},
      {"other bits of the MSR do not matter", 0x0400, (4ull << 50) | (1ull << 53) | 0xFFFF, 0x00000000, 0x01, 1},
  };
  for (const auto& c : cases) {
    char e4[64], msr[64], f0[64];
    std::snprintf(e4, sizeof e4, "registers.\"00:00.0+0xe4\"=%u", c.e4);
    std::snprintf(msr, sizeof msr, "cpu.msr_0x17=%llu", (unsigned long long)c.msr);
    std::snprintf(f0, sizeof f0, "registers.\"00:00.0+0xf0\"=%u", c.f0_before);
    sim::testing::PlatformFixture f({e4, msr, f0});
    EarlyHostBridgeSetup(f.policy());
    EXPECT_EQ(f.function(0, 0, 0).Peek(0xF3, 1), c.f3_after) << c.name;
    EXPECT_EQ(MsrReads(f.machine()), c.msr_reads) << c.name;
  }
}

TEST(EarlyHostBridgeSetup, PlatformTypeFromDeviceIdBits3To2) {
  struct Case {
    uint16_t device_id;
    uint16_t type;
  } cases[] = {{0x7E50, 0}, {0x7E54, 1}, {0x7E58, 2}, {0x7E5C, 3}, {0x7E04, 1}};
  for (const auto& c : cases) {
    sim::testing::PlatformFixture f({"cpu.device_id=" + std::to_string(c.device_id), "policy.PlatformType=0x7777"});
    EarlyHostBridgeSetup(f.policy());
    UINT16 type = GetPlatformData(f.policy())->PlatformType;  // packed field: copy, don't bind
    EXPECT_EQ(type, c.type) << std::hex << c.device_id;
  }
}

// Windows that touch (one ends where another begins) are all placed,
// whichever of the two was placed first.
TEST(EarlyHostBridgeSetup, PlacesTheThreeWindowsAndEnablesTheMchControlBit) {
  const struct {
    const char* name;
    uint32_t mch, dmi, aux;
  } cases[] = {
      {"each ends where the next begins", 0xFED10000, 0xFED18000, 0xFED19000},
      {"each ends where the one placed before begins", 0xFED10000, 0xFED0F000, 0xFED0E000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::testing::PlatformFixture f({"policy.MchWindowBase=" + std::to_string(c.mch),
                                     "policy.DmiWindowBase=" + std::to_string(c.dmi),
                                     "policy.AuxWindowBase=" + std::to_string(c.aux),
                                     "registers.\"00:00.0+0x4c\"=0xFFFFFFFF"});
    f.machine().mch().Poke(0x5F00, 0x80000000);
    EarlyHostBridgeSetup(f.policy());
    sim::RegisterFile& hb = f.function(0, 0, 0);
    EXPECT_EQ(hb.Peek(0x48), c.mch + 1);
    EXPECT_EQ(hb.Peek(0x4C), 0u);
    EXPECT_EQ(hb.Peek(0x68), c.dmi + 1);
    EXPECT_EQ(hb.Peek(0x6C), 0u);
    EXPECT_EQ(hb.Peek(0x40), c.aux + 1);
    EXPECT_EQ(hb.Peek(0x44), 0u);
    // Reached through the window just placed.
    EXPECT_EQ(f.machine().mch().Peek(0x5F00), 0x80000001u);
    EXPECT_EQ(f.machine().MchBase(), c.mch);
  }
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
    sim::Boot boot = testing::BootWith(c.sets);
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
  sim::Boot mch_refused = testing::BootWith({"policy.MchWindowBase=0"});
  EXPECT_TRUE(mch_refused.machine().DmiBase().has_value());
  EXPECT_FALSE(mch_refused.machine().MchBase().has_value());
}

}  // namespace
}  // namespace linkforge
