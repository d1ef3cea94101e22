// The emulated processor's own rules, on a few hand-assembled instructions:
// halts, flash writes, the instruction bound, traps with cdecl arguments and
// RDMSR served from the model.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "emu/cpu.h"

namespace {

struct Page {
  uint8_t* p;
  Page() {
    p = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    std::memset(p, 0xCC, 4096);
  }
  ~Page() { munmap(p, 4096); }
  uint32_t at() const { return (uint32_t)(uintptr_t)p; }
};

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
