// Early host-bridge setup: the platform-ID gate, the platform type and the
// window bases.
#include <gtest/gtest.h>

#include "linkforge/core/phases.h"
#include "sim/board/testing.h"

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

TEST(EarlyHostBridgeSetup, PlacesTheThreeWindowsAndEnablesTheMchControlBit) {
  sim::testing::PlatformFixture f({"policy.MchWindowBase=0xFED10000", "policy.DmiWindowBase=0xFED18000",
                                   "policy.AuxWindowBase=0xFED19000", "registers.\"00:00.0+0x4c\"=0xFFFFFFFF"});
  f.machine().mch().Poke(0x5F00, 0x80000000);
  EarlyHostBridgeSetup(f.policy());
  sim::RegisterFile& hb = f.function(0, 0, 0);
  EXPECT_EQ(hb.Peek(0x48), 0xFED10001u);
  EXPECT_EQ(hb.Peek(0x4C), 0u);
  EXPECT_EQ(hb.Peek(0x68), 0xFED18001u);
  EXPECT_EQ(hb.Peek(0x6C), 0u);
  EXPECT_EQ(hb.Peek(0x40), 0xFED19001u);
  EXPECT_EQ(hb.Peek(0x44), 0u);
  // Reached through the window just placed.
  EXPECT_EQ(f.machine().mch().Peek(0x5F00), 0x80000001u);
  EXPECT_EQ(f.machine().MchBase(), 0xFED10000u);
}

}  // namespace
}  // namespace linkforge
