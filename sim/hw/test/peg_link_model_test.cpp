// The PEG link model as hardware: bus-number routing to the card, bus
// number capture, hidden ports, link training speed and width, Link
// Disable, Retrain Link, lane status words, presence and the card's
// capability list. The devices are built here directly: a host bridge with
// its device enables and the three ports of device 1.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "sim/hw/host_bridge.h"
#include "sim/hw/peg_port.h"

namespace sim {
namespace {

// Drives a simulated PCI Express port and the card behind it through configuration addresses,
// where the bus starts at bit 20, the device at bit 15 and the function at bit 12. Model assembles
// the machine from a PegPortSetup, and the tests then act through R, W, Up and Retrain. To reach
// the card, a test opens the port's bus window at 0x18 and then writes to the card. Link state
// advances by counted reads, so the number and order of status reads matter.
constexpr uint32_t kPort = 0xF8008000;  // B0:D1:F0
constexpr uint32_t kCard = 0xF8100000;  // B1:D0:F0
constexpr uint32_t kCardId = 0x7D807E57;

// D1:F0 with a present slot and an 8 GT/s x16 card.
PegPortSetup Card() {
  PegPortSetup s;
  s.present = true;
  s.endpoint_id = kCardId;
  return s;
}

struct Model {
  // D1:F0 as `setup` says, D1:F1 and D1:F2 empty slots; lane configuration
  // 3 (x16 on D1:F0) unless given.
  explicit Model(PegPortSetup setup = Card(), unsigned lane_config = 3) : scope(machine) {
    RegisterFile& host = machine.AddFunction(0, 0, 0);
    host.Poke(kPciVendorId, Machine::kModelVendorId);
    // D1:F0 is created before its port is attached because the lane configuration is kept in its
    // registers, from bit 16 up: 3 becomes 0x00030000.
    machine.AddFunction(0, 1, 0).Poke(kPegLaneConfig, lane_config << 16);
    ports.push_back(PegPort::Attach(machine, 1, 0, setup));
    ports.push_back(PegPort::Attach(machine, 1, 1, {}));
    ports.push_back(PegPort::Attach(machine, 1, 2, {}));
    host.Poke(kHostBridgeDeviceEnable, DeviceEnableAtReset(machine));
    AttachDeviceEnable(machine);
  }
  uint32_t R(uint32_t a, unsigned w = 4) { return machine.Read(a, w); }
  // The value comes before the width here, the reverse of Machine::Write.
  void W(uint32_t a, uint32_t v, unsigned w = 4) { machine.Write(a, w, v); }
  // Bit 1 stays set until the link is up. Each call is a read that counts toward link_up_reads, so
  // an added call can change a later result.
  bool Up() { return (R(kPort + 0x11A, 2) & 2) == 0; }
  // Keeps the other Link Control bits of the byte and sets bit 5, then polls the Link Training
  // bit. The limit of 100 reads ends the loop even when training never finishes.
  void Retrain() {
    W(kPort + 0xB0, R(kPort + 0xB0, 1) | 0x20, 1);
    for (int i = 0; i < 100 && (R(kPort + 0xB2, 2) & 0x800); ++i) {
    }
  }
  Machine machine;
  // Built from machine, so it must stay declared after it: members are built in this order and
  // destroyed in reverse.
  Machine::Scope scope;
  std::vector<std::shared_ptr<PegPort>> ports;
};

// The card's setup changed by `change`.
PegPortSetup CardWith(const std::function<void(PegPortSetup&)>& change) {
  PegPortSetup s = Card();
  change(s);
  return s;
}

TEST(PegLinkModel, CardAnswersOnlyInsideTheBusWindowAfterCapture) {
  Model m;
  ASSERT_TRUE(m.Up());
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu) << "no bus numbers yet";
  // Bytes from the lowest: primary bus 0, secondary 1, subordinate 1, so the window is 1..1.
  m.W(kPort + 0x18, 0x00010100);
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu) << "bus number not captured";
  // A configuration write is what gives the card its bus number; the ID keeps its value although 0
  // is written.
  m.W(kCard, 0, 2);
  EXPECT_EQ(m.R(kCard), kCardId);
  EXPECT_EQ(m.R(0xF8200000), 0xFFFFFFFFu) << "bus 2 is outside 1..1";
  m.W(kPort + 0x18, 0x00030100);
  EXPECT_EQ(m.R(kCard), kCardId) << "1..3 covers bus 1";
  EXPECT_EQ(m.R(0xF8200000), 0xFFFFFFFFu) << "nothing below the card";
  EXPECT_EQ(m.R(0xF8108000), 0xFFFFFFFFu) << "only device 0 is behind the port";
  m.W(kPort + 0x18, 0);
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu);
  m.W(kPort + 0x18, 0x00020200);
  m.W(0xF8200000, 0, 2);
  EXPECT_EQ(m.R(0xF8200000), kCardId) << "the card is wherever the secondary bus is";
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu);
}

TEST(PegLinkModel, LinkDownMeansNothingBehindThePort) {
  Model m(CardWith([](PegPortSetup& s) { s.link_up_reads = 2; }));
  m.W(kPort + 0x18, 0x00010100);
  // The link is still down, so this write does not make the card answer; it is repeated once the
  // link is up.
  m.W(kCard, 0, 2);
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu) << "not trained yet";
  EXPECT_FALSE(m.Up());
  EXPECT_FALSE(m.Up());
  EXPECT_TRUE(m.Up()) << "third read of 0x11a";
  m.W(kCard, 0, 2);
  EXPECT_EQ(m.R(kCard), kCardId);
  // Link Disable: the link goes down and the card is reset.
  m.W(kPort + 0xB0, 0x10, 2);
  EXPECT_FALSE(m.Up());
  EXPECT_EQ(m.R(kPort + 0xB2, 2) & 0x3F0, 0u);
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu);
  m.W(kPort + 0xB0, 0x00, 2);
  for (int i = 0; i < 3; ++i) m.Up();
  EXPECT_TRUE(m.Up());
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu) << "after a link reset the card must capture again";
  m.W(kCard, 0, 2);
  EXPECT_EQ(m.R(kCard), kCardId);
}

TEST(PegLinkModel, SlotWithoutCardAndLinkThatNeverComesUp) {
  Model never(CardWith([](PegPortSetup& s) { s.link_up_reads = -1; }));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(never.Up());

  // A slot that reports a card while nothing answers behind it.
  PegPortSetup present;
  present.present = true;
  Model empty(present);
  Machine& machine = empty.machine;
  EXPECT_EQ(machine.Read(kPort + 0xBA, 2) & 0x40, 0x40u);
  for (int i = 0; i < 50; ++i) ASSERT_NE(machine.Read(kPort + 0x11A, 2) & 2, 0u);
  machine.Write(kPort + 0x18, 4, 0x00010100);
  machine.Write(kCard, 2, 0);
  EXPECT_EQ(machine.Read(kCard, 4), 0xFFFFFFFFu);
}

// Training picks the lowest speed among the target, the port's capabilities and the card, with
// code 0 ending up as 1, and the lowest width among the port's lanes, its capabilities and the
// card. The x4 card gives min(3, 3, 2) = 2 and min(16, 16, 4) = 4, so 0x42. A status_width of 32
// shows up in the reported width as it is.
TEST(PegLinkModel, TrainsAtTheLowestSpeedAndWidth) {
  struct Case {
    const char* name;
    PegPortSetup setup;
    unsigned lane_config;
    uint32_t target, cap;  // Link Control 2, Link Capabilities bits 9:0
    uint32_t status;       // Link Status bits 9:0
  } cases[] = {
      {"all 8 GT/s x16", Card(), 3, 3, 16 << 4 | 3, 16 << 4 | 3},
      {"target 2.5 GT/s", Card(), 3, 1, 16 << 4 | 3, 16 << 4 | 1},
      {"port advertises 5 GT/s x8", Card(), 3, 3, 8 << 4 | 2, 8 << 4 | 2},
      {"5 GT/s x4 card", CardWith([](PegPortSetup& s) { s.endpoint_speed = 2, s.endpoint_width = 4; }), 3, 3,
       16 << 4 | 3, 4 << 4 | 2},
      {"speed code 0 trains at 2.5 GT/s", Card(), 3, 0, 16 << 4 | 0, 16 << 4 | 1},
      {"x8 x8 leaves D1:F0 eight lanes", Card(), 2, 3, 16 << 4 | 3, 8 << 4 | 3},
      {"faulty port reports x32 for an x8 link", CardWith([](PegPortSetup& s) { s.status_width = 32; }), 2, 3,
       16 << 4 | 3, 32 << 4 | 3},
  };
  for (const auto& c : cases) {
    Model m(c.setup, c.lane_config);
    m.W(kPort + 0xD0, c.target, 2);
    m.W(kPort + 0xAC, (m.R(kPort + 0xAC) & ~0x3FFu) | c.cap);
    ASSERT_TRUE(m.Up()) << c.name;
    m.Retrain();
    EXPECT_EQ(m.R(kPort + 0xB2, 2) & 0x3FF, c.status) << c.name;
  }
}

TEST(PegLinkModel, WidthCodeTakesEffectWithTheApplyWrite) {
  Model m(Card());
  m.W(kPort + 0x224, 0x07);
  ASSERT_TRUE(m.Up());
  m.Retrain();
  EXPECT_EQ(m.R(kPort + 0xB2, 2) >> 4 & 0x3F, 16u) << "not applied yet";
  m.W(kPort + 0xF0, 0x0800, 2);
  m.Retrain();
  EXPECT_EQ(m.R(kPort + 0xB2, 2) >> 4 & 0x3F, 4u);
}

TEST(PegLinkModel, RetrainShowsLinkTrainingForTheConfiguredReads) {
  for (int64_t reads : {0, 3, 7}) {
    Model m(CardWith([&](PegPortSetup& s) { s.training_reads = reads; }));
    ASSERT_TRUE(m.Up());
    // Written directly because Retrain would poll away the reads being counted.
    m.W(kPort + 0xB0, 0x20, 1);
    EXPECT_EQ(m.machine.Function(0, 1, 0)->Peek(0xB0) & 0x20, 0u) << "Retrain Link reads 0";
    int64_t training = 0;
    while (m.R(kPort + 0xB2, 2) & 0x800) ++training;
    EXPECT_EQ(training, reads);
  }
  Model stuck(CardWith([](PegPortSetup& s) { s.training_reads = -1; }));
  ASSERT_TRUE(stuck.Up());
  stuck.W(kPort + 0xB0, 0x20, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_NE(stuck.R(kPort + 0xB2, 2) & 0x800, 0u);
  // Link Control reads do not count as Link Status reads.
  Model lc(CardWith([](PegPortSetup& s) { s.training_reads = 2; }));
  ASSERT_TRUE(lc.Up());
  lc.W(kPort + 0xB0, 0x20, 1);
  // Link Control and Link Status share the dword at 0xB0, so the model must tell which half a read
  // covers; ten reads of the lower half must not use up the count of 2.
  for (int i = 0; i < 10; ++i) lc.R(kPort + 0xB0, 2);
  EXPECT_NE(lc.R(kPort + 0xB2, 2) & 0x800, 0u);
}

TEST(PegLinkModel, HiddenPortReadsAllOnesAndForwardsNothing) {
  Model m;
  ASSERT_TRUE(m.Up());
  m.W(kPort + 0x18, 0x00010100);
  m.W(kCard, 0, 2);
  uint32_t hb54 = 0xF8000054;
  // Bit 3 enables D1:F0; the other bits are kept, so D1:F1 stays visible.
  m.W(hb54, m.R(hb54, 2) & ~0x8u, 2);
  EXPECT_EQ(m.R(kPort, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m.R(kCard), 0xFFFFFFFFu);
  m.W(kPort + 0xD0, 0x1, 2);
  // Peek looks past the hiding, since a normal read would return all ones whether or not the write
  // landed.
  EXPECT_EQ(m.machine.Function(0, 1, 0)->Peek(0xD0, 2) & 0xF, 3u) << "writes are dropped";
  EXPECT_EQ(m.R(0xF8009000, 2), (uint32_t)Machine::kModelVendorId) << "D1:F1 keeps its own enable";
}

TEST(PegLinkModel, LaneStatusWordsAfterTheTrigger) {
  Model m(CardWith([](PegPortSetup& s) { s.lane_status = {0xFFFF, 0x1234, 0x00F0}; }));
  EXPECT_EQ(m.R(kPort + 0xD08, 2), 0xFFFFu) << "idle before the trigger";
  // The trigger is bit 16, in the upper half of the dword whose lower half returns the words, one
  // per read.
  m.W(kPort + 0xD08, 0x00010000);
  EXPECT_EQ(m.R(kPort + 0xD08, 2), 0xFFFFu);
  EXPECT_EQ(m.R(kPort + 0xD08, 2), 0x1234u);
  EXPECT_EQ(m.R(kPort + 0xD08, 2), 0x00F0u);
  EXPECT_EQ(m.R(kPort + 0xD08, 2), 0x00F0u) << "the last word repeats";
  m.W(kPort + 0xD08, 0x00010000);
  EXPECT_EQ(m.R(kPort + 0xD08, 2), 0xFFFFu) << "a new trigger starts over";
}

TEST(PegLinkModel, PresenceIsTheSlotsAndReadOnly) {
  Model m;
  EXPECT_EQ(m.R(kPort + 0xBA, 2) & 0x40, 0x40u);
  m.W(kPort + 0xBA, 0, 2);
  EXPECT_EQ(m.R(kPort + 0xBA, 2) & 0x40, 0x40u);
  EXPECT_EQ(m.R(0xF8009000 + 0xBA, 2) & 0x40, 0u) << "D1:F1 holds no card";
}

TEST(PegLinkModel, CardCarriesACapabilityListToItsLinkCapabilities) {
  Model m(CardWith([](PegPortSetup& s) { s.endpoint_speed = 2, s.endpoint_width = 8; }));
  ASSERT_TRUE(m.Up());
  m.W(kPort + 0x18, 0x00010100);
  m.W(kCard, 0, 2);
  EXPECT_NE(m.R(kCard + 0x06, 2) & 0x10, 0u);
  EXPECT_EQ(m.R(kCard + 0x0B, 1), 0x03u) << "display controller";
  uint32_t p = m.R(kCard + 0x34, 1);
  std::vector<uint32_t> ids;
  uint32_t pcie = 0;
  // The low two bits of a capability pointer are reserved and masked off. The 192 bytes from 0x40
  // to 0xFF hold 48 dwords, so 48 hops cover a full list and a looping one still ends.
  for (int hops = 0; p != 0 && hops < 48; ++hops) {
    p &= 0xFC;
    uint32_t id = m.R(kCard + p, 1);
    ids.push_back(id);
    if (id == 0x10) pcie = p;
    p = m.R(kCard + p + 1, 1);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x01, 0x05, 0x10}));
  ASSERT_NE(pcie, 0u);
  // Link Capabilities lies 0x0C into the PCI Express capability (ID 0x10); x8 at 5 GT/s reads 8 <<
  // 4 | 2 = 0x82.
  EXPECT_EQ(m.R(kCard + pcie + 0x0C) & 0x3FF, 8u << 4 | 2);
}

}  // namespace
}  // namespace sim
