// Resource sizing on the board model: BAR probes, temporary bus numbers and
// their removal, VGA routing, the internal-graphics decision and MmioSize.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "linkforge/core/phases.h"
#include "linkforge/sizing/sizing.h"
#include "sim/board/device_tree.h"
#include "sim/boot/testing.h"
#include "sim/hw/host_bridge.h"

namespace linkforge {
namespace {

using sim::testing::PlatformFixture;

// Drives the sizing module on simulated boards and checks what it leaves behind. A test writes the
// devices it wants as board-file overrides, builds a PlatformFixture from them and runs one scan
// or the whole graphics and MMIO selection. Results are then read from registers, from the order
// of writes in the access trace and from the bus numbers the simulated devices captured. Tests
// with a card in a PEG port train the links before they scan. The last test runs a complete boot
// through its own entry runner, because it expects the boot to end early.
std::string Behind(const std::string& bridge, const std::string& devices) {
  return "behind.\"" + bridge + "\".devices=[" + devices + "]";
}

// The card behind a PEG port, in board-file form: `keys` are the card's
// device keys (class, bars, functions, below); empty keys: the slot reports
// a card that never answers.
std::string PegCard(const std::string& port, const std::string& keys) {
  if (keys.empty()) return "peg.\"" + port + "\"={present=true}";
  return "peg.\"" + port + "\"={present=true, endpoint_id=0x7D807E57, " + keys + "}";
}
// Assigned as a whole value, the empty table stands in for any card the default board has at
// D1:F0, so the sums and display results come from the case alone.
const std::string kNoPegCard = "peg.\"00:01.0\"={}";

// The PEG bring-up first, as in the entry: links trained, vacant ports hidden.
void TrainPegLinks(PlatformFixture& fx) { InitPegPorts(fx.services(), fx.policy()); }

// Trace index of the first write of `value` to `address`, or npos.
size_t WriteIndex(PlatformFixture& fx, uint32_t address, uint32_t value, size_t from = 0) {
  // The match is on address and value, not on access width. Passing a trace size taken earlier as
  // `from` leaves out the writes made while the board was set up.
  const auto& ev = fx.machine().trace.events();
  for (size_t i = from; i < ev.size(); ++i) {
    if (ev[i].kind == sim::TraceEvent::Kind::Write && ev[i].address == address && ev[i].value == value) return i;
  }
  return std::string::npos;
}

// Returns null when no node has the path. The callers dereference the result at once, so the path
// must name a device of the board they built.
sim::PciNode* NodeAt(PlatformFixture& fx, const std::string& path) {
  sim::PciNode* found = nullptr;
  fx.machine().pci().ForEach([&](sim::PciNode& n) {
    if (n.path == path) found = &n;
  });
  return found;
}

// Adds one failure per bridge instead of stopping at the first, so a broken clean-up shows all the
// bridges it missed together with the value still held.
void ExpectNoBusNumbersLeft(PlatformFixture& fx, const char* name) {
  for (const auto& h : sim::BridgesHoldingBusNumbers(fx.machine().pci())) {
    ADD_FAILURE() << name << ": " << h.path << " still holds bus numbers " << std::hex << h.bus_numbers;
  }
}

// The sums are plain additions of the memory BARs: 256 MB and 16 MB give 0x10000000 + 0x01000000 =
// 0x11000000, and six BARs of 1 MB give 0x600000.
TEST(SizeDeviceBars, AddsMemoryBarsOnceAndLeavesEveryBarAsFound) {
  struct Case {
    const char* name;
    const char* bars;
    UINT32 size;
  } cases[] = {
      {"256 MB 32-bit prefetchable", "[\"mem32p:256M\"]", 0x10000000},
      {"a 64-bit pair is sized once, from its low register", "[\"mem64:256M\", \"mem32:16M\"]", 0x11000000},
      {"I/O and unimplemented BARs add nothing", "[\"io:256\", \"none\", \"mem32:4K\"]", 0x1000},
      {"all six registers", "[\"mem32:1M\", \"mem32:1M\", \"mem32:1M\", \"mem32:1M\", \"mem32:1M\", \"mem32:1M\"]",
       0x600000},
      // Its address bits all lie in the upper half, which is not probed.
      {"a 64-bit BAR of 8 GB adds nothing", "[\"mem64p:8G\", \"mem32:1M\"]", 0x100000},
  };
  for (const auto& c : cases) {
    // The BARs go on the internal graphics function, B0:D2:F0, which is the function sized below.
    PlatformFixture fx({std::string("igd.bars=") + c.bars});
    auto before = sim::SnapshotBars(fx.machine().pci());
    // A non-zero start value shows that the function sets its output rather than adding to what
    // the caller passed in.
    UINT32 size = 0xDEAD;
    EXPECT_EQ(SizeDeviceBars(0, 2, 0, &size), c.size) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    auto after = sim::SnapshotBars(fx.machine().pci());
    // Sizing overwrites a BAR to learn its size, so the old value has to be put back. The
    // comparison covers the whole board and pairs entries by index, which needs both snapshots in
    // the same order.
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].value, before[i].value) << c.name << ": " << before[i].path << "+" << before[i].offset;
    }
  }
}

// The two 64-bit BARs fill registers 0x10 to 0x1C, so their upper halves are at 0x14 and 0x1C.
// Only the 256 MB BAR contributes to the size.
TEST(SizeDeviceBars, NeverProbesTheUpperHalfOfA64BitBarOrABridge) {
  PlatformFixture fx({"igd.bars=[\"mem64p:256M\", \"mem64:8G\"]", Behind("00:1c.0", "")});
  UINT32 size;
  SizeDeviceBars(0, 2, 0, &size);
  EXPECT_EQ(size, 0x10000000u);
  EXPECT_EQ(SizeDeviceBars(0, 28, 0, &size), 0u);  // a root port is a bridge
  for (const auto& e : fx.machine().trace.events()) {
    bool upper = e.address == ConfigAddress(0, 2, 0, 0x14) || e.address == ConfigAddress(0, 2, 0, 0x1C);
    // In a bridge header the registers from 0x18 to 0x24 hold bus numbers and forwarding windows,
    // not BARs. A probe there would overwrite the routing to everything below the bridge.
    bool bridge_bar = e.address >= ConfigAddress(0, 28, 0, 0x10) && e.address <= ConfigAddress(0, 28, 0, 0x24);
    EXPECT_FALSE(e.kind == sim::TraceEvent::Kind::Write && (upper || bridge_bar)) << sim::Trace::Format(e);
  }
}

TEST(BusNumbers, TwoRootPortsWithOneDeviceEachGetBuses1And2) {
  const std::string device = "{class=0x020000, bars=[\"mem32:1M\"]}";
  PlatformFixture fx({Behind("00:1c.0", device), Behind("00:1c.1", device)});
  UINT32 size = 0, display = 0;
  ScanPchRootPorts(&size, &display);
  // Two devices with 1 MB each, summed over both ports.
  EXPECT_EQ(size, 0x200000u);
  EXPECT_EQ(display, kDisplayNone);
  // The dword at 0x18 holds, from the low byte up, primary bus, secondary bus, subordinate bus and
  // latency timer. 0x00010100 is therefore primary 0, secondary 1, subordinate 1.
  EXPECT_NE(WriteIndex(fx, ConfigAddress(0, 28, 0, 0x18), 0x00010100), std::string::npos);
  // The next port starts at the bus after the last one used, subordinate 0xFF.
  EXPECT_NE(WriteIndex(fx, ConfigAddress(0, 28, 1, 0x18), 0x00000200), std::string::npos);
  // While the buses below are still being counted, a subordinate number of 0xFF lets the port
  // forward cycles for any bus from its secondary number up.
  EXPECT_NE(WriteIndex(fx, ConfigAddress(0, 28, 1, 0x1A), 0xFF), std::string::npos);
  // The devices captured the buses from the configuration writes.
  EXPECT_EQ(NodeAt(fx, "00:1c.0/00.0")->captured_bus, std::optional<uint8_t>(1));
  EXPECT_EQ(NodeAt(fx, "00:1c.1/00.0")->captured_bus, std::optional<uint8_t>(2));
  // The numbers are temporary: after the scan both ports hold 0 again, as they did before it.
  EXPECT_EQ(fx.function(0, 28, 0).Peek(0x18), 0u);
  EXPECT_EQ(fx.function(0, 28, 1).Peek(0x18), 0u);
  ExpectNoBusNumbersLeft(fx, "root ports");
}

TEST(BusNumbers, ABridgeBelowARootPortGetsBus2AndIsClearedFirst) {
  PlatformFixture fx({Behind("00:1c.0", "{below=[{class=0x020000, bars=[\"mem32:1M\"]}]}")});
  UINT32 size = 0, display = 0;
  ScanPchRootPorts(&size, &display);
  EXPECT_EQ(size, 0x100000u);
  EXPECT_NE(WriteIndex(fx, ConfigAddress(1, 0, 0, 0x18), 1), std::string::npos);      // bridge: primary 1, its bus
  EXPECT_NE(WriteIndex(fx, ConfigAddress(1, 0, 0, 0x19), 2), std::string::npos);      // bridge: secondary 2
  EXPECT_NE(WriteIndex(fx, ConfigAddress(0, 28, 0, 0x1A), 2), std::string::npos);     // port: subordinate 2
  EXPECT_EQ(NodeAt(fx, "00:1c.0/00.0/00.0")->captured_bus, std::optional<uint8_t>(2));
  size_t bridge = WriteIndex(fx, ConfigAddress(1, 0, 0, 0x18), 0);
  size_t port = WriteIndex(fx, ConfigAddress(0, 28, 0, 0x18), 0);
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, port) << "deepest first";
  ExpectNoBusNumbersLeft(fx, "bridge below a root port");
}

TEST(BusNumbers, ThePchBridgeStartsAtBus2) {
  PlatformFixture fx({Behind("00:1e.0", "{class=0x030000, bars=[\"mem32:16M\"]}, {below=[{class=0x020000, "
                                        "bars=[\"mem32p:1M\"]}]}")});
  UINT32 size = 0, display = 0;
  ScanPchBridge(&size, &display);
  EXPECT_EQ(size, 0x1100000u);
  EXPECT_EQ(display, kDisplayBehindPch);
  EXPECT_EQ(NodeAt(fx, "00:1e.0/00.0")->captured_bus, std::optional<uint8_t>(2));
  EXPECT_EQ(NodeAt(fx, "00:1e.0/01.0/00.0")->captured_bus, std::optional<uint8_t>(3));
  EXPECT_NE(WriteIndex(fx, ConfigAddress(2, 1, 0, 0x18), 2), std::string::npos) << "the bridge on bus 2: primary 2";
  ExpectNoBusNumbersLeft(fx, "PCH bridge");
}

// A hub bridge whose secondary bus number reads back 0 (it ignores the
// write) has nothing to walk: bus 0 is never numbered, walked or sized from
// it, and a root port after it still starts at bus 1.
TEST(BusNumbers, ABridgeThatKeepsSecondaryBus0IsNotWalked) {
  const std::string device = "{class=0x020000, bars=[\"mem32:1M\"]}";
  struct Case {
    const char* name;
    uint8_t device, function;  // the bridge whose secondary bus stays 0
    // Both scans take a size and a display pointer, so one table can hold either of them.
    std::function<void(UINT32*, UINT32*)> scan;
    UINT32 size;                   // from the other bridges
    const char* walked;            // a device that must still get its bus; "" none
  } cases[] = {
      {"PCH bridge", 30, 0, ScanPchBridge, 0, ""},
      {"first root port", 28, 0, ScanPchRootPorts, 0x100000, "00:1c.1/00.0"},
      {"second root port", 28, 1, ScanPchRootPorts, 0x100000, "00:1c.0/00.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three bridges have a device in each case, so the size tells which of them were walked.
    // The PCH bridge scan has no other bridge to fall back on and gives 0; with one root port
    // stuck, the other still gives 1 MB.
    PlatformFixture fx({Behind("00:1e.0", device), Behind("00:1c.0", device), Behind("00:1c.1", device)});
    // The mask covers bits 15:8 of the dword at 0x18, which is the secondary bus byte. The other
    // bus number bytes stay writable.
    fx.function(0, c.device, c.function).SetReadOnly(0x18, 0x0000FF00);
    // Writes made before the scan are not part of the check.
    const size_t from = fx.machine().trace.size();
    UINT32 size = 0, display = 0;
    c.scan(&size, &display);
    EXPECT_EQ(size, c.size) << "nothing on bus 0 was sized";
    EXPECT_EQ(display, kDisplayNone);
    // No other function on bus 0 had its bus numbers written, and no
    // configuration write went to bus 0 device 0.
    const auto& ev = fx.machine().trace.events();
    for (size_t i = from; i < ev.size(); ++i) {
      if (ev[i].kind != sim::TraceEvent::Kind::Write) continue;
      const uint32_t a = ev[i].address;
      // Leaves the configuration space of bus 0 alone; the start of bus 1 is the exclusive upper
      // end.
      if (a < ConfigAddress(0, 0, 0, 0) || a >= ConfigAddress(1, 0, 0, 0)) continue;
      // Splits a configuration address into device (bits 19:15), function (bits 14:12) and
      // register (bits 11:0). Device 28, for example, adds 28 << 15 = 0xE0000.
      const uint32_t dev = (a >> 15) & 31, fn = (a >> 12) & 7, reg = a & 0xFFF;
      EXPECT_FALSE(dev == 0 && fn == 0) << sim::Trace::Format(ev[i]);
      if (reg >= 0x18 && reg < 0x1C && (dev == 28 || dev == 30)) continue;  // the scanned bridges' own
      EXPECT_FALSE(reg >= 0x18 && reg < 0x1C) << sim::Trace::Format(ev[i]);
    }
    if (*c.walked) {
      // Bus 1 is right in both root port cases. A stuck first port uses up no number, so the
      // second port starts at 1, and a working first port starts there anyway.
      EXPECT_EQ(NodeAt(fx, c.walked)->captured_bus, std::optional<uint8_t>(1));
    }
    ExpectNoBusNumbersLeft(fx, c.name);
  }
}

TEST(BusNumbers, APegPortKeepsItsPrimaryBusAndLatencyTimer) {
  struct Case {
    const char* name;
    const char* card;
    std::vector<std::pair<const char*, uint8_t>> captured;  // devices and the bus they took from a write to them
  } cases[] = {
      {"VGA card", "class=0x030000, bars=[\"mem32p:256M\"]", {{"00:01.0/00.0", 1}}},
      {"switch", "below=[{below=[{class=0x030000, bars=[\"mem32p:256M\"]}]}]",
       {{"00:01.0/00.0", 1}, {"00:01.0/00.0/00.0", 2}, {"00:01.0/00.0/00.0/00.0", 3}}},
      {"slot reports a card that does not answer", "", {}},
  };
  for (const auto& c : cases) {
    // Kept enabled, so a port without a working link is still scanned.
    PlatformFixture fx({PegCard("00:01.0", c.card), "policy.KeepPegPortsEnabled=1"});
    TrainPegLinks(fx);
    fx.function(0, 1, 0).Poke(0x18, 0x40000000);  // latency timer 0x40, primary bus 0
    // As after a reset: no device holds a bus number until a write reaches it
    // (a PEG card does not answer before).
    fx.machine().pci().ForEach([](sim::PciNode& n) { n.captured_bus.reset(); });
    size_t from = fx.machine().trace.size();
    UINT32 size = 0, display = 0;
    ScanPegPorts(1, &display, 1, &size);
    EXPECT_NE(WriteIndex(fx, ConfigAddress(0, 1, 0, 0x18), 0x40010100, from), std::string::npos) << c.name;
    EXPECT_EQ(fx.function(0, 1, 0).Peek(0x18), 0x40000000u) << c.name;
    EXPECT_EQ(size, *c.card ? 0x10000000u : 0u) << c.name;
    for (const auto& [path, bus] : c.captured) {
      ASSERT_NE(NodeAt(fx, path), nullptr) << path;
      EXPECT_EQ(NodeAt(fx, path)->captured_bus, std::optional<uint8_t>(bus)) << c.name << ": " << path;
    }
    ExpectNoBusNumbersLeft(fx, c.name);
  }
}

TEST(VgaRoute, AtMostOnePegPortAndOnlyAsThePreferencesAllow) {
  const std::string vga = "class=0x030000, bars=[\"mem32p:256M\", \"mem32:16M\", \"io:128\"]";
  const std::string pch_vga = "{" + vga + "}";
  const std::string sw = "below=[{below=[{class=0x030000, bars=[\"mem32p:256M\"]}]}]";
  const std::string x8x8 = "peg.lane_config=2";
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    UINT8 keep, external_first;
    UINT32 display;      // DisplayFound after the three scans
    int routed;          // index into ports {D1:F0, D1:F1, D1:F2, D6:F0}, -1 none
    UINT32 peg_size;
    std::optional<UINT32> hub_size = std::nullopt;  // the PCH bridge's and root ports' together
  } cases[] = {
      {"one VGA card, external display first", {PegCard("00:01.0", vga)}, 0, 1, kDisplayOnPeg, 0, 0x11000000},
      {"two VGA cards with KeepPegPortsEnabled: only D1:F0",
       {x8x8, PegCard("00:01.0", vga), PegCard("00:01.1", vga)}, 1, 1, kDisplayOnPeg, 0, 0x22000000},
      {"IGD present, ExternalDisplayFirst 0: no route, BARs still added", {PegCard("00:01.0", vga)}, 0, 0,
       kDisplayNone, -1, 0x11000000},
      {"KeepPegPortsEnabled routes whatever the IGD", {PegCard("00:01.0", vga)}, 1, 0, kDisplayOnPeg, 0, 0x11000000},
      {"no IGD, ExternalDisplayFirst 0: routed", {"igd.present=false", PegCard("00:01.0", vga)}, 0, 0, kDisplayOnPeg,
       0, 0x11000000},
      {"a display behind the hub wins", {Behind("00:1c.0", pch_vga), PegCard("00:01.0", vga)}, 0, 1,
       kDisplayBehindPch, -1, 0x11000000},
      {"a switch with a VGA controller below", {PegCard("00:01.0", sw)}, 0, 1, kDisplayOnPeg, 0, 0x10000000},
      // A display controller that is no VGA (a compute card) and a card of another class: sized, never routed.
      {"a 3D controller: its BARs, no route", {PegCard("00:01.0", "class=0x030200, bars=[\"mem32p:256M\"]")}, 1, 1,
       kDisplayNone, -1, 0x10000000},
      {"a network card: its BARs, no route", {PegCard("00:01.0", "class=0x020000, bars=[\"mem64:32M\"]")}, 1, 1,
       kDisplayNone, -1, 0x02000000},
      // Multi-function (header type bit 7): each function present is sized, the absent ones skipped.
      {"a VGA card with an audio function: both functions' BARs",
       {PegCard("00:01.0", "class=0x030000, functions=[{bars=[\"mem32p:256M\"]}, {class=0x040300, bars=[\"mem32:16M\"]}]")},
       0, 1, kDisplayOnPeg, 0, 0x11000000},
      {"the switch path ignores the IGD preference", {PegCard("00:01.0", sw)}, 0, 0, kDisplayOnPeg, 0, 0x10000000},
      {"an earlier port's route stands against a later switch", {PegCard("00:01.0", vga), PegCard("00:06.0", sw)}, 0,
       1, kDisplayOnPeg, 0, 0x21000000},
      {"a card that reports presence but does not answer", {PegCard("00:01.0", "")}, 1, 1, kDisplayNone, -1, 0},
      {"a port hidden in register 0x54 is not scanned", {PegCard("00:01.0", vga), "registers.\"00:00.0+0x54\"=0x2017"},
       1, 1, kDisplayNone, -1, 0},
      // Multi-function devices (header type bit 7): every function is sized.
      {"all eight functions of a card", {PegCard("00:01.0", "class=0x040300, functions=8, bars=[\"mem32:1M\"]")}, 0, 1,
       kDisplayNone, -1, 0x800000},
      {"all functions behind the hub",
       {kNoPegCard, Behind("00:1c.0", "{class=0x020000, functions=8, bars=[\"mem32:1M\"]}"),
        Behind("00:1e.0", "{class=0x020000, functions=4, bars=[\"mem32:2M\"]}")},
       0, 1, kDisplayNone, -1, 0, 0x1000000},
      // A switch: the first VGA controller below is sized and routed, nothing else.
      {"a switch: only the first of two VGA controllers on a bus",
       {PegCard("00:01.0", "below=[{below=[{class=0x030000, bars=[\"mem32p:256M\"]}, "
                           "{class=0x030000, bars=[\"mem32:16M\"]}]}]")},
       0, 1, kDisplayOnPeg, 0, 0x10000000},
      {"a switch: only the VGA controller on the first bus that has one",
       {PegCard("00:01.0", "below=[{below=[{class=0x030000, bars=[\"mem32p:256M\"]}]}, "
                           "{below=[{class=0x030000, bars=[\"mem32:16M\"]}]}]")},
       0, 1, kDisplayOnPeg, 0, 0x10000000},
      {"a switch with no VGA controller below: nothing sized or routed",
       {PegCard("00:01.0", "below=[{below=[{class=0x020000, bars=[\"mem32:1M\"]}]}]")}, 1, 1, kDisplayNone, -1, 0},
      // A display behind the hub passes a PEG card over only where the preferences apply.
      {"a display behind the hub does not stop KeepPegPortsEnabled's route",
       {Behind("00:1c.0", pch_vga), PegCard("00:01.0", vga)}, 1, 1, kDisplayOnPeg, 0, 0x11000000},
      {"a display behind the hub does not stop a switch's route", {Behind("00:1c.0", pch_vga), PegCard("00:01.0", sw)},
       0, 1, kDisplayOnPeg, 0, 0x10000000},
  };
  const PegPortId ports[] = {{1, 0}, {1, 1}, {1, 2}, {6, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> sets = c.sets;
    sets.push_back("policy.KeepPegPortsEnabled=" + std::to_string(c.keep));
    PlatformFixture fx(sets);
    TrainPegLinks(fx);
    UINT32 pch = 0, root = 0, peg = 0, display = 0;
    ScanPchBridge(&pch, &display);
    ScanPchRootPorts(&root, &display);
    ScanPegPorts(c.keep, &display, c.external_first, &peg);
    EXPECT_EQ(display, c.display) << c.name;
    EXPECT_EQ(peg, c.peg_size) << c.name;
    if (c.hub_size) {
      EXPECT_EQ(pch + root, *c.hub_size) << c.name;
    }
    for (int i = 0; i < 4; ++i) {
      UINT16 control = (UINT16)fx.function(0, ports[i].Device, ports[i].Function).Peek(kBridgeControl.Offset, 2);
      EXPECT_EQ(control, i == c.routed ? kBridgeControlVga : 0) << c.name << ": port " << i;
    }
    ExpectNoBusNumbersLeft(fx, c.name);
  }
}

// Where a case puts its VGA controller: nowhere, behind the first root port, or in the card at
// D1:F0.
enum class Display { None, Pch, Peg };

TEST(GraphicsDecision, EveryModePreferenceAndDisplayCombination) {
  struct Case {
    UINT8 mode, external_first;
    Display display;
    bool igd;
    bool enabled;
  } cases[] = {
      {0, 0, Display::None, true, false}, {0, 1, Display::None, true, false}, {0, 0, Display::Pch, true, false},
      {0, 1, Display::Pch, true, false},  {1, 0, Display::None, true, true},  {1, 1, Display::None, true, true},
      {1, 0, Display::Pch, true, true},   {1, 1, Display::Pch, true, true},   {2, 0, Display::None, true, true},
      {2, 1, Display::None, true, true},  {2, 0, Display::Pch, true, true},   {2, 1, Display::Pch, true, false},
      {7, 1, Display::Peg, true, false},
      // A PEG controller passed over for the IGD leaves DisplayFound 0.
      {2, 0, Display::Peg, true, true},
      {1, 0, Display::None, false, false}, {1, 1, Display::Pch, false, false},
  };
  for (const auto& c : cases) {
    std::string name = "mode " + std::to_string(c.mode) + ", ExternalDisplayFirst " +
                       std::to_string(c.external_first) + ", display " + std::to_string((int)c.display) +
                       (c.igd ? "" : ", no IGD");
    std::vector<std::string> sets = {"policy.InternalGraphicsMode=" + std::to_string(c.mode),
                                     "policy.ExternalDisplayFirst=" + std::to_string(c.external_first),
                                     "policy.GttSize=1", "policy.GraphicsMemorySize=5",
                                     "registers.\"00:00.0+0x50\"=0x0000"};
    if (!c.igd) sets.push_back("igd.present=false");
    sets.push_back(c.display == Display::Peg ? PegCard("00:01.0", "class=0x030000, bars=[\"mem32:16M\"]")
                                             : kNoPegCard);
    if (c.display == Display::Pch) sets.push_back(Behind("00:1c.0", "{class=0x030000, bars=[\"mem32:16M\"]}"));
    PlatformFixture fx(sets);
    TrainPegLinks(fx);
    SelectGraphicsAndMmio(fx.services(), fx.policy());
    GraphicsConfig* gc = GetGraphicsConfig(fx.policy());
    UINT16 ggc = (UINT16)fx.function(0, 0, 0).Peek(kHostBridgeGraphicsControl.Offset, 2);
    UINT32 deven = fx.function(0, 0, 0).Peek(kHostBridgeDeviceEnable.Offset, 2);
    EXPECT_EQ((deven & kDeviceEnableIgd) != 0, c.enabled) << name;
    UINT16 gtt = gc->GttSize;
    UINT8 gms = gc->GraphicsMemorySize;
    EXPECT_EQ(gtt, c.enabled ? 1 : 0) << name;
    EXPECT_EQ(gms, c.enabled ? 5 : 0) << name;
    bool display_seen = c.display == Display::Pch || (c.display == Display::Peg && c.external_first);
    UINT16 expect = c.enabled ? (UINT16)(0x0100 | 5 << 3 | (c.external_first && display_seen ? 2 : 0)) : 0x0002;
    EXPECT_EQ(ggc, expect) << name;
  }
}

TEST(GraphicsDecision, GraphicsControlFieldsAndApertureCodes) {
  struct Case {
    const char* name;
    bool enabled;
    UINT16 gtt;
    UINT8 gms, aperture;
    UINT32 ggc_before, msac_before;  // dwords at 0x50 and B0:D2:F0 0x60
    UINT16 ggc;
    UINT8 msac;
  } cases[] = {
      {"GTT 1, aperture 1", true, 1, 5, 1, 0x0000, 0x00FF0000, 0x0128, 0xF9},
      {"GTT 0 gives 10b, aperture 2", true, 0, 5, 2, 0x0000, 0x00FF0000, 0x0228, 0xFB},
      {"GTT 2 gives 10b, other aperture 11b", true, 2, 5, 7, 0x0000, 0x00000000, 0x0228, 0x06},
      {"size code wraps at 8 bits, other bits kept", true, 1, 37, 0, 0xF0F9, 0x00010000, 0xF129, 0x07},
      {"disable path keeps bits 15:10, 2 and 0", false, 1, 5, 1, 0xFFFF, 0x00FF0000, 0xFC07, 0xFF},
  };
  for (const auto& c : cases) {
    char regs[2][80];
    std::snprintf(regs[0], sizeof regs[0], "registers.\"00:00.0+0x50\"=%u", c.ggc_before);
    std::snprintf(regs[1], sizeof regs[1], "registers.\"00:02.0+0x60\"=%u", c.msac_before);
    PlatformFixture fx({kNoPegCard, regs[0], regs[1], "policy.InternalGraphicsMode=" + std::to_string(c.enabled ? 1 : 0),
                        "policy.GttSize=" + std::to_string(c.gtt), "policy.GraphicsMemorySize=" + std::to_string(c.gms),
                        "policy.ApertureSize=" + std::to_string(c.aperture)});
    SelectGraphicsAndMmio(fx.services(), fx.policy());
    EXPECT_EQ(fx.function(0, 0, 0).Peek(kHostBridgeGraphicsControl.Offset, 2), c.ggc) << c.name;
    EXPECT_EQ(fx.function(0, 2, 0).Peek(kIgdMsac.Offset, 1), c.msac) << c.name;
  }
}

// Below 256 MB the size is 1024 MB, and each full 256 MB of devices adds 256 MB until 2048 MB is
// reached at 1 GB. The pairs test the last total of one step and the first of the next.
TEST(MmioSize, TableBoundaries) {
  struct Case {
    UINT32 total;
    UINT16 mb;
  } cases[] = {{0, 1024},           {0x0FFFFFFF, 1024}, {0x10000000, 1280}, {0x1FFFFFFF, 1280},
               {0x20000000, 1536}, {0x2FFFFFFF, 1536}, {0x30000000, 1792}, {0x3FFFFFFF, 1792},
               {0x40000000, 2048}, {0xFFFFFFFF, 2048}};
  for (const auto& c : cases) EXPECT_EQ(MmioSizeFor(c.total), c.mb) << std::hex << c.total;
}

TEST(MmioSize, FromTheDevicesFoundUnlessThePlatformKeepsItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    UINT16 mmio;
  } cases[] = {
      {"no add-in devices, internal graphics disabled", {"policy.InternalGraphicsMode=0"}, 1024},
      {"internal graphics kept: its 256 MB + 4 MB count", {"policy.InternalGraphicsMode=1"}, 1280},
      {"KeepMmioSize leaves the platform's value",
       {"policy.KeepMmioSize=1", "policy.MmioSize=1792", "policy.InternalGraphicsMode=1"}, 1792},
      // 2 GiB + 2 GiB wraps to 0 in 32 bits; the sum saturates instead.
      {"BARs adding up past 4 GiB give the largest size",
       {"policy.InternalGraphicsMode=0",
        Behind("00:1c.0", "{class=0x020000, bars=[\"mem32p:2G\"]}, {class=0x020000, bars=[\"mem32p:2G\"]}")},
       2048},
      {"every function of a multi-function device behind a root port",
       {"policy.InternalGraphicsMode=0",
        Behind("00:1c.0", "{class=0x030000, functions=[{bars=[\"mem32:256M\"]}, {class=0x040300, bars=[\"mem32:512M\"]}]}")},
       1792},
      {"each accumulator's share is summed",
       {"policy.InternalGraphicsMode=0", Behind("00:1e.0", "{class=0x020000, bars=[\"mem32:256M\"]}"),
        Behind("00:1c.3", "{class=0x020000, bars=[\"mem64:512M\"]}")},
       1792},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sets = c.sets;
    sets.push_back(kNoPegCard);
    PlatformFixture fx(sets);
    SelectGraphicsAndMmio(fx.services(), fx.policy());
    UINT16 mmio = GetGraphicsConfig(fx.policy())->MmioSize;
    EXPECT_EQ(mmio, c.mmio) << c.name;
  }
}

// 32 bridges on the root port's bus, each with four bridges below: 160 buses
// would be needed, the window holds 127 below bus 0, and the flash hides the
// last of them (bus 127) as on the processor: the module's first store to a
// function there ends the boot, the same in the emulated image.
TEST(BusNumbers, AHierarchyNeedingBusesAbove127NeitherAliasesNorHangs) {
  std::string inner = "{below=[{class=0x020000, bars=[\"mem32:1M\"]}]}";
  std::string four = "{below=[" + inner + "," + inner + "," + inner + "," + inner + "]}";
  std::string devices;
  for (int i = 0; i < 32; ++i) devices += (i ? "," : "") + four;
  std::string fault;
  sim::EntryRunner runner = [&](sim::Platform& p) -> EFI_STATUS {
    try {
      return LinkForgeEntry(nullptr, p.pei->services());
    } catch (const sim::FlashWriteFault& e) {
      fault = e.what();
      throw sim::BootAborted(sim::BootAborted::Why::Hang, e.what());  // keeps the boot for the checks below
    }
  };
  sim::Boot boot = sim::RunBoot(sim::testing::DefaultBoard({Behind("00:1c.0", devices)}), nullptr, runner);
  EXPECT_EQ(fault, "write to read-only memory (flash) at flash+0x0 (2 bytes)");
  EXPECT_FALSE(boot.hang());
  // Every configuration cycle stayed inside the window's 128 buses.
  for (const auto& e : boot.machine().trace.events()) {
    if (e.kind != sim::TraceEvent::Kind::Read && e.kind != sim::TraceEvent::Kind::Write) continue;
    EXPECT_NE(sim::Trace::Note(e), "unclaimed") << sim::Trace::Format(e);
  }
  size_t reached = 0, endpoints = 0;
  boot.machine().pci().ForEach([&](sim::PciNode& n) {
    if (n.IsBridge() || n.path.rfind("00:1c.0/", 0) != 0) return;
    ++endpoints;
    if (n.captured_bus) {
      ++reached;
      EXPECT_LE(*n.captured_bus, 127);
    }
  });
  EXPECT_EQ(endpoints, 128u);
  EXPECT_GT(reached, 90u);
  EXPECT_LT(reached, endpoints);
}

}  // namespace
}  // namespace linkforge
