// The access layer's helpers: memory copy and clear, shifts, configuration
// addresses, the HOB walk and pool allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "linkforge/core/pei_services.h"
#include "linkforge/core/phases.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

// Overlapping copies in both directions must equal a copy through a
// temporary; the backward branch is the one that protects the tail.
TEST(CopyMemory, OverlapInBothDirectionsMatchesCopyThroughTemporary) {
  struct Case {
    size_t src, dst, len;
  } cases[] = {
      {0, 1, 9},    // destination one above source: backward byte copy
      {0, 3, 16},   // longer, misaligned
      {1, 0, 9},    // destination below source: forward dwords
      {5, 0, 13},   // forward, remainder bytes
      {0, 8, 8},    // adjacent, no overlap
      {0, 20, 7},   // disjoint
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf = Iota(40), expect = buf;
    std::vector<uint8_t> tmp(expect.begin() + c.src, expect.begin() + c.src + c.len);
    std::copy(tmp.begin(), tmp.end(), expect.begin() + c.dst);
    EXPECT_EQ(CopyMemory(buf.data() + c.dst, buf.data() + c.src, c.len), buf.data() + c.dst);
    EXPECT_EQ(buf, expect) << "src " << c.src << " dst " << c.dst << " len " << c.len;
  }
}

TEST(CopyMemory, ZeroLengthAndSameAddressTouchNothing) {
  std::vector<uint8_t> buf = Iota(16), before = buf;
  CopyMemory(buf.data() + 4, buf.data(), 0);
  EXPECT_EQ(buf, before);
  CopyMemory(buf.data() + 2, buf.data() + 2, 10);
  EXPECT_EQ(buf, before);
}

// Exactly `length` bytes cleared: dwords first, then the odd tail.
TEST(ZeroMemory, ClearsExactlyTheLengthForEveryRemainder) {
  for (size_t len : {0u, 1u, 3u, 4u, 7u, 9u}) {
    std::vector<uint8_t> buf(16, 0xEE);
    ZeroMemory(buf.data() + 1, len);
    for (size_t i = 0; i < buf.size(); ++i) {
      EXPECT_EQ(buf[i], (i >= 1 && i < 1 + len) ? 0 : 0xEE) << "len " << len << " byte " << i;
    }
  }
}

TEST(ShiftRight64, IsLogicalAndUsesOnlySixBitsOfTheCount) {
  EXPECT_EQ(ShiftRight64(0x123456789ABCDEF0ull, 32), 0x12345678ull);
  EXPECT_EQ(ShiftRight64(4ull << 50, 50) & 7, 4u);
  EXPECT_EQ(ShiftRight64(0x8000000000000000ull, 63), 1u);  // no sign fill
  EXPECT_EQ(ShiftRight64(0xF0, 64 + 4), 0xFu);             // count 68 acts as 4
}

TEST(ConfigAddress, EncodesBusDeviceFunctionRegister) {
  EXPECT_EQ(ConfigAddress(0, 2, 0, 0x62), 0xF8010062u);
  EXPECT_EQ(ConfigAddress(0, 31, 0, 0x40), 0xF80F8040u);
  EXPECT_EQ(ConfigAddress(1, 0, 0, 0), 0xF8100000u);
  EXPECT_EQ(ConfigAddress(127, 31, 7, 0xFFF), 0xFFFFFFFFu);
  static_assert(ConfigAddress(0, 1, 2, 0x10) == 0xF800A010u);
}

TEST(GuidsEqual, ComparesBothHalves) {
  EFI_GUID a = kAgentPolicyGuid, b = kAgentPolicyGuid;
  EXPECT_TRUE(GuidsEqual(&a, &b));
  b.Data4[7] ^= 1;
  EXPECT_FALSE(GuidsEqual(&a, &b));
  b = a;
  b.Data1 ^= 0x80000000;
  EXPECT_FALSE(GuidsEqual(&a, &b));
}

// A hand-made HOB list: handoff, a GUID HOB of another GUID, ours, end.
struct HobList {
  alignas(8) uint8_t bytes[256] = {};
  size_t used = 0;
  void* Add(uint16_t type, uint16_t length, const EFI_GUID* guid = nullptr) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes + used);
    h->HobType = type;
    h->HobLength = length;
    if (guid) std::memcpy(bytes + used + 8, guid, sizeof *guid);
    used += length;
    return h;
  }
};

TEST(HobWalk, FindsGuidHobAndStopsAtTheEndOfTheList) {
  EFI_GUID other = kAgentPolicyGuid;
  other.Data2 ^= 1;
  HobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &other);
  void* ours = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kAgentPolicyGuid);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // Beyond the end: a GUID HOB of ours that must never be reached.
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kInitDonePpiGuid);

  EXPECT_EQ(FindNextGuidHob(&kAgentPolicyGuid, list.bytes), ours);
  EXPECT_EQ(FindNextHob(EFI_HOB_TYPE_GUID_EXTENSION, list.bytes), list.bytes + 56);
  EXPECT_EQ(FindNextGuidHob(&kInitDonePpiGuid, list.bytes), nullptr);
}

TEST(HobWalk, ZeroLengthHobEndsTheWalkInsteadOfLooping) {
  HobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0, &kAgentPolicyGuid);  // broken length, wrong GUID for the search
  EXPECT_EQ(FindNextGuidHob(&kInitDonePpiGuid, list.bytes), nullptr);
  EXPECT_EQ(FindNextHob(0x0003, list.bytes), nullptr);
}

TEST(PeiServices, FoundBelowTheIdtAndFirstGuidHobSearchesTheCoreList) {
  sim::testing::PlatformFixture f;
  EXPECT_EQ(GetPeiServices(), f.services());
  EXPECT_EQ(FindFirstGuidHob(&kAgentPolicyGuid), nullptr);  // the core's list has no such HOB
}

TEST(AllocateZeroedPool, ZeroesOnSuccessAndReturnsNullWithoutWritingOnFailure) {
  {
    sim::testing::PlatformFixture f;
    auto* p = static_cast<uint8_t*>(AllocateZeroedPool(f.services(), 24));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::count(p, p + 24, 0), 24);  // the model's pool comes back patterned
  }
  sim::testing::PlatformFixture f({"boot.pool_fails=true"});
  EXPECT_EQ(AllocateZeroedPool(f.services(), 24), nullptr);
}

TEST(ReadCpuid, RunsTheQueryWithNoOutputPlaces) {
  sim::testing::PlatformFixture f({"cpu.stepping=5"});
  size_t before = f.machine().trace.size();
  EXPECT_EQ(ReadCpuid(1, nullptr, nullptr, nullptr, nullptr), 1u);
  ASSERT_EQ(f.machine().trace.size(), before + 1);
  EXPECT_EQ(f.machine().trace.events().back().kind, sim::TraceEvent::Kind::Cpuid);
  EXPECT_EQ(ReadStepping(), 5);
}

}  // namespace
}  // namespace linkforge
