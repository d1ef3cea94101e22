// The emulated processor's own rules, on a few hand-assembled instructions:
// halts, flash writes, the instruction bound, traps with cdecl arguments and
// RDMSR served from the model.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "emu/cpu.h"
#include "emu/test/guest_page.h"

namespace {

using emutest::Page;

struct Ia32 {
  emu::Cpu cpu{emu::Cpu::Arch::Ia32, 100000};
  Page code, stack;
  Ia32(std::initializer_list<uint8_t> bytes) {
    std::memcpy(code.p, bytes.begin(), bytes.size());
    cpu.MapIdentity(code.p, 4096, emu::Cpu::kRead | emu::Cpu::kExec, "code");
    cpu.MapIdentity(stack.p, 4096, emu::Cpu::kRead | emu::Cpu::kWrite, "stack");
    cpu.set_stack(stack.at() + 4000);
    cpu.WatchCode(code.at(), code.at() + 4096);
  }
};

// POST code, then a jump to itself: a halt, reported once, after the OUT.
TEST(Cpu, JumpToItselfIsTheHalt) {
  Ia32 t{0xB0, 0xEE, 0xE6, 0x80, 0xEB, 0xFE};  // mov al,0xEE; out 0x80,al; jmp $
  std::vector<std::pair<uint16_t, uint32_t>> outs;
  t.cpu.io_out = [&](uint16_t port, unsigned, uint32_t v) { outs.push_back({port, v}); };
  int halts = 0;
  t.cpu.on_halt = [&] { ++halts; };
  EXPECT_THROW(t.cpu.Call(t.code.at(), {}), emu::EmulationFault);
  EXPECT_TRUE(t.cpu.halted());
  EXPECT_EQ(halts, 1);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].first, 0x80);
  EXPECT_EQ(outs[0].second, 0xEEu);
}

// A store into flash (writable static data in an XIP image) stops the run
// and names the instruction.
TEST(Cpu, WriteToFlashNamesTheInstruction) {
  Page flash_page;
  emu::Cpu cpu{emu::Cpu::Arch::Ia32, 100000};
  Page stack;
  uint32_t target = flash_page.at() + 0x800;
  uint8_t code[] = {0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0, 0xC3};  // mov dword [target], 1; ret
  std::memcpy(code + 2, &target, 4);
  std::memcpy(flash_page.p, code, sizeof code);
  cpu.MapIdentity(flash_page.p, 4096, emu::Cpu::kRead | emu::Cpu::kExec, "flash");
  cpu.MapIdentity(stack.p, 4096, emu::Cpu::kRead | emu::Cpu::kWrite, "stack");
  cpu.set_stack(stack.at() + 4000);
  try {
    cpu.Call(flash_page.at(), {});
    FAIL() << "the write went through";
  } catch (const emu::EmulationFault& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("write to read-only memory (flash) at flash+0x800"), std::string::npos) << what;
    EXPECT_NE(what.find("instruction at flash+0x0 [c7 05"), std::string::npos) << what;
  }
}

// A loop that is not a jump to itself runs into the instruction bound.
TEST(Cpu, EveryRunIsBounded) {
  Ia32 t{0x90, 0xEB, 0xFD};  // nop; jmp back to the nop
  EXPECT_THROW(t.cpu.Call(t.code.at(), {}), emu::InstructionLimit);
  EXPECT_EQ(t.cpu.instructions(), 100001u);
}

// A trap sees cdecl arguments and returns its value in EAX; an INT3 outside
// the trap table stops the run.
TEST(Cpu, TrapsServeCdeclCallsAndStrayInterruptsStop) {
  Ia32 t{0x6A, 0x07, 0x6A, 0x05, 0xFF, 0x15, 0, 0, 0, 0, 0x83, 0xC4, 0x08, 0xC3};
  // push 7; push 5; call [slot]; add esp, 8; ret
  std::vector<uint64_t> seen;
  uint32_t trap = (uint32_t)t.cpu.AddTrap("sum", [&] {
    seen = {t.cpu.Arg(0), t.cpu.Arg(1)};
    return t.cpu.Arg(0) + t.cpu.Arg(1);
  });
  uint32_t slot = t.code.at() + 0x100;
  std::memcpy(t.code.p + 0x100, &trap, 4);
  std::memcpy(t.code.p + 6, &slot, 4);
  EXPECT_EQ(t.cpu.Call(t.code.at(), {}), 12u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 7}));

  Ia32 stray{0xCC};
  EXPECT_THROW(stray.cpu.Call(stray.code.at(), {}), emu::EmulationFault);
}

// Code outside the named image still counts: a loop in read-write-execute
// memory runs into the bound, a jump to itself there is the halt.
TEST(Cpu, CodeAnywhereIsCountedAndWatched) {
  struct Row {
    const char* what;
    std::vector<uint8_t> code;
    bool halts;
  } rows[] = {{"loop in pool memory", {0x90, 0xEB, 0xFD}, false}, {"jump to itself in pool memory", {0xEB, 0xFE}, true}};
  for (const auto& row : rows) {
    Ia32 t{0xC3};  // the named code: never reached
    Page pool;
    std::memcpy(pool.p, row.code.data(), row.code.size());
    t.cpu.MapIdentity(pool.p, 4096, emu::Cpu::kRead | emu::Cpu::kWrite | emu::Cpu::kExec, "pool");
    try {
      t.cpu.Call(pool.at(), {});
      ADD_FAILURE() << row.what << ": returned";
    } catch (const emu::InstructionLimit& e) {
      EXPECT_FALSE(row.halts) << row.what;
      EXPECT_EQ(e.limit, "max-instructions");
      EXPECT_EQ(e.address, pool.at() + (t.cpu.instructions() % 2 ? 0u : 1u)) << row.what;
    } catch (const emu::EmulationFault& e) {
      EXPECT_TRUE(row.halts) << row.what << ": " << e.what();
      EXPECT_TRUE(t.cpu.halted()) << row.what;
    }
  }
}

// A trap that calls back into the guest, which calls the trap again: the
// nesting ends at its bound with a RunLimit, not inside the emulator.
TEST(Cpu, NestedCallsStopAtTheDepthBound) {
  Ia32 t{0xFF, 0x15, 0, 0, 0, 0, 0xC3};  // call [slot]; ret
  // Each level takes a few hundred bytes of stack: more than one page.
  constexpr size_t kStack = 64 * 1024;
  void* deep = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(deep, MAP_FAILED);
  t.cpu.MapIdentity(deep, kStack, emu::Cpu::kRead | emu::Cpu::kWrite, "deep stack");
  t.cpu.set_stack((uint64_t)(uintptr_t)deep + kStack - 16);
  int depth = 0;
  uint32_t trap = (uint32_t)t.cpu.AddTrap("again", [&] {
    ++depth;
    return t.cpu.Call(t.code.at(), {});
  });
  uint32_t slot = t.code.at() + 0x100;
  std::memcpy(t.code.p + 0x100, &trap, 4);
  std::memcpy(t.code.p + 2, &slot, 4);
  try {
    t.cpu.Call(t.code.at(), {});
    FAIL() << "returned";
  } catch (const emu::RunLimit& e) {
    EXPECT_EQ(e.limit, "call depth");
    EXPECT_EQ(e.value, (uint64_t)emu::Cpu::kMaxCallDepth);
    EXPECT_EQ(e.address, t.code.at());
  }
  EXPECT_EQ(depth, emu::Cpu::kMaxCallDepth);
  munmap(deep, kStack);
}

// What the host may take from the guest: whole ranges inside host memory
// with the permissions asked; registers and ranges that wrap never count,
// and the host's reads and writes follow the same rule.
TEST(Cpu, MappedCoversWholeRangesOfHostMemoryOnly) {
  Ia32 t{0xC3};
  t.cpu.MapMmio(0x80000000, 0x1000, [](uint64_t, unsigned) -> uint64_t { return 0; }, [](uint64_t, unsigned, uint64_t) {});
  uint64_t code = t.code.at(), stack = t.stack.at();
  struct Row {
    const char* what;
    uint64_t at, size;
    uint32_t perms;
    bool mapped;
  } rows[] = {
      {"inside", stack + 16, 64, emu::Cpu::kRead | emu::Cpu::kWrite, true},
      {"to the last byte", stack, 4096, emu::Cpu::kWrite, true},
      {"one past the end", stack + 1, 4096, emu::Cpu::kRead, false},
      {"size wraps 2^64", stack + 16, ~0ull - 8, emu::Cpu::kRead, false},
      {"write into read-execute code", code, 4, emu::Cpu::kWrite, false},
      {"read of code", code, 4, emu::Cpu::kRead, true},
      {"registers", 0x80000000, 4, emu::Cpu::kRead, false},
      {"nothing there", 0x10, 4, emu::Cpu::kRead, false},
  };
  for (const auto& row : rows) EXPECT_EQ(t.cpu.Mapped(row.at, row.size, row.perms), row.mapped) << row.what;
  EXPECT_THROW(t.cpu.Read(0x80000000, 4), emu::EmulationFault);
  EXPECT_THROW(t.cpu.Write32(code, 1), emu::EmulationFault);
}

// RDMSR comes from the model, 64 bits in EDX:EAX.
TEST(Cpu, RdmsrIsServedFromTheModel) {
  Ia32 t{0xB9, 0x17, 0, 0, 0, 0x0F, 0x32, 0x89, 0xD0, 0xC3};  // mov ecx,0x17; rdmsr; mov eax,edx; ret
  uint32_t asked = 0;
  t.cpu.rdmsr = [&](uint32_t index) {
    asked = index;
    return 0x0010000012345678ull;
  };
  EXPECT_EQ(t.cpu.Call(t.code.at(), {}), 0x00100000u);
  EXPECT_EQ(asked, 0x17u);
}

}  // namespace
