// The emulator is a sandbox: whatever an image does, the host stays safe.
// A hostile PEIM (hostile_peim.cpp, built at test time; the policy's
// Revision picks its case) and the real image with its bounds lowered show
// each service answering with a status, each bound ending the boot as a hang
// that names the bound and the guest address, and no host structure within
// the guest's reach.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/linkforge_emulator.h"
#include "linkforge/dmi/dmi_ppis.h"
#include "sim/boot/testing.h"

namespace {

struct GuestRun {
  sim::Boot boot;
  std::string fault;  // an EmulationFault's message, or ""
};

GuestRun Boot(const std::string& image_path, const std::vector<std::string>& sets, uint64_t limit = 200000000,
         uint64_t record_budget = sim::Machine::kDefaultRecordBudget) {
  std::string error;
  auto image = emu::LoadLinkForge(image_path, &error);
  EXPECT_TRUE(image) << error;
  sim::Board board = sim::testing::DefaultBoard(sets);
  sim::VariableStore store;
  std::unique_ptr<emu::LinkForgeEmulator> emulator;
  GuestRun run;
  try {
    run.boot = sim::RunBoot(board, &store, [&](sim::Platform& p) {
      p.machine.record_budget = record_budget;
      emulator = std::make_unique<emu::LinkForgeEmulator>(*image, p.machine, *p.pei, limit);
      return emulator->RunEntry();
    });
  } catch (const emu::EmulationFault& e) {
    run.fault = e.what();
  }
  return run;
}

GuestRun Hostile(int revision) { return Boot(LF_HOSTILE_PEIM, {"policy.Revision=" + std::to_string(revision)}); }

// Bad pointers and descriptors passed to the services come back as a status
// the image can see; the boot itself runs to its end.
TEST(Sandbox, ServicesAnswerWildPointersWithAStatus) {
  struct Row {
    int revision;
    const char* what;
  } rows[] = {
      {100, "ReInstallPpi with a descriptor without a GUID"},
      {101, "ReInstallPpi with a descriptor at a wild address"},
      {102, "InstallPpi with a list at a wild address"},
      {103, "LocatePpi with a GUID at a wild address"},
      {104, "GetVariable with a buffer of almost 4 GiB"},
      {111, "LocatePpi with its output over the entry's code"},
  };
  for (const auto& row : rows) {
    GuestRun r = Hostile(row.revision);
    EXPECT_EQ(r.fault, "") << row.what;
    EXPECT_TRUE(r.boot.entry_returned) << row.what;
    EXPECT_EQ(r.boot.status, EFI_INVALID_PARAMETER) << row.what;
    EXPECT_FALSE(r.boot.stopped()) << row.what;
  }
}

// The image rewrote the policy's sub-structure pointers: the report still
// reads the sub-structures where the host placed them.
TEST(Sandbox, PolicyIsReadWhereTheHostPlacedIt) {
  GuestRun r = Hostile(105);
  ASSERT_EQ(r.fault, "");
  ASSERT_FALSE(r.boot.policy_after.empty());
  ASSERT_EQ(r.boot.policy_after.size(), r.boot.policy_before.size());
  for (size_t i = 0; i < r.boot.policy_after.size(); ++i) {
    EXPECT_EQ(r.boot.policy_after[i].values, r.boot.policy_before[i].values) << r.boot.policy_after[i].name;
  }
}

// Bounds of the run: each ends the boot as a hang naming the bound and where
// the guest was.
TEST(Sandbox, BoundsEndTheBootAsAHangThatNamesThem) {
  struct Row {
    const char* what;
    GuestRun run;
    const char* limit;
    uint64_t value;
  };
  Row rows[] = {
      {"a callback installing its own PPI again", Hostile(106), "call depth", emu::Cpu::kMaxCallDepth},
      {"the instruction bound", Boot(LF_IMAGE_LINKFORGE, {}, 5000), "max-instructions", 5000},
      {"two registers read in turn", Boot(LF_HOSTILE_PEIM, {"policy.Revision=107"}, 2000000000, 1u << 20),
       "record budget", 1u << 20},
  };
  for (const auto& row : rows) {
    const GuestRun& r = row.run;
    EXPECT_EQ(r.fault, "") << row.what;
    ASSERT_TRUE(r.boot.limit) << row.what;
    EXPECT_TRUE(r.boot.stopped()) << row.what;
    EXPECT_FALSE(r.boot.entry_returned) << row.what;
    EXPECT_EQ(r.boot.limit->limit, row.limit) << row.what;
    EXPECT_EQ(r.boot.limit->value, row.value) << row.what;
    ASSERT_TRUE(r.boot.limit->address) << row.what;
    EXPECT_EQ(r.boot.limit->where.rfind("LinkForge+0x", 0), 0u) << row.what << ": " << r.boot.limit->where;
    EXPECT_NE(r.boot.limit->message.find(r.boot.limit->where), std::string::npos) << r.boot.limit->message;
  }
}

// An image that searches memory for the core's services table runs off the
// memory it was given: the table is not there.
TEST(Sandbox, SearchForTheCoreTableEndsInAGuestFault) {
  GuestRun r = Hostile(108);
  EXPECT_NE(r.fault.find("read of unmapped memory"), std::string::npos) << r.fault;
}

// Nothing that holds a host function or object pointer is mapped for the
// guest: the core's services table and the cell pointing at it, the Stall,
// variable and HubDmiPpi structures.
TEST(Sandbox, HostStructuresLieOutsideTheGuestMemory) {
  std::string error;
  auto image = emu::LoadLinkForge(LF_IMAGE_LINKFORGE, &error);
  ASSERT_TRUE(image) << error;
  sim::testing::PlatformFixture f;
  emu::LinkForgeEmulator emulator(*image, f.machine(), f.pei());
  const EFI_PEI_SERVICES** ps = f.services();
  std::vector<std::pair<const char*, const void*>> host = {{"services cell", ps}, {"services table", *ps}};
  for (const EFI_GUID* g : {&kEfiPeiStallPpiGuid, &kEfiPeiReadOnlyVariablePpiGuid, &linkforge::kHubDmiPpiGuid}) {
    VOID* ppi = nullptr;
    ASSERT_EQ((*ps)->LocatePpi(ps, g, 0, nullptr, &ppi), EFI_SUCCESS);
    host.push_back({"platform PPI", ppi});
  }
  for (const auto& [what, p] : host) {
    EXPECT_FALSE(emulator.cpu().Mapped((uint64_t)(uintptr_t)p, 1, emu::Cpu::kRead)) << what;
  }
  // The policy, data the module is handed, is.
  EXPECT_TRUE(emulator.cpu().Mapped((uint64_t)(uintptr_t)f.policy(), sizeof(linkforge::AgentPolicy),
                                    emu::Cpu::kRead | emu::Cpu::kWrite));
}

}  // namespace
