// The model's lane-parameter access registers and DMI link behaviour, driven
// through register accesses as the module makes them.
#include <gtest/gtest.h>

#include "sim/hw/dmi_link.h"
#include "sim/hw/lane_param_access.h"
#include "sim/hw/machine.h"

namespace sim {
namespace {

// Checks two models by driving their registers and comparing the results with raw contents. The
// lane cases build a command dword with Cmd, write it to 0x91C or 0x93C, and look at the stored
// parameters with PeekLaneParam or read the result from the register itself. The DMI cases place
// the window at kBase, attach the link behaviour with chosen read counts, then start training or
// negotiation with a write. Busy bits clear by counting reads, so an extra status read shifts what
// later lines see.
constexpr uint32_t kWrite = 0x30000000, kRead = 0x28008000, kStep = 0x40000000;
constexpr uint32_t kOdd = 0x100000, kEven = 0x80000;

// The index starts at bit 21 and the value at bit 1, so a 14-bit value ends below bit 15, which
// kRead sets, and an index of 64 or more would run into kRead's bit 27. For example, kWrite |
// kStep, index 49, kOdd and 0x1111 give 0x76302222.
uint32_t Cmd(uint32_t kind, uint32_t index, uint32_t select, uint32_t value = 0) {
  return kind | index << 21 | select | value << 1;
}

class LaneParamAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { AttachLaneParamAccess(file, 2); }
  uint32_t Read(uint32_t offset, uint32_t command) {
    file.Write(offset, 4, command);
    return (file.Read(offset, 4) >> 1) & 0x3FFF;
  }
  RegisterFile file{0x1000};
};

TEST_F(LaneParamAccessTest, WriteStoresPerLaneAndParameter) {
  file.Write(0x91C, 4, Cmd(kWrite | kStep, 49, kOdd, 0x1111));  // lane 1
  file.Write(0x91C, 4, Cmd(kWrite | kStep, 49, kEven, 0x0222));  // lane 0
  file.Write(0x93C, 4, Cmd(kWrite, 49, kEven, 0x3333));          // lane 2; writes never swap
  EXPECT_EQ(PeekLaneParam(file, 0, 49), 0x0222);
  EXPECT_EQ(PeekLaneParam(file, 1, 49), 0x1111);
  EXPECT_EQ(PeekLaneParam(file, 2, 49), 0x3333);
  EXPECT_EQ(PeekLaneParam(file, 3, 49), 0);
  EXPECT_EQ(PeekLaneParam(file, 0, 50), 0);
}

TEST_F(LaneParamAccessTest, ReadSelectIsSwappedWithoutTheSteppingBit) {
  // Unequal values in the two lanes make a swapped select visible.
  PokeLaneParam(file, 0, 7, 100);
  PokeLaneParam(file, 1, 7, 200);
  EXPECT_EQ(Read(0x91C, Cmd(kRead | kStep, 7, kEven)), 100u);
  EXPECT_EQ(Read(0x91C, Cmd(kRead | kStep, 7, kOdd)), 200u);
  // Bit 30 clear: bit 19 selects the odd lane.
  EXPECT_EQ(Read(0x91C, Cmd(kRead, 7, kEven)), 200u);
  EXPECT_EQ(Read(0x91C, Cmd(kRead, 7, kOdd)), 100u);
}

TEST_F(LaneParamAccessTest, ReadKeepsTheCommandAndOtherWritesJustLand) {
  PokeLaneParam(file, 1, 3, 0x2AAA);
  uint32_t command = Cmd(kRead | kStep, 3, kOdd, 0x1FFF);  // stale value bits are replaced
  file.Write(0x91C, 4, command);
  // Only bits 14:1 change: the command 0x6870BFFE becomes 0x6870D554.
  EXPECT_EQ(file.Peek(0x91C), (command & ~0x7FFEu) | 0x2AAA << 1);
  file.Write(0x91C, 4, 0x00001234);  // no command bits
  EXPECT_EQ(file.Peek(0x91C), 0x00001234u);
  file.Write(0x91C, 1, 0x30);  // partial writes are no commands
  EXPECT_EQ(PeekLaneParam(file, 1, 3), 0x2AAA);
}

class DmiLinkTest : public ::testing::Test {
 protected:
  DmiLinkTest() {
    RegisterFile& hb = m.AddFunction(0, 0, 0);
    hb.Poke(0x68, kBase | 1);
    m.set_hub_base(0xFED1C000);
  }
  // Goes through Machine::Read, so each call counts as a poll, unlike a Peek.
  uint16_t Status() { return (uint16_t)m.Read(kBase + kDmiLinkStatus.offset, 2); }
  void Retrain() { m.Write(kBase + kDmiLinkControl.offset, 1, 0x20); }
  static constexpr uint32_t kBase = 0xFED18000;
  Machine m;
};

TEST_F(DmiLinkTest, TrainingClearsAfterTheConfiguredReadsAtTheLowerSpeed) {
  AttachDmiLink(m, 2, {0, 0, 0, 0});
  m.dmi().Poke(kDmiLinkCapabilities, 0x2);
  m.hub().Poke(kHubDmiSpeed, 0x1);
  Retrain();
  EXPECT_EQ(m.dmi().Peek(kDmiLinkControl) & 0x20, 0u);
  EXPECT_TRUE(Status() & 0x800);
  EXPECT_TRUE(Status() & 0x800);
  // Third read: the count of 2 is used up.
  uint16_t trained = Status();
  EXPECT_EQ(trained & 0x800, 0);
  EXPECT_EQ(trained & 0xF, 1) << "hub only 2.5 GT/s";
  EXPECT_EQ((trained >> 4) & 0x3F, 4);
  m.hub().Poke(kHubDmiSpeed, 0x2);
  Retrain();
  while (Status() & 0x800) {
  }
  EXPECT_EQ(Status() & 0xF, 2);
}

TEST_F(DmiLinkTest, StuckTrainingIsSeenByTheStuckPollDetector) {
  AttachDmiLink(m, kNeverClears, {0, 0, 0, 0});
  Retrain();
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(Status() & 0x800);
  auto stuck = m.StuckPolls();
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].where, "dmi+0x08a");
}

TEST_F(DmiLinkTest, VcEnableStartsNegotiationOfThatEntryOnly) {
  AttachDmiLink(m, 0, {0, 3, kNeverClears, 0});
  // Entries are 0xC apart, with the status 6 bytes after the control; bit 31 enables, and bit 1 of
  // the status shows negotiation pending.
  m.Write(kBase + 0x20, 4, 0x81000080);  // entry 1
  EXPECT_EQ(m.Read(kBase + 0x1A, 2) & 2, 0u) << "entry 0 not enabled";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Read(kBase + 0x26, 2) & 2, 2u);
  EXPECT_EQ(m.Read(kBase + 0x26, 2) & 2, 0u);
  m.Write(kBase + 0x2C, 4, 0x82000000);  // entry 2 sticks
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.Read(kBase + 0x32, 2) & 2, 2u);
  EXPECT_EQ(m.dmi().Peek(0x20), 0x81000080u);
}

}  // namespace
}  // namespace sim
