// DMI link tuning: stepping corrections, the 5 GT/s decision and its gates,
// the two retrains, and the bounded Link Training poll.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "linkforge/core/phases.h"
#include "linkforge/dmi/dmi.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;
using sim::testing::PlatformFixture;

// Expected register addresses are this base plus an offset. A case that placed the DMI window
// elsewhere would have to change this too, or its writes would not be counted.
constexpr UINT32 kDmiWindow = 0xFED18000;  // default board

// Runs the tuning step once on a fresh platform and keeps the outcome for the checks.
// EarlyHostBridgeSetup has to come first, because it places the DMI window; without a decoded
// window DmiLinkTuning returns EFI_NOT_READY before it tunes anything.
struct TuningRun {
  explicit TuningRun(const std::vector<std::string>& sets) : f(sets) {
    EarlyHostBridgeSetup(f.policy());
    // Index of the first trace event that belongs to the tuning step; the setup's own register
    // writes lie below it and stay out of the counts.
    mark = f.machine().trace.size();
    status = DmiLinkTuning(f.services(), f.policy());
  }
  // Address and width must both match. The retrain sets its bit through byte 0 of Link Control, so
  // those writes are found only with width 1; the 32-bit registers use the default.
  size_t WritesTo(UINT32 offset, unsigned width = 4) {
    size_t n = 0;
    const auto& ev = f.machine().trace.events();
    for (size_t i = mark; i < ev.size(); ++i) {
      n += ev[i].kind == TraceEvent::Kind::Write && ev[i].address == kDmiWindow + offset && ev[i].width == width;
    }
    return n;
  }
  // Searches the whole trace, not just the part from mark on, and the name must match exactly.
  size_t Calls(const std::string& name) {
    size_t n = 0;
    for (const auto& e : f.machine().trace.events()) n += e.kind == TraceEvent::Kind::Call && e.text == name;
    return n;
  }
  // Reads the policy after the run: the step replaces a 2 (auto) with its decision and leaves 0 or
  // 1 alone.
  UINT8 Gen2() { return GetLinkConfig(f.policy())->DmiGen2Enable; }
  PlatformFixture f;
  size_t mark;
  EFI_STATUS status;
};

// The stepping rows walk the limits in DmiLinkTuning: 0 gets both corrections, 1 and 2 only 0x224,
// 3 neither. Auto is decided on generation plus stepping, so 0x50 + 2 = 0x52 gives 0 with platform
// type 1 and 1 with type 2. The hub speed and 0xE4 gates act later: they hold the link at 2.5 GT/s
// but leave the policy value at 1, which is why gen2 and gen2Setup are separate columns.
TEST(DmiLinkTuning, SteppingCorrectionsAndTheFiveGtDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    // Expected:
    bool fix250, fix224, recipe, fix22c, fixBc0;
    UINT8 gen2;
    bool gen2Setup;  // HubGen2Setup called and Link Capabilities raised
  } cases[] = {
      {"newer, stepping 0: auto resolves to 0", {"cpu.stepping=0"}, true, true, true, true, false, 0, false},
      {"newer, stepping 1", {"cpu.stepping=1"}, false, true, true, true, false, 1, true},
      {"newer, stepping 2, platform type 1: 0", {"cpu.stepping=2", "cpu.device_id=0x7E54"}, false, true, true, true, false,
       0, false},
      {"newer, stepping 2, platform type 2: 1", {"cpu.stepping=2", "cpu.device_id=0x7E58"}, false, true, true, true, false,
       1, true},
      {"newer, stepping 3", {"cpu.stepping=3"}, false, false, true, true, false, 1, true},
      {"older generation 0x40: no recipe, auto is 1", {"cpu.device_id=0x7E40", "cpu.stepping=0"}, false, false, false,
       false, false, 1, true},
      {"generation code 0x00 adds the 0xBC0 correction", {"cpu.device_id=0x7E00", "cpu.stepping=0"}, false, false, false,
       false, true, 1, true},
      {"DmiGen2Enable 0 stays off", {"policy.DmiGen2Enable=0"}, false, false, true, true, false, 0, false},
      {"DmiGen2Enable 1 at stepping 0 is kept", {"policy.DmiGen2Enable=1", "cpu.stepping=0"}, true, true, true, true,
       false, 1, true},
      {"hub speed nibble 1: no 5 GT/s", {"policy.DmiGen2Enable=1", "hub.dmi_speed=1"}, false, false, true, true, false, 1,
       false},
      {"hub nibble is the low four bits", {"policy.DmiGen2Enable=1", "registers.\"hub+0x21a4\"=0xF1"}, false, false,
       true, true, false, 1, false},
      {"0xE4 bit 22 keeps 2.5 GT/s", {"policy.DmiGen2Enable=1", "registers.\"00:00.0+0xe4\"=0x00400400"}, false, false,
       true, true, false, 1, false},
      {"0xE4 bit 22 on generation 0x00: no 0xBC0 either",
       {"cpu.device_id=0x7E00", "registers.\"00:00.0+0xe4\"=0x00400000"}, false, false, false, false, false, 1, false},
  };
  for (const auto& c : cases) {
    // A new platform for each case, so neither a policy value already resolved nor earlier trace
    // events carry over.
    TuningRun r(c.sets);
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(r.WritesTo(0x250), c.fix250 ? 1u : 0u) << c.name;
    EXPECT_EQ(r.WritesTo(0x224), c.fix224 ? 1u : 0u) << c.name;
    EXPECT_EQ(r.WritesTo(0xC30), c.recipe ? 1u : 0u) << c.name << " (recipe step 3)";
    EXPECT_EQ(r.WritesTo(0x22C), c.fix22c ? 1u : 0u) << c.name;
    EXPECT_EQ(r.WritesTo(0xBC0), c.fixBc0 ? 1u : 0u) << c.name;
    EXPECT_EQ(r.Gen2(), c.gen2) << c.name;
    EXPECT_EQ(r.Calls("HubGen2Setup"), c.gen2Setup ? 1u : 0u) << c.name;
    // Checked as a register value and not as a write count: the speed field reads 2 only if the
    // hub was set up first, and otherwise keeps its starting 1.
    EXPECT_EQ(r.f.machine().dmi().Peek(0x84) & 0xF, c.gen2Setup ? 2u : 1u) << c.name;
    EXPECT_EQ(r.WritesTo(0x88, 1), 2u) << c.name << ": two retrains always";
  }
}

TEST(DmiLinkTuning, RegisterValuesOfTheCorrections) {
  // The seeds set bits outside each correction's field to show that they survive. For 0x224,
  // 0x80000001 & 0x81FFFFFF keeps bits 31 and 0, and OR with 0x7E000000 gives 0xFE000001. For
  // 0x22C only the low half is replaced, so 0xABCD stays.
  PlatformFixture f({"cpu.stepping=0", "registers.\"dmi+0x250\"=0xFFFFFFFF", "registers.\"dmi+0x224\"=0x80000001",
                     "registers.\"dmi+0x22c\"=0xABCD1234", "registers.\"dmi+0x84\"=0x0003FF01"});
  EarlyHostBridgeSetup(f.policy());
  DmiLinkTuning(f.services(), f.policy());
  sim::RegisterFile& dmi = f.machine().dmi();
  EXPECT_EQ(dmi.Peek(0x250), 0xFFFFFFFBu);
  EXPECT_EQ(dmi.Peek(0x224), 0xFE000001u);
  EXPECT_EQ(dmi.Peek(0x22C), 0xABCD403Cu);
  EXPECT_EQ(dmi.Peek(0x84), 0x0003FF01u) << "stepping 0 resolves to 2.5 GT/s";
}

// The hub must be ready before the agent advertises 5 GT/s, and the retrain must follow so that
// the link trains with the new capability.
TEST(DmiLinkTuning, HubGen2SetupComesBeforeLinkCapabilities) {
  TuningRun r({"policy.DmiGen2Enable=1"});
  const auto& ev = r.f.machine().trace.events();
  size_t call = 0, cap = 0, retrain = 0;
  for (size_t i = r.mark; i < ev.size(); ++i) {
    if (ev[i].kind == TraceEvent::Kind::Call && ev[i].text == "HubGen2Setup") call = i;
    if (ev[i].kind == TraceEvent::Kind::Write && ev[i].address == kDmiWindow + 0x84) cap = i;
    // Keeps the first retrain only; a later one would satisfy the order check even if the first
    // had run too early.
    if (ev[i].kind == TraceEvent::Kind::Write && ev[i].address == kDmiWindow + 0x88 && retrain == 0) retrain = i;
  }
  EXPECT_LT(call, cap);
  EXPECT_LT(cap, retrain);
  EXPECT_EQ(r.f.machine().dmi().Peek(0x84) & 0xF, 2u);
}

TEST(DmiLinkTuning, MissingHubWindowPpiReturnsBeforeAnyHardwareAccess) {
  PlatformFixture f({"boot.hub_window_ppi=false"});
  EarlyHostBridgeSetup(f.policy());
  // Taken after the early setup, so equality means the tuning step made no access of its own, not
  // even the reads of stepping and generation.
  size_t before = f.HardwareEvents();
  EXPECT_EQ(DmiLinkTuning(f.services(), f.policy()), EFI_NOT_FOUND);
  EXPECT_EQ(f.HardwareEvents(), before);
  EXPECT_EQ(GetLinkConfig(f.policy())->DmiGen2Enable, 2) << "auto stays unresolved";
}

// A base with its enable bit set is refused, so the window stays undecoded:
// nothing is tuned, yet the 5 GT/s decision is made and written back, both by
// the step and through a whole boot.
TEST(DmiLinkTuning, RefusedWindowStillResolvesTheFiveGtDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    UINT8 gen2;
  } cases[] = {
      {"auto on stepping 9 resolves to 1", {}, 1},
      {"auto on newer stepping 0 resolves to 0", {"cpu.stepping=0"}, 0},
      {"auto on the older generation resolves to 1", {"cpu.device_id=0x7E40", "cpu.stepping=0"}, 1},
      {"0 is kept", {"policy.DmiGen2Enable=0"}, 0},
  };
  for (const auto& c : cases) {
    // The case's list is const, so the odd base is added to a copy, which then serves both the
    // single step and the whole boot.
    std::vector<std::string> sets = c.sets;
    sets.push_back("policy.DmiWindowBase=0xFED18001");
    TuningRun r(sets);
    EXPECT_EQ(r.status, EFI_NOT_READY) << c.name;
    EXPECT_EQ(r.Gen2(), c.gen2) << c.name;
    // Starts at mark because the early setup may still write the other windows. Reads are allowed:
    // the decision needs the stepping and generation.
    for (size_t i = r.mark; i < r.f.machine().trace.size(); ++i) {
      EXPECT_NE(r.f.machine().trace.events()[i].kind, TraceEvent::Kind::Write) << c.name << ": nothing is tuned";
    }

    sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard(sets), nullptr);
    // Stays empty if the boot's policy listing has no DmiGen2Enable, and an empty optional never
    // equals the expected value, so a missing entry fails too.
    std::optional<uint64_t> after;
    for (const auto& v : boot.policy_after) {
      if (v.name == "DmiGen2Enable") after = v.values[0];
    }
    EXPECT_EQ(after, std::optional<uint64_t>(c.gen2)) << c.name << " (whole boot)";
  }
}

TEST(DmiLinkTuning, MissingHubDmiPpiSkipsTheWholeFiveGtStep) {
  // Generation 0x00 so that the 0xBC0 correction would be due.
  TuningRun r({"boot.hub_dmi_ppi=false", "cpu.device_id=0x7E00"});
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.Gen2(), 1);
  EXPECT_EQ(r.WritesTo(0xBC0), 0u);
  EXPECT_EQ(r.WritesTo(0x84), 0u);
  EXPECT_EQ(r.WritesTo(0x88, 1), 2u);
}

// Reads of Link Status per retrain.
std::vector<size_t> LinkStatusReadsPerRetrain(sim::Machine& m) {
  std::vector<size_t> out;
  for (const auto& e : m.trace.events()) {
    // Each write to Link Control opens a new count. Status reads before the first one are dropped,
    // which also keeps back() from being called on an empty vector.
    if (e.kind == TraceEvent::Kind::Write && e.address == kDmiWindow + 0x88) out.push_back(0);
    if (e.kind == TraceEvent::Kind::Read && e.address == kDmiWindow + 0x8A && !out.empty()) ++out.back();
  }
  return out;
}

TEST(RetrainDmiLink, PollsUntilLinkTrainingClears) {
  for (int reads : {0, 3, 900}) {
    PlatformFixture f({"dmi.link_training_reads=" + std::to_string(reads)});
    EarlyHostBridgeSetup(f.policy());
    RetrainDmiLink(kDmiWindow);
    RetrainDmiLink(kDmiWindow);
    // One read more than the setting: with 3, three reads still show training and the fourth sees
    // it clear and ends the poll. Equal counts for both retrains show that training starts afresh
    // each time.
    EXPECT_EQ(LinkStatusReadsPerRetrain(f.machine()), (std::vector<size_t>{(size_t)reads + 1, (size_t)reads + 1}));
    EXPECT_EQ(f.machine().dmi().Peek(0x88) & 0x20, 0u) << "Retrain Link is self-clearing";
    EXPECT_EQ(f.machine().dmi().Peek(0x8A, 2) & 0x800, 0u);
    // Training that ends within the model's stuck-poll threshold is no hang.
    for (const auto& s : f.machine().StuckPolls()) EXPECT_NE(s.where, "dmi+0x08a") << reads;
  }
}

TEST(RetrainDmiLink, StuckTrainingGivesUpAfterThePollBound) {
  // -1 makes training never finish, so the loop can end only by its bound.
  PlatformFixture f({"dmi.link_training_reads=-1"});
  EarlyHostBridgeSetup(f.policy());
  RetrainDmiLink(kDmiWindow);
  // Exactly one entry with the full bound: the function neither reads on nor writes Retrain Link
  // again after giving up.
  EXPECT_EQ(LinkStatusReadsPerRetrain(f.machine()), (std::vector<size_t>{kDmiPollReads}));
  auto stuck = f.machine().StuckPolls();
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].where, "dmi+0x08a");
}

TEST(DmiLinkTuning, StuckTrainingEndsTheBootWithAHangAtLinkStatus) {
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard({"dmi.link_training_reads=-1"}), nullptr);
  // RetrainDmiLink returns nothing, so a stuck link cannot turn into an error status; it shows
  // only in the model's hang record.
  EXPECT_TRUE(boot.entry_returned) << "the module goes on after the bound";
  EXPECT_EQ(boot.status, EFI_SUCCESS);
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_TRUE(boot.hang() != nullptr);
  EXPECT_EQ(boot.hang()->where, "dmi+0x08a");
  bool vcRan = false;
  for (const auto& p : boot.phases) vcRan |= p.name == "DmiVcSetup";
  EXPECT_TRUE(vcRan);
}

}  // namespace
}  // namespace linkforge
