// Configuration cycles through bridges, bus-number capture, BAR size masks
// and hidden functions.
#include <gtest/gtest.h>

#include "sim/hw/host_bridge.h"
#include "sim/hw/machine.h"
#include "sim/hw/pci_function.h"

namespace sim {
namespace {

// Builds small bus trees and checks, through configuration reads and writes, which function
// answers at which address. Cfg turns bus, device, function and register into a window address;
// the routing tests first program bus numbers into the bridges, because a function below a bridge
// has no address until the bridges above it forward its bus. The BAR and header tests need no
// bridges on the way and place one function directly on bus 0.
uint32_t Cfg(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) {
  return Machine::kConfigBase + bus * 0x100000 + dev * 0x8000 + fn * 0x1000 + reg;
}

// bus 0: root port 00:1c.0 -> its bus: 00.0 bridge -> its bus: 03.0 endpoint
struct Chain {
  // The node pointers lead into this machine's bus tree, so a copied Chain would still point at
  // the original's nodes.
  Machine m;
  PciNode* port;
  PciNode* bridge;
  PciNode* endpoint;
  Chain() {
    port = &m.pci().AddRoot(0x1c, 0);
    SetUpBridge(port->regs, 0x7D387E57, 0x060400, false, {});
    bridge = &m.pci().AddBelow(*port, 0, 0);
    SetUpBridge(bridge->regs, 0xF0017E57, 0x060400, false, {});
    endpoint = &m.pci().AddBelow(*bridge, 3, 0);
    SetUpEndpoint(endpoint->regs, 0xF0027E57, 0x020000, false, {});
  }
  void Numbers(PciNode* n, uint8_t primary, uint8_t secondary, uint8_t subordinate) {
    // Primary goes in bits 7:0, secondary in 15:8 and subordinate in 23:16: numbers 0, 1, 2 make
    // 0x00020100.
    n->regs.Poke(kPciBusNumbers, (uint32_t)subordinate << 16 | (uint32_t)secondary << 8 | primary);
  }
};

TEST(PciRouting, AFunctionAnswersOnlyWhileEveryBridgeOnTheWayForwardsItsBus) {
  struct Case {
    const char* name;
    uint8_t port_sec, port_sub, bridge_sec, bridge_sub;
    uint8_t bus;          // bus of the cycle to device 3
    bool reaches;
  } cases[] = {
      {"both bridges forward bus 2", 1, 2, 2, 2, 2, true},
      {"the port's range ends below bus 2", 1, 1, 2, 2, 2, false},
      {"the inner bridge's secondary is another bus", 1, 3, 3, 3, 2, false},
      {"a wider range still reaches", 1, 0xff, 2, 0xff, 2, true},
      {"bus numbers cleared", 0, 0, 0, 0, 2, false},
      {"the cycle names a bus no bridge forwards", 1, 2, 2, 2, 5, false},
      {"same numbers, endpoint on the port's own bus", 3, 3, 0, 0, 3, false},
  };
  // A cycle to bus 2 must fit the port's range and then the bridge's. With the port at 1..3 and
  // the bridge at 3..3 it passes the port and stops at the bridge. In the last row bus 3 is the
  // port's secondary, where only the bridge sits, as device 0, so device 3 is absent.
  for (const auto& c : cases) {
    Chain t;
    t.Numbers(t.port, 0, c.port_sec, c.port_sub);
    t.Numbers(t.bridge, c.port_sec, c.bridge_sec, c.bridge_sub);
    uint32_t id = t.m.Read(Cfg(c.bus, 3, 0, 0), 4);
    EXPECT_EQ(id == 0xF0027E57, c.reaches) << c.name << ": read " << std::hex << id;
    // The lookup by bus number must agree with the read, finding the endpoint's own registers or
    // something else.
    EXPECT_EQ(t.m.Function(c.bus, 3, 0) == &t.endpoint->regs, c.reaches) << c.name;
  }
}

TEST(PciRouting, TheBridgeItselfAnswersOnItsPrimaryBusAndDeviceZeroOnItsSecondary) {
  Chain t;
  t.Numbers(t.port, 0, 1, 1);
  EXPECT_EQ(t.m.Read(Cfg(1, 0, 0, 0), 4), 0xF0017E57u);  // the bridge below the port
  EXPECT_EQ(t.m.Read(Cfg(1, 3, 0, 0), 4), 0xFFFFFFFFu);  // the endpoint is one bus further
  EXPECT_EQ(t.m.Read(Cfg(1, 0, 1, 0), 2), 0xFFFFu);      // no function 1
  // The text names the address by current bus numbers first, then by the path of device and
  // function from the root port.
  EXPECT_EQ(t.m.Describe(Cfg(1, 0, 0, 0x18)), "01:00.0+0x018 = 00:1c.0/00.0");
}

TEST(PciRouting, AConfigurationWriteLetsTheFunctionCaptureItsBusAndLeavesItsIdsAlone) {
  Chain t;
  t.Numbers(t.port, 0, 7, 7);
  EXPECT_FALSE(t.bridge->captured_bus);
  t.m.Write(Cfg(7, 0, 0, 0), 2, 0);
  EXPECT_EQ(t.bridge->captured_bus, std::optional<uint8_t>(7));
  EXPECT_EQ(t.bridge->regs.Peek(0), 0xF0017E57u);
  // A write nothing receives changes nobody's capture.
  t.m.Write(Cfg(8, 0, 0, 0), 2, 0);
  EXPECT_EQ(t.bridge->captured_bus, std::optional<uint8_t>(7));
  // The endpoint sits one bus below the bridge, and no write was addressed to it there.
  EXPECT_FALSE(t.endpoint->captured_bus);
}

TEST(PciRouting, AHiddenBridgeAnswersNothingAndForwardsNothing) {
  Machine m;
  RegisterFile& host = m.AddFunction(0, 0, 0);
  PciNode& port = m.pci().AddRoot(1, 0);
  SetUpBridge(port.regs, 0x7D107E57, 0x060400, false, {});
  SetUpEndpoint(m.pci().AddBelow(port, 0, 0).regs, 0x7D807E57, 0x030000, false, {});
  port.regs.Poke(kPciBusNumbers, 0x00010100);
  host.Poke(kHostBridgeDeviceEnable, DeviceEnableAtReset(m));
  AttachDeviceEnable(m);
  EXPECT_EQ(host.Peek(kHostBridgeDeviceEnable), 0x9u);
  EXPECT_EQ(m.Read(Cfg(1, 0, 0, 0), 4), 0x7D807E57u);
  // Clears bit 3, the enable of device 1. The port's bus numbers still say 1..1, so it is the
  // hiding alone that stops the cycle to bus 1.
  host.Poke(kHostBridgeDeviceEnable, 0x1);
  EXPECT_EQ(m.Read(Cfg(0, 1, 0, 0), 2), 0xFFFFu);
  EXPECT_EQ(m.Read(Cfg(1, 0, 0, 0), 4), 0xFFFFFFFFu);
}

TEST(PciBars, TheAllOnesProbeReadsTheSizeMaskAndTheValueComesBack) {
  using K = BarSpec::Kind;
  struct Case {
    const char* name;
    BarSpec bar;
    // A mask is the negated size with the type bits added at the bottom. For 8 GB, 0x200000000,
    // the 64-bit mask is 0xFFFFFFFE00000000: the low register shows just the type bits 0xC and the
    // high one 0xFFFFFFFE.
    uint32_t low_probe, high_probe;  // high: the register after it
  } cases[] = {
      {"256 MB 32-bit prefetchable", {K::Mem32Prefetchable, 256u << 20}, 0xF0000008, 0},
      {"16 MB 32-bit", {K::Mem32, 16u << 20}, 0xFF000000, 0},
      {"64-bit 256 MB", {K::Mem64, 256u << 20}, 0xF0000004, 0xFFFFFFFF},
      {"64-bit prefetchable 8 GB", {K::Mem64Prefetchable, 8ull << 30}, 0x0000000C, 0xFFFFFFFE},
      {"256-byte I/O", {K::Io, 256}, 0xFFFFFF01, 0},
      {"not implemented", {K::None, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    Machine m;
    RegisterFile& f = m.AddFunction(0, 2, 0);
    SetUpEndpoint(f, 0x7D207E57, 0x030000, false, {c.bar});
    uint32_t low = Cfg(0, 2, 0, 0x10), high = Cfg(0, 2, 0, 0x14);
    uint32_t saved = m.Read(low, 4);
    m.Write(low, 4, 0xFFFFFFFF);
    // A 64-bit BAR spreads its mask over both registers, so both get ones before either is read.
    // After a 32-bit BAR this register is unimplemented and still reads 0.
    m.Write(high, 4, 0xFFFFFFFF);
    EXPECT_EQ(m.Read(low, 4), c.low_probe) << c.name;
    EXPECT_EQ(m.Read(high, 4), c.high_probe) << c.name;
    m.Write(low, 4, saved);
    EXPECT_EQ(m.Read(low, 4), saved) << c.name;
  }
}

TEST(PciBars, HeaderTypeCarriesBridgeAndMultiFunction) {
  Machine m;
  SetUpBridge(m.AddFunction(0, 0x1e, 0), 0x7D307E57, 0x060401, true, {});
  SetUpEndpoint(m.AddFunction(0, 3, 0), 0x7D007E57, 0x030000, false, {});
  // Bit 7 marks a multi-function device and the low bits hold header type 1, a bridge: 0x80 |
  // 0x01.
  EXPECT_EQ(m.Read(Cfg(0, 0x1e, 0, 0x0e), 1), 0x81u);
  // Two bytes from 0x0A give subclass and base class; the interface byte 0x01 lies at 0x09 and
  // stays out.
  EXPECT_EQ(m.Read(Cfg(0, 0x1e, 0, 0x0a), 2), 0x0604u);
  EXPECT_EQ(m.Read(Cfg(0, 3, 0, 0x0e), 1), 0x00u);
  // Bridge control keeps the VGA bits.
  m.Write(Cfg(0, 0x1e, 0, 0x3e), 2, 0x0018);
  EXPECT_EQ(m.Read(Cfg(0, 0x1e, 0, 0x3e), 2), 0x0018u);
}

}  // namespace
}  // namespace sim
