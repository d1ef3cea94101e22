// The Gen3 preset search over whole boots of the default board: which
// preset wins, what is stored and reused, and what is never touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linkforge/core/phases.h"
#include "linkforge/gen3/preset_search.h"
#include "linkforge/peg/peg_data_record.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"
#include "sim/hw/peg_margin.h"

namespace linkforge {
namespace {

using sim::testing::DefaultBoard;

struct Outcome {
  std::vector<int> presets;  // BundlePreset[0..7]
  uint32_t endpoint0 = 0;
  size_t episodes = 0;       // stress settings the margin model saw
  unsigned max_offset_step = 0;  // the largest parameter shift of any offset-margin stress
};

Outcome Boot(const std::vector<std::string>& sets, sim::VariableStore* store = nullptr) {
  sim::Boot b = sim::RunBoot(DefaultBoard(sets), store);
  Outcome o;
  if (b.peg_data_hob) {
    for (int i = 36; i < 44; ++i) o.presets.push_back((*b.peg_data_hob)[i]);
    std::memcpy(&o.endpoint0, b.peg_data_hob->data() + 24, 4);
  }
  o.episodes = b.platform->peg_margin->episodes().size();
  for (const auto& e : b.platform->peg_margin->episodes()) {
    if (e.kind == sim::MarginEpisode::Kind::Offset && e.step > o.max_offset_step) o.max_offset_step = e.step;
  }
  return o;
}

const std::vector<int> kDefaultWinners = {5, 3, 7, 5, 5, 5, 3, 5};

TEST(SearchGen3Presets, WinnersFromTheMarginModel) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::vector<int> presets;
    unsigned max_offset_step = 0;  // checked when not 0
  } cases[] = {
      {"default board: winners differ per bundle", {}, kDefaultWinners},
      // table only: 2 x table; preset 5 (20) except bundle 1 (3: 24) and 2 (7: 24)
      {"table-only at revision 25", {"policy.PegTableMarginOnly=1"}, {5, 3, 7, 5, 5, 5, 5, 5}},
      {"table-only ignored below revision 25", {"policy.Revision=24", "policy.PegTableMarginOnly=1"}, kDefaultWinners},
      // The offset test starts at PegOffsetMarginStart from revision 25 on, at 20 below.
      {"offset start 12 at revision 25", {"policy.Revision=25", "policy.PegOffsetMarginStart=12"},
       {5, 3, 7, 5, 5, 5, 5, 5}, 12},
      {"offset start ignored at revision 24", {"policy.Revision=24", "policy.PegOffsetMarginStart=12"}, kDefaultWinners,
       20},
      // all totals equal: the earlier candidate, preset 7
      {"ties go to preset 7",
       {"peg.\"00:01.0\".margin.table=[9,9,9,9,9,9,9,9,9,9,9]", "peg.\"00:01.0\".margin.offset=[9,9,9,9,9,9,9,9,9,9,9]",
        "peg.\"00:01.0\".margin.bundle={}"},
       {7, 7, 7, 7, 7, 7, 7, 7}},
      // every candidate scores 0: the link drops at once under any table stress
      {"all zero: preset 7",
       {"policy.PegOffsetMarginRepeats=0", "policy.PegTableMarginOnly=1", "peg.\"00:01.0\".margin.fallback_step=0",
        "peg.\"00:01.0\".margin.table=[0,0,0,0,0,0,0,0,0,0,0]", "peg.\"00:01.0\".margin.bundle={}"},
       {7, 7, 7, 7, 7, 7, 7, 7}},
      {"ties to the earlier of 3 and 5",
       {"peg.\"00:01.0\".margin.table=[0,0,0,12,0,12,0,4,0,0,0]", "peg.\"00:01.0\".margin.offset=[0,0,0,4,0,4,0,4,0,0,0]",
        "peg.\"00:01.0\".margin.bundle={}"},
       {3, 3, 3, 3, 3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    Outcome o = Boot(c.sets);
    EXPECT_EQ(o.presets, c.presets) << c.name;
    if (c.max_offset_step) {
      EXPECT_EQ(o.max_offset_step, c.max_offset_step) << c.name;
    }
  }
}

TEST(SearchGen3Presets, GatesThatTouchNothing) {
  struct Case {
    const char* name;
    // PegMaxLinkSpeed is indexed by port number: entries 0 to 2 are the D1 functions and entry 3
    // is D6:F0, where 0 means automatic. Stepping 3 is the last one below the bring-up's own
    // condition, which calls the search from stepping 4 on.
    std::vector<std::string> sets;
  } cases[] = {
      {"PegPresetSearch 0", {"policy.PegPresetSearch=0"}},
      {"PegPresetSearch 2", {"policy.PegPresetSearch=2"}},
      {"D1 ports limited to 5 GT/s", {"policy.PegMaxLinkSpeed=[2,2,2,0]"}},
      {"stepping 3: no search", {"cpu.stepping=3"}},
  };
  for (const auto& c : cases) {
    Outcome o = Boot(c.sets);
    EXPECT_EQ(o.episodes, 0u) << c.name;
    // Eight zeros also prove that the record exists, since a missing one would give an empty
    // vector.
    EXPECT_EQ(o.presets, std::vector<int>(8, 0)) << c.name;
    EXPECT_EQ(o.endpoint0, 0u) << c.name << ": no identity read";
  }
}

TEST(SearchGen3Presets, ReuseAcrossBoots) {
  struct Case {
    const char* name;
    // The PegSearchAlways case also changes bundle 0's table, to 9, 10 and 12 for presets 3, 5 and
    // 7. A new search must then pick 7 where reuse would keep the stored 5, so the two outcomes
    // cannot be confused.
    std::vector<std::string> second;  // sets of the second boot
    bool measured;
    std::vector<int> presets;
  } cases[] = {
      {"same card: stored presets re-applied, no margin test", {}, false, kDefaultWinners},
      {"PegSearchAlways at revision 22 searches again",
       {"policy.PegSearchAlways=1", "peg.\"00:01.0\".margin.bundle.\"0\".table=[5,5,5,9,5,10,5,12,5,5,5]"},
       true,
       {7, 3, 7, 5, 5, 5, 3, 5}},
      {"PegSearchAlways below revision 22 does not", {"policy.PegSearchAlways=1", "policy.Revision=21"}, false,
       kDefaultWinners},
      {"another card: its identity stored, searched", {"peg.\"00:01.0\".endpoint_id=0x7D847E57"}, true,
       kDefaultWinners},
  };
  for (const auto& c : cases) {
    // A fresh store for each case; the first boot fills it with the default card's identity and
    // winners.
    sim::VariableStore store;
    Boot({}, &store);
    Outcome o = Boot(c.second, &store);
    // For the other card the winners equal the stored ones, so only the episode count shows that a
    // search took place.
    EXPECT_EQ(o.episodes != 0, c.measured) << c.name;
    EXPECT_EQ(o.presets, c.presets) << c.name;
    // The new identity is expected only for the case with exactly one override that also measures,
    // which is the card change. Another case of that shape would need its own expected identity.
    EXPECT_EQ(o.endpoint0, c.second.size() == 1 && c.measured ? 0x7D847E57u : 0x7D807E57u) << c.name;
  }
}

TEST(SearchGen3Presets, IdentityStoredEvenWhenNotUsable) {
  // A 5 GT/s card: identity recorded, no bundle measured or changed.
  Outcome o = Boot({"peg.\"00:01.0\".endpoint_speed=2"});
  // Unlike the gated boots, which leave this at 0, the identity is read before the card is found
  // too slow.
  EXPECT_EQ(o.endpoint0, 0x7D807E57u);
  EXPECT_EQ(o.presets, std::vector<int>(8, 0));
  EXPECT_EQ(o.episodes, 0u);
}

TEST(SearchGen3Presets, NoRecordMeasuresAndStoresNothing) {
  // Calls RunBoot directly because the registers are inspected after the boot, and Outcome does
  // not keep the machine.
  sim::Boot b = sim::RunBoot(DefaultBoard({"policy.Revision=20"}), nullptr);
  EXPECT_FALSE(b.peg_data_hob);
  EXPECT_GT(b.platform->peg_margin->episodes().size(), 0u);
  // The winners are still left programmed in Lane Equalization Control.
  for (unsigned bundle = 0; bundle < 8; ++bundle) {
    // One dword per bundle with the preset in bits 11:8; bundle 2, for example, is read at 0xDA8
    // and must hold 7.
    EXPECT_EQ((b.machine().Function(0, 1, 0)->Peek(0xDA0 + 4 * bundle) >> 8) & 0xF, (unsigned)kDefaultWinners[bundle]);
  }
}

TEST(SearchGen3Presets, BundleCountsFollowTheWidth) {
  struct Case {
    const char* name;
    int width;
    // A bundle is two lanes, and a single lane still counts as one bundle.
    size_t bundles;
  } cases[] = {{"x16", 16, 8}, {"x8", 8, 4}, {"x4", 4, 2}, {"x1", 1, 1}};
  for (const auto& c : cases) {
    Outcome o = Boot({"peg.\"00:01.0\".endpoint_width=" + std::to_string(c.width)});
    size_t searched = 0;
    // Counting nonzero entries works because the default winners are 3, 5 and 7, while a bundle
    // that was not searched stays 0.
    for (int p : o.presets) searched += p != 0;
    EXPECT_EQ(searched, c.bundles) << c.name;
  }
}

// A faulty port whose Link Status shows a width wider than its lanes (up to
// the field's 63): the search takes no more bundles than the port has presets
// in the record, so the boot is the one of the widest link the port can have.
TEST(SearchGen3Presets, ReportedWidthBeyondThePortsLanesIsCapped) {
  struct Case {
    const char* name;
    std::vector<std::string> faulty, reference;
  } cases[] = {
      {"D1:F0 reports x32: eight bundles", {"peg.\"00:01.0\".status_width=32"}, {}},
      {"D1:F0 reports x63", {"peg.\"00:01.0\".status_width=63"}, {}},
      {"x8 x8, D1:F1 reports x16: four bundles",
       {"peg.lane_config=2", "peg.\"00:01.0\".endpoint_width=8",
        "peg.\"00:01.1\"={present=true, endpoint_id=0x7D857E57, endpoint_width=8, status_width=16}"},
       {"peg.lane_config=2", "peg.\"00:01.0\".endpoint_width=8",
        "peg.\"00:01.1\"={present=true, endpoint_id=0x7D857E57, endpoint_width=8}"}},
      {"x8 x4 x4, D1:F2 reports x32: two bundles",
       {"peg.lane_config=0", "peg.\"00:01.0\".endpoint_width=8",
        "peg.\"00:01.2\"={present=true, endpoint_id=0x7D857E57, endpoint_width=4, status_width=32}"},
       {"peg.lane_config=0", "peg.\"00:01.0\".endpoint_width=8",
        "peg.\"00:01.2\"={present=true, endpoint_id=0x7D857E57, endpoint_width=4}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Boot faulty = sim::RunBoot(DefaultBoard(c.faulty), nullptr);
    sim::Boot reference = sim::RunBoot(DefaultBoard(c.reference), nullptr);
    // Both records are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(faulty.peg_data_hob && reference.peg_data_hob);
    EXPECT_EQ(*faulty.peg_data_hob, *reference.peg_data_hob) << "no byte past the port's presets is written";
    // An equal count shows that no surplus bundle was even stressed, which the record alone would
    // not reveal.
    EXPECT_EQ(faulty.platform->peg_margin->episodes().size(), reference.platform->peg_margin->episodes().size());
    // Lane Equalization Control holds eight bundles; the dwords after them are left alone.
    for (uint8_t function = 0; function < 3; ++function) {
      // A width of 63 would make 32 bundles, so the check runs through bundle 31, offsets 0xDC0 to
      // 0xE1C.
      for (unsigned bundle = 8; bundle < 32; ++bundle) {
        const uint32_t offset = 0xDA0 + 4 * bundle;
        EXPECT_EQ(faulty.machine().Function(0, 1, function)->Peek(offset),
                  reference.machine().Function(0, 1, function)->Peek(offset))
            << "D1:F" << int(function) << " +0x" << std::hex << offset;
      }
    }
  }
}

TEST(SearchGen3Presets, SplitPortsStressTheirOwnInterfaceBundles) {
  // x8 + x8: D1:F1's bundle j is interface bundle 4 + j and is stored there;
  // its margin comes from its own port's table.
  Outcome o = Boot({"peg.lane_config=2", "peg.\"00:01.0\".endpoint_width=8", "peg.\"00:01.0\".margin.bundle={}",
                    "peg.\"00:01.1\"={present=true, endpoint_id=0x7D857E57, endpoint_width=8}",
                    "peg.\"00:01.1\".margin={table=[0,0,0,12,0,4,0,4,0,0,0], offset=[0,0,0,12,0,4,0,4,0,0,0]}"});
  // D1:F0's table with no bundle overrides favours 5, while D1:F1's own table has 12 for preset 3
  // against 4 for 5 and 7. Stressing through the wrong port would put 5 in the upper half.
  EXPECT_EQ(o.presets, (std::vector<int>{5, 5, 5, 5, 3, 3, 3, 3}));
}

TEST(FindCapability, WalkIsBounded) {
  sim::testing::PlatformFixture f;
  sim::RegisterFile& dev = f.machine().AddFunction(0, 5, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<UINT32, UINT8>> bytes;
    // Offset of the capability with ID 0x10, or 0 when the walk does not find it.
    UINT8 found;
  } cases[] = {
      {"no list (0)", {{0x34, 0x00}}, 0},
      {"no list (0xff)", {{0x34, 0xFF}}, 0},
      {"second entry", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x50}, {0x50, 0x10}, {0x51, 0x00}}, 0x50},
      {"low bits of the pointer ignored", {{0x34, 0x43}, {0x40, 0x10}}, 0x40},
      {"end of list", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x00}}, 0},
      {"a list that loops finds nothing", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x40}}, 0},
  };
  for (const auto& c : cases) {
    // Clears the 256 bytes so that no list entry of the previous case survives into this one.
    for (UINT32 o = 0; o < 0x100; ++o) dev.Poke(o, 0, 1);
    for (const auto& [o, v] : c.bytes) dev.Poke(o, v, 1);
    size_t before = f.machine().trace.size();
    EXPECT_EQ(FindCapability(0, 5, 0, 0x10), c.found) << c.name;
    // One access for the list pointer at 0x34 and at most two for each hop. The entry at 0x40 that
    // points to itself would never end without the hop limit.
    EXPECT_LE(f.machine().trace.size() - before, 1 + 2 * kMaxCapabilityHops) << c.name;
  }
}

}  // namespace
}  // namespace linkforge
