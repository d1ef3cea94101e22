// The link electrical recipe: final register values across link kind,
// stepping, profile, slow flag and revision; the per-index order of the steps
// that run together; which space each call touches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "linkforge/core/phases.h"
#include "linkforge/recipe/link_recipe.h"
#include "sim/boot/testing.h"
#include "sim/hw/lane_param_access.h"
#include "linkforge/core/test/boot_testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using sim::testing::PlatformFixture;

// Runs LinkRecipe on a simulated platform and judges it in two ways: by what registers hold
// afterwards and by the recorded trace of reads and writes. Recipe does the setup, the preloading
// and the single call in its constructor, so a test supplies a Case and then asks for register
// contents, written addresses or events. Cases() feeds the value test, while the other recipe
// tests build small cases inline. The bundle tuning tests at the end start from policy settings
// and the boot helpers instead of calling LinkRecipe themselves.
constexpr UINT32 kDmiWindow = 0xFED18000;  // default board
// Must differ from any PCI device number, because 0 in a Reg means device 0 on bus 0. RecipeCall
// uses 0 for DMI instead, so the two device fields are not interchangeable.
constexpr int kDmi = -1;                   // "device" of a register in the DMI window

struct Reg {
  int device;  // kDmi, or the PCI device on bus 0
  int function;
  UINT32 offset;
  UINT32 value;
};
Reg Dmi(UINT32 offset, UINT32 value) { return {kDmi, 0, offset, value}; }
Reg Cfg(int device, int function, UINT32 offset, UINT32 value) { return {device, function, offset, value}; }

// Gives the address as the trace records it, for Written(). It has to pick the same space as
// Recipe::File(), or the value checks and the trace checks would look at different registers.
UINT32 Address(const Reg& r) {
  return r.device == kDmi ? kDmiWindow + r.offset : ConfigAddress(0, r.device, r.function, r.offset);
}

struct RecipeCall {
  UINT32 device;  // 0 = DMI
  UINT8 stepping;
  UINT8 profile;
};

struct Case {
  const char* name;
  // Settings handed to the fixture's constructor, so they are in place before the policy reaches
  // the recipe.
  std::vector<std::string> sets;
  RecipeCall call;
  std::vector<Reg> before;     // initial values (others 0)
  std::vector<Reg> after;      // final values
  std::vector<Reg> untouched;  // registers never written (value ignored)
};

class Recipe {
 public:
  // The order matters: the preloaded values go in after the early setup, so that setup cannot
  // change them, and the mark is taken last, so Events() starts with the recipe's own accesses.
  explicit Recipe(const Case& c) : f_(c.sets) {
    EarlyHostBridgeSetup(f_.policy());
    for (const auto& r : c.before) File(r).Poke(r.offset, r.value);
    mark_ = f_.machine().trace.size();
    // Follows the recipe's calling rule: a window address goes with device 0, and a PEG device
    // gets window 0.
    LinkRecipe(f_.policy(), c.call.device == 0 ? kDmiWindow : 0, c.call.device, c.call.stepping, c.call.profile);
  }
  sim::RegisterFile& File(const Reg& r) {
    return r.device == kDmi ? f_.machine().dmi() : f_.function(0, (uint8_t)r.device, (uint8_t)r.function);
  }
  // Keeps reads and writes since the mark and drops other kinds of event, so neighbours in the
  // result may have had something else between them in the trace.
  std::vector<const TraceEvent*> Events() {
    std::vector<const TraceEvent*> out;
    const auto& ev = f_.machine().trace.events();
    for (size_t i = mark_; i < ev.size(); ++i) {
      if (ev[i].kind == TraceEvent::Kind::Read || ev[i].kind == TraceEvent::Kind::Write) out.push_back(&ev[i]);
    }
    return out;
  }
  // Compares start addresses only; a write that began elsewhere inside the register would not be
  // noticed.
  bool Written(UINT32 address) {
    for (const auto* e : Events()) {
      if (e->kind == TraceEvent::Kind::Write && e->address == address) return true;
    }
    return false;
  }
  // Addresses written, in order, of those `keep` accepts.
  template <typename Keep>
  std::vector<UINT32> WriteOrder(Keep keep) {
    std::vector<UINT32> out;
    for (const auto* e : Events()) {
      if (e->kind == TraceEvent::Kind::Write && keep(e->address)) out.push_back(e->address);
    }
    return out;
  }
  PlatformFixture& fixture() { return f_; }

 private:
  PlatformFixture f_;
  size_t mark_;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // DMI, first stepping: steps 2, 3, 5, 6 (a = 8), 7, 8, 10, 11, 12, 14, 15, 16, 18, 24.
  cases.push_back({"DMI stepping 0, profile 1",
                   {},
                   {0, 0, 1},
                   {},
                   {Dmi(0xA00, 0x18), Dmi(0xA30, 0x18), Dmi(0xA04, 0x800), Dmi(0xA34, 0x800), Dmi(0xC30, 0x40000000),
                    Dmi(0x904, 0x20180000), Dmi(0x924, 0x20180000), Dmi(0x90C, 0x01000120), Dmi(0x92C, 0x01000120),
                    Dmi(0xC08, 0x80), Dmi(0xC04, 0x0E600000), Dmi(0xC00, 0x10), Dmi(0x908, 0x40000000),
                    Dmi(0x258, 0x20000000)},
                   {Dmi(0x900, 0), Dmi(0x700, 0), Dmi(0x914, 0), Dmi(0xC38, 0), Dmi(0xC0C, 0), Dmi(0xA40, 0),
                    Dmi(0x944, 0)}});
  // DMI, stepping 5: no step 6 or 7; 9, 17, 19 (c = 14, e = 1: slow flag set), 20.
  cases.push_back({"DMI stepping 5, profile 1, slow",
                   {"policy.PegMaxLinkSpeed=[1,0,0,0]"},
                   {0, 5, 1},
                   {},
                   {Dmi(0x90C, 0x120), Dmi(0x700, 0x01E88008), Dmi(0x720, 0x01E88008), Dmi(0xC00, 0x1C000000),
                    Dmi(0xC0C, 0x00800000), Dmi(0xA04, 0x1800), Dmi(0xA00, 0x03040018), Dmi(0x904, 0x20180400),
                    Dmi(0x908, 0x50000000), Dmi(0x900, 0)},
                   {Dmi(0xC08, 0), Dmi(0x914, 0), Dmi(0xC38, 0)}});
  cases.push_back({"DMI stepping 5, profile 1, fast: 0xC0C bit 29, c = 6",
                   {},
                   {0, 5, 1},
                   {Dmi(0xC0C, 0x1F800000)},
                   {Dmi(0xC0C, 0x3F800000), Dmi(0xC00, 0x0C000000)},
                   {}});
  cases.push_back({"DMI stepping 6: 0xC38 bit 27, steps 21, 23, 25",
                   {},
                   {0, 6, 1},
                   {Dmi(0x914, 0x0001E000)},
                   {Dmi(0xC38, 0x08000000), Dmi(0x914, 0x200), Dmi(0x934, 0x200), Dmi(0x904, 0x2A180400),
                    Dmi(0xA00, 0x03240018), Dmi(0x700, 0x01E88008)},
                   {}});
  cases.push_back({"DMI stepping 7: no 0xC38", {}, {0, 7, 1}, {}, {}, {Dmi(0xC38, 0)}});
  // The rows from stepping 6 (steps 21, 23, 25) stay out of stepping 5.
  cases.push_back({"DMI stepping 5: no step 21, 23 or 25", {}, {0, 5, 1}, {}, {},
                   {Dmi(0xC38, 0), Dmi(0x914, 0), Dmi(0x934, 0)}});
  // Stepping 9, profile 2: a = 0 (from stepping 8), step 1, 22; e = 44, c = 3.
  cases.push_back({"DMI stepping 9, profile 2",
                   {},
                   {0, 9, 2},
                   {Dmi(0x90C, 0xFFFFFFFF)},
                   {Dmi(0x914, 0x88000200), Dmi(0x90C, 0xFE11F93F), Dmi(0xC0C, 0x16000000), Dmi(0xC00, 0x06000000)},
                   {Dmi(0xC08, 0)}});
  cases.push_back({"DMI stepping 9, other profile: c = 20, e = 0",
                   {},
                   {0, 9, 7},
                   {Dmi(0xC0C, 0xFFFFFFFF)},
                   {Dmi(0xC0C, 0xE07FFFFF), Dmi(0xC00, 0x28000000)},
                   {}});
  // Device 6: four lanes, two bundles; profile 1 fast: d = 14, c = 6.
  cases.push_back({"device 6 stepping 9, revision 28, PegC38Bit26",
                   {},
                   {6, 9, 1},
                   {Cfg(6, 0, 0xC38, 0x0C000000)},
                   {Cfg(6, 0, 0x914, 0x8801A200), Cfg(6, 0, 0x934, 0x8801A200), Cfg(6, 0, 0xC38, 0x04000000),
                    Cfg(6, 0, 0x258, 0x20000000), Cfg(6, 0, 0x904, 0x2A1804CE), Cfg(6, 0, 0x90C, 0x0EA00120),
                    Cfg(6, 0, 0xA30, 0x03240018), Cfg(6, 0, 0xA34, 0x00021800)},
                   {Cfg(6, 0, 0xA40, 0), Cfg(6, 0, 0x954, 0), Cfg(6, 0, 0x910 + 0x40, 0), Cfg(6, 0, 0xC30, 0)}});
  cases.push_back({"device 6 stepping 5, PegC38Bit26: no step 23 or 25",
                   {},
                   {6, 5, 1},
                   {Cfg(6, 0, 0xC38, 0x0C000000)},
                   {Cfg(6, 0, 0xC38, 0x0C000000)},
                   {Cfg(6, 0, 0x914, 0), Cfg(6, 0, 0x934, 0)}});
  cases.push_back({"device 6, revision 25: PegC38Bit26 ignored",
                   {"policy.Revision=25"},
                   {6, 9, 1},
                   {Cfg(6, 0, 0xC38, 0x0C000000)},
                   {Cfg(6, 0, 0xC38, 0)},
                   {}});
  cases.push_back({"device 6, PegC38Bit26 = 0",
                   {"policy.PegC38Bit26=0"},
                   {6, 6, 1},
                   {Cfg(6, 0, 0xC38, 0xFFFFFFFF)},
                   {Cfg(6, 0, 0xC38, 0xF3FFFFFF)},
                   {}});
  // Device 1: T_b per bundle.
  auto tb = [](const char* name, std::vector<std::string> sets, UINT8 stepping, std::vector<UINT32> t) {
    Case c{name, sets, {1, stepping, 1}, {}, {}, {}};
    for (UINT32 b = 0; b < 8; ++b) c.after.push_back(Cfg(1, 0, 0x910 + 0x20 * b, t[b] << 6));
    return c;
  };
  cases.push_back(tb("device 1 revision 26: T_b = 12", {"policy.Revision=26", "policy.PegBundleTuning=5"}, 3,
                     {12, 12, 12, 12, 12, 12, 12, 12}));
  cases.push_back(tb("device 1 revision 27: PegBundleTuning",
                     {"policy.Revision=27", "policy.PegBundleTuning=5",
                      "policy.PegBundleTuningPerBundle=[1,2,3,4,5,6,7,8]"},
                     3, {5, 5, 5, 5, 5, 5, 5, 5}));
  cases.push_back(tb("device 1 revision 28: per bundle",
                     {"policy.PegBundleTuning=5", "policy.PegBundleTuningPerBundle=[1,2,3,4,5,6,7,8]"}, 3,
                     {1, 2, 3, 4, 5, 6, 7, 8}));
  cases.push_back(tb("device 1 stepping 2: T_b = 0",
                     {"policy.PegBundleTuningPerBundle=[1,2,3,4,5,6,7,8]"}, 2, {0, 0, 0, 0, 0, 0, 0, 0}));
  cases.push_back({"device 1 profile 2, stepping 4: d = 2, c = 3",
                   {},
                   {1, 4, 2},
                   {},
                   {Cfg(1, 0, 0x904, 0x20180462), Cfg(1, 0, 0x9E4, 0x20180462), Cfg(1, 0, 0x700, 0x00009008),
                    Cfg(1, 0, 0x90C, 0x0EA00120)},
                   {Cfg(1, 0, 0x914, 0), Cfg(1, 0, 0xC38, 0)}});
  cases.push_back({"device 1 profile 7: d = 5, c = 20", {}, {1, 4, 7}, {}, {Cfg(1, 0, 0x904, 0x20180685)}, {}});
  cases.push_back({"device 1 profile 1 slow: d = 12, c = 14",
                   {"policy.PegMaxLinkSpeed=[1,0,0,0]"},
                   {1, 4, 1},
                   {},
                   {Cfg(1, 0, 0x904, 0x201805CC)},
                   {}});
  cases.push_back({"device 1 stepping 6: three 0xC38, D1 bundle 0x700, step 25",
                   {},
                   {1, 6, 1},
                   {Cfg(1, 0, 0xC38, 0x0C000000), Cfg(1, 1, 0xC38, 0x08000000), Cfg(1, 2, 0xC38, 0x0C000001),
                    Cfg(1, 0, 0x700, 0xE0000000)},
                   {Cfg(1, 0, 0xC38, 0x04000000), Cfg(1, 1, 0xC38, 0x04000000), Cfg(1, 2, 0xC38, 0x04000001),
                    Cfg(1, 0, 0x700, 0x09E89008), Cfg(1, 0, 0x914, 0x0015A600), Cfg(1, 0, 0x9F4, 0x0015A600)},
                   {}});
  cases.push_back({"device 1 stepping 5: no step 21, 23 or 25; 0x700 keeps bits 31:28",
                   {},
                   {1, 5, 1},
                   {Cfg(1, 0, 0x700, 0xE0000000), Cfg(1, 0, 0xA00, 0)},
                   {Cfg(1, 0, 0x700, 0xE1E89008), Cfg(1, 0, 0xA00, 0x03040018)},
                   {Cfg(1, 0, 0xC38, 0), Cfg(1, 1, 0xC38, 0), Cfg(1, 2, 0xC38, 0), Cfg(1, 0, 0x914, 0),
                    Cfg(1, 0, 0x9F4, 0)}});
  cases.push_back({"device 1 stepping 0: steps 24 and 26 on the functions",
                   {},
                   {1, 0, 1},
                   {Cfg(1, 1, 0x308, 0xFFFFFFFF)},
                   {Cfg(1, 0, 0x258, 0x20000000), Cfg(1, 1, 0x258, 0x20000000), Cfg(1, 2, 0x258, 0x20000000),
                    Cfg(1, 1, 0x308, 0xFF92FF6C), Cfg(1, 1, 0x314, 0x00130000), Cfg(1, 0, 0xAF4, 0x00020800),
                    Cfg(1, 0, 0x90C, 0x00A00120)},
                   {Cfg(1, 0, 0x700, 0), Cfg(1, 0, 0x914, 0), Cfg(1, 0, 0xC38, 0)}});
  return cases;
}

// Builds a fresh platform per case, so no register value carries over from one case to the next.
TEST(LinkRecipe, FinalRegisterValues) {
  for (const auto& c : Cases()) {
    Recipe r(c);
    for (const auto& reg : c.after) {
      char where[48];
      std::snprintf(where, sizeof where, "%s+0x%03x", reg.device == kDmi ? "dmi" : reg.device == 1 ? "d1" : "d6",
                    reg.offset);
      EXPECT_EQ(r.File(reg).Peek(reg.offset), reg.value)
          << c.name << ": " << where << " fn " << reg.function << std::hex << " got 0x" << r.File(reg).Peek(reg.offset)
          << " want 0x" << reg.value;
    }
    for (const auto& reg : c.untouched) {
      // Asks the trace instead of the register, because a final value of 0 cannot tell an
      // untouched register from one written with 0.
      EXPECT_FALSE(r.Written(Address(reg))) << c.name << ": " << r.fixture().machine().Describe(Address(reg));
    }
  }
}

TEST(LinkRecipe, DmiFirstSteppingsWriteLaneParameters47And56) {
  // Steppings 2 and 3 sit on either side of the limit: up to 2 both parameters must read 64, from
  // 3 on they must stay 0.
  for (UINT8 stepping : {0, 2, 3, 8}) {
    Recipe r({"", {}, {0, stepping, 1}, {}, {}, {}});
    bool expected = stepping <= 2;
    for (unsigned lane = 0; lane < 4; ++lane) {
      for (unsigned index : {47u, 56u}) {
        EXPECT_EQ(sim::PeekLaneParam(r.fixture().machine().dmi(), lane, index), expected ? 64u : 0u)
            << "stepping " << int(stepping) << " lane " << lane << " index " << index;
      }
    }
  }
}

// Steps 2, 5, 7, 8 and 25 do all their rows for one lane or bundle before the next.
TEST(LinkRecipe, StepsThatRunTogetherPerIndex) {
  {
    Recipe r({"", {}, {0, 0, 1}, {}, {}, {}});
    // The range covers lanes 0 to 3 at 0x10 each. Only the first eight writes are compared below,
    // so later steps may write these registers again.
    auto lanes = r.WriteOrder([](UINT32 a) { return a >= kDmiWindow + 0xA00 && a < kDmiWindow + 0xA40; });
    std::vector<UINT32> step2;
    for (UINT32 l = 0; l < 4; ++l) {
      step2.push_back(kDmiWindow + 0xA00 + 0x10 * l);
      step2.push_back(kDmiWindow + 0xA04 + 0x10 * l);
    }
    ASSERT_GE(lanes.size(), step2.size());
    EXPECT_EQ(std::vector<UINT32>(lanes.begin(), lanes.begin() + 8), step2);

    // Step 7: lane 0's 47 and 56, then lane 1's, ...
    std::vector<std::pair<unsigned, unsigned>> params;
    for (const auto* e : r.Events()) {
      // These are the lane-parameter command registers of bundles 0 and 1, each serving two lanes.
      if (e->kind == TraceEvent::Kind::Write && (e->address == kDmiWindow + 0x91C || e->address == kDmiWindow + 0x93C)) {
        UINT32 v = (UINT32)e->value;
        // Recovers lane and index from the command: the bundle gives the even lane, bit 20 adds
        // one, and bits 26:21 hold the index. A write to 0x93C with bit 20 set is lane 0x20 / 0x20
        // * 2 + 1 = 3.
        params.push_back({(e->address - kDmiWindow - 0x91C) / 0x20 * 2 + ((v >> 20) & 1), (v >> 21) & 0x3F});
      }
    }
    EXPECT_EQ(params, (std::vector<std::pair<unsigned, unsigned>>{
                          {0, 47}, {0, 56}, {1, 47}, {1, 56}, {2, 47}, {2, 56}, {3, 47}, {3, 56}}));
  }
  {
    // Device 1, stepping 6: step 25's 0x904, 0x914 (PEG), 0x914 (device 1) per bundle.
    Recipe r({"", {}, {1, 6, 1}, {}, {}, {}});
    auto order = r.WriteOrder([](UINT32 a) {
      UINT32 off = a - ConfigAddress(0, 1, 0, 0);
      // The lower bound is needed because the unsigned subtraction wraps for smaller addresses;
      // the 0x1000 limit keeps out functions 1 and 2. What remains is 0x904 and 0x914 of the eight
      // bundles.
      return a >= ConfigAddress(0, 1, 0, 0) && off < 0x1000 && off >= 0x904 && off < 0xA00 &&
             ((off - 0x904) % 0x20 == 0 || (off - 0x914) % 0x20 == 0);
    });
    std::vector<UINT32> tail;
    // 0x914 appears twice per bundle because it is written by two separate rows of the step.
    // Merging them would give the same final value but fail here.
    for (UINT32 b = 0; b < 8; ++b) {
      tail.push_back(ConfigAddress(0, 1, 0, 0x904 + 0x20 * b));
      tail.push_back(ConfigAddress(0, 1, 0, 0x914 + 0x20 * b));
      tail.push_back(ConfigAddress(0, 1, 0, 0x914 + 0x20 * b));
    }
    ASSERT_GE(order.size(), tail.size());
    // Compares the end of the list, since earlier steps may write the same registers; step 25
    // therefore has to be the last to touch them.
    EXPECT_EQ(std::vector<UINT32>(order.end() - (long)tail.size(), order.end()), tail);

    // Step 23: each function's 0xC38 is read and written before the next one's.
    std::vector<std::pair<TraceEvent::Kind, UINT32>> c38;
    // Reads are collected as well as writes, so reading all three functions first and writing them
    // afterwards would fail.
    for (const auto* e : r.Events()) {
      for (UINT32 fn = 0; fn < 3; ++fn) {
        if (e->address == ConfigAddress(0, 1, fn, 0xC38)) c38.push_back({e->kind, fn});
      }
    }
    using K = TraceEvent::Kind;
    EXPECT_EQ(c38, (std::vector<std::pair<K, UINT32>>{
                       {K::Read, 0}, {K::Write, 0}, {K::Read, 1}, {K::Write, 1}, {K::Read, 2}, {K::Write, 2}}));
  }
}

// Every recipe access is 32-bit and stays on its own link; each register
// write is the second half of a read-modify-write (lane-parameter commands
// excepted). Prints the access counts.
TEST(LinkRecipe, AccessesStayOnTheirLink) {
  struct Link {
    const char* name;
    UINT32 device;
  } links[] = {{"DMI", 0}, {"device 1", 1}, {"device 6", 6}};
  for (const auto& l : links) {
    for (UINT8 stepping : {0, 9}) {
      Recipe r({"", {}, {l.device, stepping, 1}, {}, {}, {}});
      auto ev = r.Events();
      size_t reads = 0, writes = 0;
      for (size_t i = 0; i < ev.size(); ++i) {
        const TraceEvent& e = *ev[i];
        EXPECT_EQ(e.width, 4) << l.name;
        if (l.device == 0) {
          EXPECT_TRUE(e.address >= kDmiWindow && e.address < kDmiWindow + 0x1000) << l.name;
        } else {
          // Bus, device and function sit at bits 20, 15 and 12 of the offset from the
          // configuration base. Device 6 function 0 gives 0x30000, and 0x30000 >> 15 = 6. A stray
          // access to the DMI window gives 0x06D18000, whose bus part is 0x6D, so the bus check
          // catches it.
          UINT32 rel = e.address - 0xF8000000;
          EXPECT_EQ(rel >> 20, 0u) << l.name;
          EXPECT_EQ((rel >> 15) & 0x1F, l.device) << l.name;
          // Device 1 is exempt because its recipe also writes functions 1 and 2.
          if (l.device == 6) {
            EXPECT_EQ((rel >> 12) & 7, 0u) << l.name;
          }
        }
        if (e.kind == TraceEvent::Kind::Read) {
          ++reads;
        } else {
          ++writes;
          // Recognises a command by its offset alone: 0x91C % 0x20 = 0x1C. The 0xFFF mask first
          // removes the function bits, so this also works for functions 1 and 2.
          bool command = ((e.address - (l.device ? ConfigAddress(0, l.device, 0, 0) : kDmiWindow)) & 0xFFF) % 0x20 == 0x1C;
          if (!command) {
            // Stops the test before ev[i - 1] could index below the first event.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(ev[i - 1]->kind, TraceEvent::Kind::Read) << l.name;
            EXPECT_EQ(ev[i - 1]->address, e.address) << l.name;
          }
        }
      }
      std::printf("recipe %-8s stepping %d: %zu accesses (%zu reads, %zu writes)\n", l.name, stepping, reads + writes,
                  reads, writes);
    }
  }
}


// Bundle tuning wider than its 4-bit field (9:6) leaves bits 13:10 cleared.
TEST(OutOfFieldPolicy, BundleTuningIsCutToItsField) {
  // Each row pairs settings that are too wide with what their low four bits give: 0x1C and 0x3C
  // become 0x0C, 0xFF becomes 0x0F. Uncut, 0x1C << 6 = 0x700 would set bit 10, outside the field.
  testing::OutOfFieldCase cases[] = {
      {"bundle tuning 0x1C (4-bit field 9:6; bits 13:10 stay cleared)",
       {"policy.PegBundleTuningPerBundle=[0x1C, 12, 12, 12, 12, 12, 12, 0xFF]"},
       {"policy.PegBundleTuningPerBundle=[0x0C, 12, 12, 12, 12, 12, 12, 0x0F]"}},
      {"single bundle tuning of revision 27",
       {"policy.Revision=27", "policy.PegBundleTuning=0x3C"},
       {"policy.Revision=27", "policy.PegBundleTuning=0x0C"}},
  };
  testing::ExpectCutToTheirFields(cases);
}

// The values within their field still reach the register as given.
TEST(OutOfFieldPolicy, BundleTuningInItsFieldIsUnchanged) {
  // 15 is the largest value the field holds, so this catches a cut that is one bit too narrow.
  sim::Boot boot = testing::BootWith({"policy.PegBundleTuningPerBundle=[15, 1, 2, 3, 4, 5, 6, 7]",
                                      "policy.PegPresetSearch=0", "peg.lane_config=3"});
  sim::RegisterFile& d1 = *boot.machine().Function(0, 1, 0);
  EXPECT_EQ((d1.Peek(0x910) >> 6) & 0xF, 15u);
  // Bundle 7, at 0x9F0, shows that the last list entry lands in the last bundle.
  EXPECT_EQ((d1.Peek(0x910 + 0x20 * 7) >> 6) & 0xF, 7u);
}

}  // namespace
}  // namespace linkforge
