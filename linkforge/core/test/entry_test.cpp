// The entry: order of what reaches the PEI core, and the missing policy.
#include <gtest/gtest.h>

#include <cstring>

#include "linkforge/core/phases.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

// EFI_GUID has no equality operator; its 4, 2, 2 and 8 byte members leave no padding, so comparing
// raw bytes is exact.
bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Indices of the module's NotifyPpi / InstallPpi calls, by GUID.
std::vector<std::string> ModuleRegistrations(const sim::PeiCore& pei) {
  std::vector<std::string> out;
  for (const auto& c : pei.calls()) {
    // Other services are dropped, but the call order is kept, so comparing the whole list checks
    // both the order and that no further registration was made.
    if (c.service != "NotifyPpi" && c.service != "InstallPpi") continue;
    out.push_back(c.service + " " + sim::PeiCore::Name(c.guid));
  }
  return out;
}

TEST(Entry, RegistersTheMemoryCallbackThenInstallsInitDoneLast) {
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard(), nullptr);
  ASSERT_TRUE(boot.entry_returned);
  EXPECT_EQ(boot.status, EFI_SUCCESS);
  EXPECT_EQ(ModuleRegistrations(boot.pei()),
            (std::vector<std::string>{"NotifyPpi PermanentMemoryInstalled", "InstallPpi InitDonePpi"}));
  // On the default board the module leaves the end-of-PEI notification unregistered, so the memory
  // callback is the only one expected to run.
  EXPECT_EQ(boot.pei().NotifyCount(kEfiEndOfPeiPhasePpiGuid), 0u);
  // The core's later installation ran the callback.
  ASSERT_EQ(boot.pei().callback_runs().size(), 1u);
  EXPECT_TRUE(Same(boot.pei().callback_runs()[0].guid, kEfiPeiPermanentMemoryInstalledPpiGuid));
  // InitDonePpi is the last thing the entry does.
  const auto& events = boot.machine().trace.events();
  size_t install = 0;
  // Each match overwrites the last, so the final installation wins. Index 0 doubles as "not
  // found", which the ASSERT below relies on. The rfind call with position 0 is a prefix test on
  // the event text.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == sim::TraceEvent::Kind::Pei && events[i].text.rfind("InstallPpi 09EA8911", 0) == 0) install = i;
  }
  ASSERT_GT(install, 0u);
  EXPECT_EQ(boot.phases[0].name, "LinkForgeEntry");
  // last_event is exclusive: if the installation is event 41, the phase must end at 42, leaving no
  // room for a later event inside the entry.
  EXPECT_EQ(boot.phases[0].last_event, install + 1);
}

TEST(Entry, WithoutThePolicyReturnsAnErrorBeforeAnyHardwareAccess) {
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard({"boot.agent_policy=false"}), nullptr);
  ASSERT_TRUE(boot.entry_returned);
  EXPECT_EQ(boot.status, EFI_NOT_FOUND);
  const auto& events = boot.machine().trace.events();
  // Only the entry's own half-open range is checked, as events outside it do not belong to the
  // module's entry.
  for (size_t i = boot.phases[0].first_event; i < boot.phases[0].last_event; ++i) {
    EXPECT_FALSE(events[i].IsHardware()) << sim::Trace::Format(events[i]);
  }
  // With no notification registered, the core has nothing of the module's to call later, hence no
  // callback runs either.
  EXPECT_TRUE(ModuleRegistrations(boot.pei()).empty());
  EXPECT_TRUE(boot.pei().callback_runs().empty());
}

// DmiLinkTuning fails without the hub window; everything after it still runs.
TEST(Entry, AFailingPhaseDoesNotStopTheFollowingOnes) {
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard({"boot.hub_window_ppi=false"}), nullptr);
  ASSERT_TRUE(boot.entry_returned);
  // The entry still reports success: the failed phase's status is not passed on to the caller.
  EXPECT_EQ(boot.status, EFI_SUCCESS);
  std::vector<std::string> phases;
  for (const auto& p : boot.phases) phases.push_back(p.name);
  // The exact order matters beyond this check, because the hardware counts below index the list: 2
  // is DmiLinkTuning and 3 is InitPegPorts. The memory callback comes last since the core triggers
  // it after the entry.
  EXPECT_EQ(phases, (std::vector<std::string>{"LinkForgeEntry", "EarlyHostBridgeSetup", "DmiLinkTuning", "InitPegPorts",
                                              "SelectGraphicsAndMmio", "DmiVcSetup",
                                              "MemoryDiscoveredCallback"}));
  // The failed phase touched no hardware; the next one did.
  const auto& events = boot.machine().trace.events();
  auto hardware = [&](const sim::BootPhase& p) {
    size_t n = 0;
    for (size_t i = p.first_event; i < p.last_event; ++i) n += events[i].IsHardware();
    return n;
  };
  EXPECT_EQ(hardware(boot.phases[2]), 0u);
  EXPECT_GT(hardware(boot.phases[3]), 0u);
  // The registrations equal those of a normal boot, so a failed phase holds back neither the
  // memory callback nor the InitDonePpi signal.
  EXPECT_EQ(ModuleRegistrations(boot.pei()),
            (std::vector<std::string>{"NotifyPpi PermanentMemoryInstalled", "InstallPpi InitDonePpi"}));
}

}  // namespace
}  // namespace linkforge
