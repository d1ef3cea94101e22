// The simulated machine: address decoding, narrow accesses, the trace and
// stuck-poll detection.
#include <gtest/gtest.h>

#include "sim/hw/machine.h"

namespace sim {
namespace {

Machine WithWindows() {
  Machine m;
  RegisterFile& hb = m.AddFunction(0, 0, 0);
  hb.Poke(0x48, 0xFED10001);  // MCH window enabled
  hb.Poke(0x68, 0xFED18000);  // DMI window placed but not enabled
  return m;
}

TEST(Machine, DecodesWindowsBeforeConfigurationSpaceAndAbsentFunctionsReadOnes) {
  Machine m = WithWindows();
  m.mch().Poke(0x5F00, 0x12345678);
  EXPECT_EQ(m.Read(0xFED15F00, 4), 0x12345678u);       // inside the 128 MB window, claimed by MCH
  EXPECT_EQ(m.Read(0xFED18084, 4), 0xFFFFFFFFu);       // DMI not enabled: bus 0x6d, absent
  EXPECT_EQ(m.Read(0xF8008000, 2), 0xFFFFu);           // 00:01.0 absent
  EXPECT_EQ(m.Describe(0xFED15F00), "mch+0x5f00");
  EXPECT_EQ(m.Describe(0xF800A0AC), "00:01.2+0x0ac");
  m.Write(0xF8008000, 4, 0);                           // writes to nothing are dropped
  EXPECT_EQ(m.Function(0, 1, 0), nullptr);
}

// The windows go where the host bridge holds them at the moment of each
// access, however its registers changed: a module write, a narrow write, a
// set-up poke, the function removed and added again, the hub base.
TEST(Machine, WindowsFollowTheHostBridgeFromAccessToAccess) {
  Machine m = WithWindows();
  m.mch().Poke(0x5F00, 0x12345678);
  m.dmi().Poke(0x84, 0xD0D0D0D0);
  m.hub().Poke(0x10, 0xABCD0123);
  EXPECT_EQ(m.Read(0xFED15F00, 4), 0x12345678u);
  m.Write(0xF8000048, 4, 0xFEB00001);  // the module moves the MCH window
  EXPECT_EQ(m.Read(0xFEB05F00, 4), 0x12345678u);
  EXPECT_EQ(m.Read(0xFED15F00, 4), 0xFFFFFFFFu);  // configuration space again, nothing there
  m.Function(0, 0, 0)->Poke(0x48, 0);  // disabled behind the model's back
  EXPECT_EQ(m.Read(0xFEB05F00, 4), 0xFFFFFFFFu);
  m.Write(0xF8000068, 1, 0x01);  // enable bit alone: the DMI window opens
  EXPECT_EQ(m.Read(0xFED18084, 4), 0xD0D0D0D0u);
  m.RemoveFunction(0, 0, 0);
  EXPECT_EQ(m.Read(0xFED18084, 4), 0xFFFFFFFFu);
  m.AddFunction(0, 0, 0).Poke(0x68, 0xFED1C001);
  EXPECT_EQ(m.Read(0xFED1C084, 4), 0xD0D0D0D0u);
  EXPECT_EQ(m.Read(0xFED18084, 4), 0xFFFFFFFFu);
  m.set_hub_base(0xFEC00000);
  EXPECT_EQ(m.Read(0xFEC00010, 4), 0xABCD0123u);
  m.set_hub_base(0);
  EXPECT_EQ(m.Read(0xFEC00010, 4), 0xFFFFFFFFu);
}

// The flash is the top megabyte, as on the emulated processor: it hides the
// configuration window's bus 127 and any register window placed there.
// Reads return its bytes (untraced, untimed); a write ends the boot.
TEST(Machine, FlashHidesBus127AndWindowsPlacedThere) {
  Machine m = WithWindows();
  m.Function(0, 0, 0)->Poke(0x48, 0xFFF08001);  // MCH window placed in the flash
  m.mch().Poke(0x5F00, 0x12345678);
  EXPECT_EQ(m.Read(0xFFF0DF00, 4), 0xFFFFFFFFu);  // erased flash, not the window
  EXPECT_EQ(m.Read(0xFFF00000, 2), 0xFFFFu);      // bus 127, device 0: no function
  std::vector<uint8_t> image = {0x4D, 0x5A, 0x90, 0x00};
  m.LoadFlash(image);
  EXPECT_EQ(m.Read(0xFFF00000, 4), 0x00905A4Du);  // the image's bytes, as the processor reads them
  EXPECT_EQ(m.Read(0xFFF00002, 2), 0x0090u);
  EXPECT_EQ(m.Read(0xFFFFFFFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m.Read(0xFEF00000, 2), 0xFFFFu);      // bus 126 is still configuration space
  size_t events = m.trace.size();
  uint64_t now = m.now_ns();
  try {
    m.Write(0xFFF0DF00, 4, 1);
    ADD_FAILURE() << "a write to flash went on";
  } catch (const FlashWriteFault& e) {
    EXPECT_STREQ(e.what(), "write to read-only memory (flash) at flash+0xdf00 (4 bytes)");
  }
  EXPECT_EQ(m.Read(0xFFF00000, 1), 0x4Du);
  EXPECT_EQ(m.trace.size(), events);  // plain memory: nothing traced, no time
  EXPECT_EQ(m.now_ns(), now);
  EXPECT_EQ(m.mch().Peek(0x5F00), 0x12345678u);
}

TEST(Machine, NarrowAccessesTouchOnlyTheirBytes) {
  Machine m;
  RegisterFile& f = m.AddFunction(0, 2, 0);
  f.Poke(0x50, 0xAABBCCDD);
  m.Write(0xF8010050, 1, 0x11);
  m.Write(0xF8010052, 2, 0x2233);
  EXPECT_EQ(f.Peek(0x50), 0x2233CC11u);
  EXPECT_EQ(m.Read(0xF8010051, 1), 0xCCu);
}

TEST(Machine, TraceLinesInTheDocumentedFormat) {
  Machine m = WithWindows();
  m.Write(0xFED15F00, 4, 0x601);
  m.IoWrite(0xB2, 1, 0xA5);
  m.Stall(1000);
  std::vector<std::string> lines;
  for (const auto& e : m.trace.events()) lines.push_back(Trace::Format(e));
  EXPECT_EQ(lines, (std::vector<std::string>{"w32 fed15f00 00000601  # mch+0x5f00", "out8 00b2 a5  # software SMI",
                                             "stall 1000"}));
  EXPECT_EQ(m.now_ns(), m.timing.mmio_write_ns + m.timing.io_ns + 1000000u);
}

// A busy bit that never clears is a stuck poll; one that clears late is not.
TEST(Machine, StuckPollIsReportedOnlyWhenTheRegisterNeverChanges) {
  struct Case {
    const char* name;
    uint64_t busy_reads;  // reads that see the busy value before it clears; 0 = never clears
    bool stuck;
  } cases[] = {
      {"clears after 3 reads", 3, false},
      {"clears after 5000 reads", 5000, false},
      {"never clears within the poll", 0, true},
  };
  for (const auto& c : cases) {
    Machine m = WithWindows();
    uint64_t reads = 0;
    for (; reads < 20000; ++reads) {
      if (c.busy_reads && reads == c.busy_reads) m.mch().Poke(0x100, 0);
      else if (reads == 0) m.mch().Poke(0x100, 0x800);
      if ((m.Read(0xFED10100, 2) & 0x800) == 0) break;
    }
    m.Write(0xFED10000, 4, 0);  // the module goes on
    auto stuck = m.StuckPolls();
    ASSERT_EQ(stuck.size(), c.stuck ? 1u : 0u) << c.name;
    if (c.stuck) {
      EXPECT_EQ(stuck[0].where, "mch+0x0100");
      EXPECT_EQ(stuck[0].reads, 20000u);
    }
  }
}

TEST(Machine, AnEndlessPollEndsTheBoot) {
  Machine m = WithWindows();
  m.trace_enabled = false;  // millions of reads
  m.mch().Poke(0x100, 0x800);
  EXPECT_THROW(
      {
        for (;;) m.Read(0xFED10100, 2);
      },
      BootAborted);
}

}  // namespace
}  // namespace sim
