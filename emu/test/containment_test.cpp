// The second wall: a contained run that dies (the emulator library aborts
// or crashes, memory or CPU time runs out) ends the tool with exit 1 and a
// message, never with the signal; a death inside the emulator is run again
// and stops cleanly before that point, as a hang naming the cause; what a
// dead child wrote is never passed on. Guest code here is a few
// hand-assembled IA-32 instructions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "emu/containment.h"
#include "emu/cpu.h"
#include "emu/test/guest_page.h"

namespace {

using emutest::Page;

// Runs `code` (with `service` behind the address in its first four bytes
// after B8, when given) and prints how the run ended.
int Guest(std::vector<uint8_t> code, std::function<uint64_t()> service = nullptr) {
  emu::Cpu cpu{emu::Cpu::Arch::Ia32, 1ull << 62};
  Page text, stack;
  if (service) {
    uint32_t trap = (uint32_t)cpu.AddTrap("service", std::move(service));
    std::memcpy(code.data() + 1, &trap, 4);
  }
  std::memcpy(text.p, code.data(), code.size());
  cpu.MapIdentity(text.p, 4096, emu::Cpu::kRead | emu::Cpu::kExec, "code");
  cpu.MapIdentity(stack.p, 4096, emu::Cpu::kRead | emu::Cpu::kWrite, "stack");
  cpu.set_stack(stack.at() + 4000);
  cpu.WatchCode(text.at(), text.at() + 4096);
  try {
    cpu.Call(text.at(), {});
    std::cout << "returned\n";
    return 0;
  } catch (const emu::RunLimit& e) {
    std::cout << "hang: " << e.limit << ": " << e.what() << "\n";
    return 1;
  } catch (const emu::EmulationFault& e) {
    std::cout << "fault: " << e.what() << "\n";
    return 1;
  }
}

void* volatile g_kept = nullptr;

// mov eax, SERVICE; call eax; ret
const std::vector<uint8_t> kCallService = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0xC3};

struct Outcome {
  int status;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// RunContained with this process's standard output and error caught in files.
Outcome Contained(const emu::ContainLimits& limits, const std::function<int()>& body) {
  std::string dir = testing::TempDir();
  std::string out_path = dir + "/contained-out-" + std::to_string(getpid());
  std::string err_path = dir + "/contained-err-" + std::to_string(getpid());
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int saved_out = dup(1), saved_err = dup(2);
  FILE* out = std::fopen(out_path.c_str(), "w");
  FILE* err = std::fopen(err_path.c_str(), "w");
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  int status = emu::RunContained("tool", limits, body);
  std::cerr.flush();
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::fclose(out);
  std::fclose(err);
  Outcome o{status, Slurp(out_path), Slurp(err_path)};
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return o;
}

TEST(Containment, EveryEndOfTheChildIsAnExitStatusAndAMessage) {
  struct Row {
    const char* name;
    std::function<int()> body;
    emu::ContainLimits limits;
    int status;
    std::vector<const char*> out, err;  // substrings; an empty list: nothing at all
    bool needs_address_space_limit = false;
  };
  emu::ContainLimits plain;
  emu::ContainLimits one_second;
  one_second.cpu_seconds = 1;
  emu::ContainLimits two_gib;
  two_gib.address_space = 2ull << 30;
  const std::vector<Row> rows = {
      {"a run that finishes passes on what it wrote and its status",
       [] {
         std::cout << "report\n";
         std::cerr << "note\n";
         return 3;
       },
       plain, 3, {"report\n"}, {"note\n"}},
      {"the library aborts on a far call through a register, the run's first instruction",
       [] { return Guest({0xFF, 0xD8}); }, plain, 1,
       {"hang: emulator library aborted: the emulator library aborted (SIGABRT) at code+0x0 after 0 instructions"},
       {}},
      // Stopped before the last instruction the first run began: the one
      // whose block followed is what the library died on.
      {"... after three instructions, in the next block",
       [] { return Guest({0x90, 0x90, 0xEB, 0x00, 0xFF, 0xD8}); }, plain, 1,
       {"hang: emulator library aborted: the emulator library aborted (SIGABRT) at code+0x4 after 2 instructions;"
        " the run was run again and stopped before that point"},
       {}},
      {"a loop that uses up the CPU time", [] { return Guest({0x90, 0xEB, 0xFD}); }, one_second, 1,
       {"hang: host time: the run used up its 1 s of host CPU time at code+0x"}, {}},
      {"a service that crashes", [] { return Guest(kCallService, []() -> uint64_t { raise(SIGSEGV); return 0; }); },
       plain, 1, {"hang: emulator library crashed: the emulator library crashed (SIGSEGV) at traps+0x2 after 2 "}, {}},
      {"a service that exhausts the address space",
       [] {
         return Guest(kCallService, []() -> uint64_t {
           for (;;) {
             void* p = std::malloc(64u << 20);
             if (p == nullptr) std::abort();  // as the emulator library's allocator does
             std::memset(p, 1, 4096);
             g_kept = p;  // never freed, never optimised away
           }
         });
       },
       two_gib, 1, {"hang: memory: the run ran out of its 2048 MiB of address space (SIGABRT) at traps+0x2"}, {},
       true},
      {"a crash outside the emulator: nothing to replay, nothing passed on",
       [] {
         std::cout << "partial report\n";
         std::cout.flush();
         std::abort();
         return 0;
       },
       plain, 1, {}, {"tool: the run crashed outside the emulator (SIGABRT), after 0 guest instructions; nothing was reported"}},
      {"a replay that dies too",
       [] {
         if (emu::ActiveWatchStop() != nullptr) std::abort();
         return Guest({0xFF, 0xD8});
       },
       plain, 1, {},
       {"tool: the emulator library aborted (SIGABRT) at guest address 0x",
        "; the run again, to stop before that point, ended too: the run crashed outside the emulator (SIGABRT);"
        " nothing was reported"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_address_space_limit && !emu::AddressSpaceLimitApplies()) continue;  // sanitizer builds
    Outcome o = Contained(row.limits, row.body);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    if (row.out.empty()) {
      EXPECT_EQ(o.out, "");
    }
    for (const char* s : row.out) EXPECT_NE(o.out.find(s), std::string::npos) << o.out;
    if (row.err.empty()) {
      EXPECT_EQ(o.err, "");
    }
    for (const char* s : row.err) EXPECT_NE(o.err.find(s), std::string::npos) << o.err;
  }
}

}  // namespace
