// Lane-parameter commands and the Lane Equalization Control presets, against
// the behaving access registers of the board model.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "linkforge/core/phases.h"
#include "linkforge/gen3/lane_params.h"
#include "sim/boot/testing.h"
#include "sim/hw/lane_param_access.h"
#include "linkforge/core/test/boot_testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using sim::testing::PlatformFixture;

// Drives the lane-parameter commands, the bundle offset helper and the Lane Equalization Control
// writers against a simulated board, and compares the bus traffic and final register values with
// figures worked out by hand. Tests that check traffic note the trace size just before the call,
// so set-up accesses stay out of the comparison. Where state matters, values are poked into and
// peeked from the model directly, so a fault shared by the module's read and write paths cannot
// cancel itself out. The loops over cases build a new fixture per pass, so no register state
// carries from one row to the next.
constexpr UINT32 kDmiWindow = 0xFED18000;  // default board

// The returned pointers refer to the trace's own events rather than copies, so use them before
// driving more hardware.
std::vector<const TraceEvent*> Accesses(sim::Machine& m, size_t from = 0) {
  std::vector<const TraceEvent*> out;
  const auto& ev = m.trace.events();
  for (size_t i = from; i < ev.size(); ++i) {
    // Stalls and other event kinds are dropped, so the size of the result is a count of bus
    // accesses alone.
    if (ev[i].kind == TraceEvent::Kind::Read || ev[i].kind == TraceEvent::Kind::Write) out.push_back(&ev[i]);
  }
  return out;
}

std::vector<std::pair<UINT32, UINT32>> Writes(sim::Machine& m, size_t from = 0) {
  std::vector<std::pair<UINT32, UINT32>> out;
  for (const auto* e : Accesses(m, from)) {
    if (e->kind == TraceEvent::Kind::Write) out.push_back({e->address, (UINT32)e->value});
  }
  return out;
}

// Each bundle of two lanes has its own command register, 0x20 apart from 0x91C. Lane 5 is in
// bundle 5 / 2 = 2, hence 0x91C + 0x40 = 0x95C, and being odd it selects bit 20. The value sits in
// bits 14:1 and the index in bits 26:21; bit 30 is set at the nonzero steppings.
TEST(WriteLaneParam, CommandEncodingAndAddress) {
  struct Case {
    const char* name;
    UINT32 device, lane, index, value;
    UINT8 stepping;
    UINT32 address, command;
  } cases[] = {
      {"device 1 lane 5, stepping 3", 1, 5, 49, 0x21, 3, 0xF800895C,
       0x40000000 + 0x30000000 + (49u << 21) + 0x100000 + (0x21 << 1)},
      {"same at stepping 0: no bit 30", 1, 5, 49, 0x21, 0, 0xF800895C, 0x30000000 + (49u << 21) + 0x100000 + (0x21 << 1)},
      {"even lane selects bit 19", 6, 2, 47, 64, 9, 0xF803093C, 0x70000000 + (47u << 21) + 0x80000 + (64 << 1)},
      {"value and index keep their low 14 and 6 bits", 1, 14, 0x7F, 0xFFFF, 1, 0xF80089FC,
       0x70000000 + (0x3Fu << 21) + 0x80000 + (0x3FFF << 1)},
      {"device 0 is the DMI window", 0, 3, 56, 64, 0, kDmiWindow + 0x93C, 0x30000000 + (56u << 21) + 0x100000 + (64 << 1)},
  };
  for (const auto& c : cases) {
    PlatformFixture f;
    EarlyHostBridgeSetup(f.policy());
    // Taken after the host bridge set-up, whose own accesses would otherwise break the count of
    // one.
    size_t mark = f.machine().trace.size();
    WriteLaneParam(kDmiWindow, c.device, c.lane, c.index, c.value, c.stepping);
    auto acc = Accesses(f.machine(), mark);
    // A fatal assertion, because the checks below index acc[0].
    ASSERT_EQ(acc.size(), 1u) << c.name << ": one write, nothing read back";
    EXPECT_EQ(acc[0]->kind, TraceEvent::Kind::Write) << c.name;
    EXPECT_EQ(acc[0]->width, 4) << c.name;
    EXPECT_EQ(acc[0]->address, c.address) << c.name;
    EXPECT_EQ(acc[0]->value, c.command) << c.name;
  }
}

// Only reads swap the lane select: in the write table above, odd lane 5 at stepping 0 still uses
// bit 20. Sharing one select rule between the two commands would break one of them.
TEST(ReadLaneParam, LaneSelectSwapsAtSteppingZero) {
  // Lane 4 (even): stepping 0 sets the odd-lane bit 20, any other stepping bit 19.
  for (UINT8 stepping : {0, 1}) {
    PlatformFixture f;
    EarlyHostBridgeSetup(f.policy());
    size_t mark = f.machine().trace.size();
    // The DMI window can be 0 here because device 1 is reached through configuration space.
    ReadLaneParam(0, 1, 4, 50, stepping);
    auto acc = Accesses(f.machine(), mark);
    ASSERT_EQ(acc.size(), 3u);  // read, command, read back at once
    EXPECT_EQ(acc[1]->kind, TraceEvent::Kind::Write);
    UINT32 command = (UINT32)acc[1]->value;
    // The mask covers both lane-select bits, so setting the two together fails as surely as
    // setting the wrong one.
    EXPECT_EQ(command & 0x180000u, stepping == 0 ? 0x100000u : 0x80000u) << "stepping " << int(stepping);
    // The mask leaves out bit 30, the lane select in bits 20:19 and the value field in bits 14:1.
    // What remains must be the read form, 0x28008000 where a write carries 0x30000000, plus index
    // 50 in bits 26:21.
    EXPECT_EQ(command & 0xBFE78001u, 0x28008000u | (50u << 21)) << "stepping " << int(stepping);
    EXPECT_EQ(command & 0x40000000u, stepping ? 0x40000000u : 0u);
  }
}

TEST(ReadLaneParam, ReturnsTheSelectedLanesValueOnEveryInterface) {
  // Odd and even lanes of one bundle hold different values: a wrong lane
  // select returns the neighbour's.
  struct Iface {
    const char* name;
    UINT32 device;
    uint8_t dev;
  } ifaces[] = {{"dmi", 0, 0}, {"dev1", 1, 1}, {"dev6", 6, 6}};
  for (const auto& i : ifaces) {
    // Stepping 0 uses the swapped read select and stepping 2 the plain one, so both paths must
    // reach the same lane.
    for (UINT8 stepping : {0, 2}) {
      PlatformFixture f;
      EarlyHostBridgeSetup(f.policy());
      // Device 0 keeps its lane parameters behind the DMI window, so its values are poked there
      // and not into a PCI function.
      sim::RegisterFile& file = i.device == 0 ? f.machine().dmi() : f.function(0, i.dev, 0);
      sim::PokeLaneParam(file, 2, 51, 0x1234);
      sim::PokeLaneParam(file, 3, 51, 0x0567);
      EXPECT_EQ(ReadLaneParam(kDmiWindow, i.device, 2, 51, stepping), 0x1234u) << i.name << " stepping " << int(stepping);
      EXPECT_EQ(ReadLaneParam(kDmiWindow, i.device, 3, 51, stepping), 0x0567u) << i.name << " stepping " << int(stepping);
      // And a value written through the module reads back through it.
      WriteLaneParam(kDmiWindow, i.device, 3, 52, 0x2AAA, stepping);
      EXPECT_EQ(ReadLaneParam(kDmiWindow, i.device, 3, 52, stepping), 0x2AAAu) << i.name;
      // The write to lane 3 must not spill into lane 2, which shares the same command register and
      // differs only in the select bit.
      EXPECT_EQ(ReadLaneParam(kDmiWindow, i.device, 2, 52, stepping), 0u) << i.name;
    }
  }
}

// Lane 1 is in bundle 0, so the write, the read command and the reads around it all have to land
// on window offset 0x91C.
TEST(ReadLaneParam, DeviceZeroTouchesNoConfigurationSpace) {
  PlatformFixture f;
  EarlyHostBridgeSetup(f.policy());
  size_t mark = f.machine().trace.size();
  WriteLaneParam(kDmiWindow, 0, 1, 47, 64, 0);
  ReadLaneParam(kDmiWindow, 0, 1, 47, 0);
  for (const auto* e : Accesses(f.machine(), mark)) {
    EXPECT_EQ(e->address, kDmiWindow + 0x91C) << f.machine().Describe(e->address);
  }
}

// One register serves the two lanes of a bundle, so the preset is written twice, 16 bits apart.
// Side 0 picks the root-port fields, and both 1 and 2 pick the endpoint fields. With preset 0xA on
// side 0, 0x12345678 becomes 0x123A567A: only the lowest digit of each half changes.
TEST(SetBundlePreset, ReplacesOnlyTheChosenTransmitterPresets) {
  struct Case {
    const char* name;
    UINT8 side, preset;
    UINT32 function, bundle, before, after;
  } cases[] = {
      {"endpoint side, bits 11:8 and 27:24", 1, 0x9, 1, 2, 0xFFFFFFFF, 0xF9FFF9FF},
      {"endpoint side from zero", 2, 0x5, 0, 7, 0x00000000, 0x05000500},
      {"root-port side, bits 3:0 and 19:16", 0, 0x3, 2, 1, 0xFFFFFFFF, 0xFFF3FFF3},
      {"root-port side from zero", 0, 0xA, 0, 0, 0x12345678, 0x123A567A},
  };
  for (const auto& c : cases) {
    PlatformFixture f;
    UINT32 reg = 0xDA0 + 4 * c.bundle;
    // Poked directly, so the old value is known and bits outside the chosen fields can be seen to
    // survive.
    f.function(0, 1, (uint8_t)c.function).Poke(reg, c.before);
    SetBundlePreset(c.side, c.preset, c.function, c.bundle);
    EXPECT_EQ(f.function(0, 1, (uint8_t)c.function).Peek(reg), c.after) << c.name;
  }
}

// Per physical lane: root preset = lane, endpoint preset = 15 - lane, hint = lane & 7.
struct LanePolicy {
  // Root and endpoint presets differ on all 16 lanes, so a write taken from the wrong lane shows
  // up. Hints repeat after lane 7 and cannot tell lane 0 from lane 8 by themselves.
  UINT8 root[16], endpoint[16], hint[16];
  LanePolicy() {
    for (int l = 0; l < 16; ++l) {
      root[l] = (UINT8)l;
      endpoint[l] = (UINT8)(15 - l);
      hint[l] = (UINT8)(l & 7);
    }
  }
  // The register value of physical lanes L, L+1 over an all-ones old value.
  UINT32 Pair(int L) const {
    // 0x80F080F0 is the set of bits outside the preset and hint fields, which the write must keep.
    // For L = 2 the low half is 0x80F0 | 0x2 | 0xD00 | 0x2000 = 0xADF2 and the high half, from
    // lane 3, is 0xBCF3, giving 0xBCF3ADF2.
    return 0x80F080F0u | root[L] | endpoint[L] << 8 | hint[L] << 12 | root[L + 1] << 16 |
           (UINT32)endpoint[L + 1] << 24 | (UINT32)hint[L + 1] << 28;
  }
};

// Registers are numbered per port while policy is indexed by physical lane. In config 0, lanes 8
// and 9 belong to function 1 and go to its first register, 0xDA0, not to the fifth. The order of
// writes across functions is part of what is checked.
TEST(ProgramLanePresets, MapsPhysicalLanesToEachPortPerLaneConfig) {
  using W = std::vector<std::pair<int, int>>;  // (function, first physical lane) per write, in order
  struct Case {
    const char* name;
    UINT32 laneConfig;
    W writes;
  } cases[] = {
      {"0: x8 x4 x4", 0, {{0, 0}, {0, 2}, {0, 4}, {0, 6}, {1, 8}, {2, 12}, {1, 10}, {2, 14}}},
      {"1 programs as 0", 1, {{0, 0}, {0, 2}, {0, 4}, {0, 6}, {1, 8}, {2, 12}, {1, 10}, {2, 14}}},
      {"2: x8 x8", 2, {{0, 0}, {1, 8}, {0, 2}, {1, 10}, {0, 4}, {1, 12}, {0, 6}, {1, 14}}},
      {"3: x16", 3, {{0, 0}, {0, 2}, {0, 4}, {0, 6}, {0, 8}, {0, 10}, {0, 12}, {0, 14}}},
      {"4: nothing", 4, {}},
  };
  LanePolicy p;
  for (const auto& c : cases) {
    PlatformFixture f;
    for (uint8_t fn = 0; fn < 3; ++fn) {
      // All ones in the old value make a cleared reserved bit visible, and Pair() counts on this
      // starting state.
      for (UINT32 r = 0; r < 8; ++r) f.function(0, 1, fn).Poke(0xDA0 + 4 * r, 0xFFFFFFFF);
    }
    size_t mark = f.machine().trace.size();
    ProgramLanePresets(p.root, p.endpoint, p.hint, c.laneConfig);
    auto writes = Writes(f.machine(), mark);
    // Fatal on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(writes.size(), c.writes.size()) << c.name;
    // Counts the registers already written per function. In config 0, write 6 is function 1's
    // second, so it is expected at 0xDA4 although it carries physical lane 10.
    int ownPair[3] = {0, 0, 0};
    for (size_t i = 0; i < writes.size(); ++i) {
      auto [fn, lane] = c.writes[i];
      EXPECT_EQ(writes[i].first, ConfigAddress(0, 1, fn, 0xDA0 + 4 * ownPair[fn]++)) << c.name << " write " << i;
      EXPECT_EQ(writes[i].second, p.Pair(lane)) << c.name << " write " << i;
    }
  }
}

// Mode 2 asks for a choice by stepping: stepping 0 gives mode 0 and stepping 1 gives mode 1, and
// the result is stored back in the policy. Mode 0 sets bits 15:14 of 0xDD8, mode 1 only bit 14.
// The 0xC38 bit follows the stepping alone, as the row with mode 1 at stepping 0 shows.
TEST(ProgramGen3Presets, ResolvesEqModeAndSetsItsBits) {
  struct Case {
    UINT8 mode, stepping, resolved;
    UINT32 dd8;
    bool c38;
  } cases[] = {
      {2, 0, 0, 0xC000, true}, {2, 1, 1, 0x4000, false}, {0, 5, 0, 0xC000, false}, {1, 0, 1, 0x4000, true},
  };
  for (const auto& c : cases) {
    PlatformFixture f({"policy.PegEqModeSelect=" + std::to_string(c.mode)});
    // A bit outside 15:14 is set beforehand to prove that the mode bits are merged into the
    // register and do not replace it.
    f.function(0, 1, 0).Poke(0xDD8, 0x00000001);
    ProgramGen3Presets(f.policy(), c.stepping, 3);
    std::string name = "mode " + std::to_string(c.mode) + " stepping " + std::to_string(c.stepping);
    EXPECT_EQ(GetLinkConfig(f.policy())->PegEqModeSelect, c.resolved) << name;
    EXPECT_EQ(f.function(0, 1, 0).Peek(0xDD8), 0x1u | c.dd8) << name;
    // 0xC38 bit 0 of all three functions at stepping 0, whatever the lane split.
    for (uint8_t fn = 0; fn < 3; ++fn) EXPECT_EQ(f.function(0, 1, fn).Peek(0xC38) & 1, c.c38 ? 1u : 0u) << name;
  }
}

// Below revision 20 the policy's hints are ignored and 2 is used. The policy asks for 5, so the
// two sources cannot be confused.
TEST(ProgramGen3Presets, HintsFollowTheRevisionGate) {
  for (int revision : {19, 20}) {
    PlatformFixture f({"policy.Revision=" + std::to_string(revision),
                       "policy.PegEndpointRxHint=[5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5]"});
    // Lane config 3 gives all 16 lanes to function 0, so its eight registers hold every hint.
    ProgramGen3Presets(f.policy(), 1, 3);
    UINT32 hint = revision >= 20 ? 5 : 2;
    for (UINT32 r = 0; r < 8; ++r) {
      UINT32 v = f.function(0, 1, 0).Peek(0xDA0 + 4 * r);
      EXPECT_EQ((v >> 12) & 7, hint) << "revision " << revision << " register " << r;
      EXPECT_EQ((v >> 28) & 7, hint) << "revision " << revision << " register " << r;
    }
  }
}

// Mode 2 at stepping 0 would otherwise be resolved to 0, so a policy still holding 2 shows that
// the function returned before resolving anything.
TEST(ProgramGen3Presets, PresetEnableZeroTouchesNothing) {
  PlatformFixture f({"policy.PegEqPresetEnable=0", "policy.PegEqModeSelect=2"});
  size_t before = f.HardwareEvents();
  ProgramGen3Presets(f.policy(), 0, 3);
  EXPECT_EQ(f.HardwareEvents(), before);
  EXPECT_EQ(GetLinkConfig(f.policy())->PegEqModeSelect, 2);
}

// Bundle 1 of device 1: lanes 2 and 3, parameters 49 and 50.
class OffsetBundleParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (unsigned lane : {2u, 3u}) {
      sim::PokeLaneParam(file(), lane, 49, 20);
      sim::PokeLaneParam(file(), lane, 50, 30);
    }
    // An empty cache is the precondition of these tests: the first apply fills it from the lanes,
    // and a restore acts only on what it holds.
    ClearBundleParamCache(&cache);
  }
  sim::RegisterFile& file() { return f.function(0, 1, 0); }
  UINT32 Param(unsigned lane, unsigned index) { return sim::PeekLaneParam(file(), lane, index); }
  // (lane, index, value) of the lane-parameter writes since `from`.
  std::vector<std::tuple<unsigned, unsigned, UINT32>> ParamWrites(size_t from) {
    std::vector<std::tuple<unsigned, unsigned, UINT32>> out;
    for (auto [address, v] : Writes(f.machine(), from)) {
      // Read commands are register writes too. Under this mask a write command (0x30000000) leaves
      // 0x10000000, while a read command (0x28000000) leaves 0x08000000 and is skipped.
      if ((v & 0x18000000) != 0x10000000) continue;  // write commands only
      // Turns the address back into a lane: 0x93C is 0x20 past the first register, so bundle 1 and
      // lanes 2 and 3, with bit 20 adding one for the odd lane.
      unsigned lane = (address - ConfigAddress(0, 1, 0, 0x91C)) / 0x20 * 2 + ((v & 0x100000) ? 1 : 0);
      out.push_back({lane, (v >> 21) & 0x3F, (v >> 1) & 0x3FFF});
    }
    return out;
  }
  PlatformFixture f;
  BundleParamCache cache;
};

// Direction 1 lowers parameter 49 and raises 50: with offset 6, 20 becomes 14 and 30 becomes 36.
// The restore is also passed 6 but must write the cached 20 and 30 unchanged.
TEST_F(OffsetBundleParamsTest, ApplyThenRestore) {
  size_t mark = f.machine().trace.size();
  OffsetBundleParams(kOffsetApply, 6, 1, 1, &cache, 1, 1);
  using T = std::tuple<unsigned, unsigned, UINT32>;
  EXPECT_EQ(ParamWrites(mark), (std::vector<T>{{2, 49, 14}, {2, 50, 36}, {3, 49, 14}, {3, 50, 36}}));
  mark = f.machine().trace.size();
  OffsetBundleParams(0, 6, 1, 1, &cache, 1, 1);
  EXPECT_EQ(ParamWrites(mark), (std::vector<T>{{2, 49, 20}, {2, 50, 30}, {3, 49, 20}, {3, 50, 30}}));
  EXPECT_EQ(Param(2, 49), 20u);
  EXPECT_EQ(Param(3, 50), 30u);
}

// With offset 2 the result is 20 + 2 = 22 and 30 - 2 = 28. Shifting from the values left by the
// first apply would give 26 and 24, and repeated steps of a search would drift.
TEST_F(OffsetBundleParamsTest, DirectionZeroRaises49AndLowers50FromTheFirstReading) {
  OffsetBundleParams(kOffsetApply, 4, 1, 0, &cache, 1, 1);
  // A second apply shifts from the cached values, not from what is now in the lanes.
  size_t mark = f.machine().trace.size();
  OffsetBundleParams(kOffsetApply, 2, 1, 0, &cache, 1, 1);
  using T = std::tuple<unsigned, unsigned, UINT32>;
  EXPECT_EQ(ParamWrites(mark), (std::vector<T>{{2, 49, 22}, {2, 50, 28}, {3, 49, 22}, {3, 50, 28}}));
  // A read needs a command write of its own, so four writes in total leave no room for one.
  EXPECT_EQ(Writes(f.machine(), mark).size(), 4u) << "nothing read again";
}

// 0x45 is cached as 5, and 5 - 9 wraps to 0x3FFC in the 14-bit field. Parameter 50 moves the other
// way, 30 + 9 = 39.
TEST_F(OffsetBundleParamsTest, CachedValueKeepsSixBitsAndResultWrapsToFourteen) {
  sim::PokeLaneParam(file(), 2, 49, 0x40 | 5);  // bit 6 is not part of the cached value
  OffsetBundleParams(kOffsetApply, 9, 1, 1, &cache, 1, 1);
  EXPECT_EQ(cache.Value[0], 5u);
  EXPECT_EQ(Param(2, 49), (5u - 9u) & 0x3FFF);
  EXPECT_EQ(Param(3, 50), 39u);
}

// With an empty cache there is no original value to put back, so a write here would overwrite the
// lanes with values never read from them.
TEST_F(OffsetBundleParamsTest, RestoreWithNothingReadWritesNothing) {
  size_t before = f.HardwareEvents();
  OffsetBundleParams(0, 6, 1, 1, &cache, 1, 1);
  EXPECT_EQ(f.HardwareEvents(), before);
}


// Presets and hints wider than their fields write what their in-field bits write.
TEST(OutOfFieldPolicy, PresetsAndHintsAreCutToTheirFields) {
  // Each row pairs a raw policy with the same policy already masked. Without the mask, endpoint
  // preset 0x17 shifted by 8 would also set bit 12, which belongs to the hint, and hint 0x0A
  // shifted by 12 would set bit 15.
  testing::OutOfFieldCase cases[] = {
      {"endpoint presets 0x17 and 0xF8 (4-bit fields 11:8, 27:24)",
       {"policy.PegEndpointTxPreset=[0x17, 0xF8, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0x27]"},
       {"policy.PegEndpointTxPreset=[0x07, 0x08, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0x07]"}},
      {"root-port presets above 15 (4-bit fields 3:0, 19:16)",
       {"policy.PegRootPortTxPreset=[0x18, 0xF8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 0x48]"},
       {"policy.PegRootPortTxPreset=[0x08, 0x08, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 0x08]"}},
      {"hints above 7 (3-bit fields 14:12, 30:28; bits 15 and 31 kept)",
       {"policy.PegEndpointRxHint=[0x0A, 0x12, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0xFF]"},
       {"policy.PegEndpointRxHint=[0x02, 0x02, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0x07]"}},
  };
  testing::ExpectCutToTheirFields(cases);
}

// The values within their fields still reach the register as given.
TEST(OutOfFieldPolicy, PresetsAndHintsInTheirFieldsAreUnchanged) {
  sim::Boot boot = testing::BootWith({"policy.PegEndpointRxHint=[7, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]",
                                      "policy.PegEndpointTxPreset=[15, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]",
                                      "policy.PegPresetSearch=0", "peg.lane_config=3"});
  uint32_t eq = boot.machine().Function(0, 1, 0)->Peek(kLaneEqControl.Offset);
  EXPECT_EQ((eq >> 8) & 0xF, 15u);   // lane 0 endpoint preset
  EXPECT_EQ((eq >> 12) & 0x7, 7u);   // lane 0 hint
  EXPECT_EQ((eq >> 24) & 0xF, 0u);   // lane 1 endpoint preset
  EXPECT_EQ((eq >> 28) & 0x7, 0u);   // lane 1 hint
}

TEST(OutOfFieldPolicy, SavedBundlePresetAboveFifteenStaysInItsField) {
  sim::testing::PlatformFixture f;
  sim::RegisterFile& d1 = f.function(0, 1, 0);
  d1.Poke(kLaneEqControl.Offset, 0x00000000);
  SetBundlePreset(1, 0x1F, 0, 0);
  EXPECT_EQ(d1.Peek(kLaneEqControl.Offset), 0x0F000F00u);  // endpoint presets only
  SetBundlePreset(0, 0x25, 0, 0);
  EXPECT_EQ(d1.Peek(kLaneEqControl.Offset), 0x0F050F05u);
}

}  // namespace
}  // namespace linkforge
