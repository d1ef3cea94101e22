// The emulator is a sandbox: whatever an image does, the host stays safe.
// A hostile PEIM (hostile_peim.cpp, built at test time; the policy's
// Revision picks its case) and the real image with its bounds lowered show
// each service answering with a status, each bound ending the boot as a hang
// that names the bound and the guest address, and no host structure within
// the guest's reach.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "emu/linkforge_emulator.h"
#include "linkforge/dmi/dmi_ppis.h"
#include "sim/boot/testing.h"

namespace {

using sim::testing::kSanitized;

struct GuestRun {
  sim::Boot boot;
  std::string fault;  // an EmulationFault's message, or ""
};

GuestRun Boot(const std::string& image_path, const std::vector<std::string>& sets, uint64_t limit = 200000000,
         uint64_t record_budget = sim::Machine::kDefaultRecordBudget,
         uint64_t host_time_limit_ns = sim::Machine::kDefaultHostTimeLimitNs) {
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
      p.machine.host_time_limit_ns = host_time_limit_ns;
      emulator = std::make_unique<emu::LinkForgeEmulator>(*image, p.machine, *p.pei, limit);
      return emulator->RunEntry();
    });
    // A fault of the guest ends the boot, kept with what it did until then.
    if (run.boot.fault) run.fault = run.boot.fault->message;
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
      {"lookups in a full database without end", Boot(LF_HOSTILE_PEIM, {"policy.Revision=133"}, 4000000000, 1u << 30, 300000000),
       "host time", 300000000},
      {"a computation touching only its stack", Boot(LF_HOSTILE_PEIM, {"policy.Revision=134"}, 4000000000, 1u << 30, 300000000),
       "host time", 300000000},
      {"a million installs, then lookups without end", Boot(LF_HOSTILE_PEIM, {"policy.Revision=141"}, 4000000000, 64u << 20),
       "record budget", 64u << 20},
      {"the longest stall without end", Hostile(135), "virtual clock", sim::Machine::kClockLimitNs},
      {"the shortest stall without end", Boot(LF_HOSTILE_PEIM, {"policy.Revision=136"}, 2000000000, 8u << 20),
       "record budget", 8u << 20},
      {"phase starts without end", Boot(LF_HOSTILE_PEIM, {"policy.Revision=137"}, 2000000000, 8u << 20),
       "record budget", 8u << 20},
      {"a PPI re-installed back and forth", Boot(LF_HOSTILE_PEIM, {"policy.Revision=138"}, 2000000000, 8u << 20),
       "record budget", 8u << 20},
      {"POST codes without end", Boot(LF_HOSTILE_PEIM, {"policy.Revision=139"}, 2000000000, 8u << 20),
       "record budget", 8u << 20},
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

// The PEI core's databases are full at their capacity: the image is told
// EFI_OUT_OF_RESOURCES and the boot goes on. Lookups in a full database
// look at one entry each (a walk would look at thousands per call).
TEST(Sandbox, FullDatabasesRefuseAndLookupsStayCheap) {
  struct Row {
    int revision;
    const char* what;
    EFI_STATUS status;
    size_t ppis, notifies;  // at least
  } rows[] = {
      {130, "PPIs until the database is full", EFI_OUT_OF_RESOURCES, sim::PeiCore::kPpiCapacity - 64, 0},
      {131, "notifications until the database is full", EFI_OUT_OF_RESOURCES, 0, sim::PeiCore::kNotifyCapacity - 64},
      {132, "40000 lookups in a full database", EFI_SUCCESS, sim::PeiCore::kPpiCapacity - 64, 0},
      {140, "40000 lookups among 4032 PPIs", EFI_SUCCESS, 63 * 64, 0},
  };
  for (const auto& row : rows) {
    GuestRun r = Hostile(row.revision);
    ASSERT_EQ(r.fault, "") << row.what;
    EXPECT_TRUE(r.boot.entry_returned) << row.what;
    EXPECT_EQ(r.boot.status, row.status) << row.what;
    EXPECT_GE(r.boot.pei().ppi_count(), row.ppis) << row.what;
    EXPECT_GE(r.boot.pei().notify_count(), row.notifies) << row.what;
    EXPECT_LE(r.boot.pei().ppi_count(), sim::PeiCore::kPpiCapacity) << row.what;
    EXPECT_LE(r.boot.pei().notify_count(), sim::PeiCore::kNotifyCapacity) << row.what;
    // 20000 found, 20000 absent; the boot's own lookups besides.
    EXPECT_LE(r.boot.pei().entries_examined(), 20000u + 100u) << row.what;
  }
}

// An image that searches memory for the core's services table runs off the
// memory it was given: the table is not there.
TEST(Sandbox, SearchForTheCoreTableEndsInAGuestFault) {
  GuestRun r = Hostile(108);
  EXPECT_NE(r.fault.find("read of unmapped memory"), std::string::npos) << r.fault;
  ASSERT_TRUE(r.boot.fault);
  EXPECT_EQ(r.boot.fault->access, "read");
  EXPECT_TRUE(r.boot.fault->address);
  EXPECT_GT(r.boot.fault->width, 0u);
  EXPECT_EQ(r.boot.fault->phase, "LinkForgeEntry");
  EXPECT_TRUE(r.boot.stopped());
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

// linkforge-sim run to its end: its exit status and peak memory.
struct ToolRun {
  int exit = -1;
  long peak_kib = 0;
};
ToolRun RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), LINKFORGE_SIM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peak_kib = usage.ru_maxrss;
  }
  return run;
}

// A file in the test folder named after this process (removed when its
// tests end).
std::string Scratch(const std::string& name) { return ::testing::TempDir() + std::to_string(getpid()) + "-" + name; }

// A boot at the host-time bound is a hang: exit 1, and every output is
// written, naming the bound and the guest address.
TEST(Sandbox, HostTimeBoundIsAHangWithEveryOutput) {
  std::string json = Scratch("host-time.json"), timeline = Scratch("host-time.timeline"),
              trace = Scratch("host-time.trace"), html = Scratch("host-time.html");
  ToolRun r = RunTool({"boot", std::string(LF_SOURCE_DIR) + "/boards/default.toml", "--image", LF_HOSTILE_PEIM,
                       "--set", "policy.Revision=134", "--host-time-limit", "0.3", "--json", json, "--timeline",
                       timeline, "--trace", trace, "--html", html});
  EXPECT_EQ(r.exit, 1);
  std::ifstream in(json);
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["hang"]["limit"], "host time");
  EXPECT_EQ(report["hang"]["value"], 300000000);
  EXPECT_TRUE(report["hang"]["address"].is_number());
  for (const auto& path : {timeline, trace, html}) EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
}

// Peak host memory of a boot stopped by its record budget stays near the
// budget whatever output is asked for (the timeline of a stall loop took
// ten times the budget, vectors that double twice).
TEST(Sandbox, PeakMemoryStaysNearTheRecordBudgetForEveryOutput) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
  constexpr long kBudgetMib = 64;
  std::string board = std::string(LF_SOURCE_DIR) + "/boards/default.toml";
  std::string out = Scratch("peak.out");
  struct Output {
    const char* flag;
  } outputs[] = {{""}, {"--json"}, {"--trace"}, {"--timeline"}, {"--html"}};
  struct Loop {
    const char* what;
    int revision;
  } loops[] = {{"stalls", 136}, {"two registers read in turn", 107}, {"phase starts", 137}};
  for (const auto& o : outputs) {
    std::vector<std::string> flags = {"--record-budget", std::to_string(kBudgetMib)};
    if (*o.flag) flags.insert(flags.end(), {o.flag, out});
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), flags.begin(), flags.end());
      return args;
    };
    ToolRun base = RunTool(with({"boot", board, "--image", LF_IMAGE_LINKFORGE}));
    ASSERT_EQ(base.exit, 0) << o.flag;
    for (const auto& loop : loops) {
      ToolRun r = RunTool(with({"boot", board, "--image", LF_HOSTILE_PEIM, "--set",
                                "policy.Revision=" + std::to_string(loop.revision), "--max-instructions", "4000000000"}));
      EXPECT_EQ(r.exit, 1) << loop.what << " " << o.flag;
      long over_mib = (r.peak_kib - base.peak_kib) / 1024;
      EXPECT_LE(over_mib, kBudgetMib + kBudgetMib / 4) << loop.what << " " << o.flag;
    }
  }
}

}  // namespace
