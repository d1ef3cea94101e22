// Board sections of the devices resource sizing walks: the hub's bridge and
// root ports with the trees behind them, and the internal graphics.
#include <cstdio>

#include "sim/board/device_tree.h"
#include "sim/board/sections.h"
#include "sim/hw/host_bridge.h"

namespace sim {

namespace {

// Validates and builds what sits behind the bridges of bus 0 and the internal graphics function.
// The [behind] and [igd] sections each have a key check, an apply step that edits the machine's
// PCI topology, and a check step that makes the same change to the sketch. Values are parsed once
// for validation and again for building. [behind] has to come before [igd], whose apply step ends
// by deriving the host bridge's device-enable value from the machine as it then stands.
constexpr uint8_t kPchBridgeDevice = 0x1E;
constexpr uint8_t kRootPortDevice = 0x1C;
// Written in the same form as the board's own bars, so defaults and given values take the same
// path through ParseBar.
const std::vector<std::string> kDefaultIgdBars = {"mem64:4M", "mem64p:256M", "io:64"};

// B0:D2:F0 exists unless [igd] says otherwise.
bool IgdPresent(const Board& b) { return b.Bool("igd", "present", true); }

// "00:1e.0" or "00:1c.N" -> device, function.
bool ParseHubBridge(const std::string& key, uint8_t* device, uint8_t* function) {
  if (key == "00:1e.0") {
    *device = kPchBridgeDevice;
    *function = 0;
    return true;
  }
  // Exactly one digit from 0 to 7 may follow: \"00:1c.3\" gives function 3, while \"00:1c.8\" and
  // \"00:1c.10\" are refused. The outputs are written only on success.
  if (key.size() == 7 && key.compare(0, 6, "00:1c.") == 0 && key[6] >= '0' && key[6] <= '7') {
    *device = kRootPortDevice;
    *function = (uint8_t)(key[6] - '0');
    return true;
  }
  return false;
}

[[nodiscard]] std::optional<std::string> CheckBehind(const std::string& key, const toml::node& n) {
  uint8_t d, f;
  if (!ParseHubBridge(key, &d, &f)) {
    return "expected \"00:1e.0\" (the hub's bridge) or \"00:1c.0\"..\"00:1c.7\" (its root ports)";
  }
  if (!n.is_table()) return "expected a table with `devices`, found " + DescribeNode(n);
  for (const auto& [k, v] : *n.as_table()) {
    if (k.str() != "devices") return std::string(k.str()) + ": unknown key";
  }
  const toml::node* devices = n.as_table()->get("devices");
  // Refusing a missing list here is what lets ApplyBehind dereference `devices` without a test.
  if (devices == nullptr) return "devices: missing (a list of device tables, may be empty)";
  std::vector<DeviceSpec> specs;
  // A problem that starts with an index is joined directly, as in devices[0], and any other
  // follows a colon.
  if (auto p = ParseDeviceList(*devices, &specs)) return "devices" + (p->front() == '[' ? *p : ": " + *p);
  return std::nullopt;
}

// The hub's bridge (subtractive decode) and root ports are bridges whenever
// they exist, listed in [pci] or given a tree here.
void ApplyBehind(const Board& b, Platform& p) {
  PciTopology& pci = p.machine.pci();
  const toml::table* t = b.doc()["behind"].as_table();
  if (t) {
    for (const auto& [k, n] : *t) {
      uint8_t d, f;
      ParseHubBridge(std::string(k.str()), &d, &f);
      // All roots are added before any is counted or set up, so a port named only in [behind]
      // counts like one listed in [pci].
      pci.AddRoot(d, f);
    }
  }
  unsigned root_ports = 0;
  for (uint8_t f = 0; f < 8; ++f) root_ports += pci.Root(kRootPortDevice, f) != nullptr;
  if (PciNode* n = pci.Root(kPchBridgeDevice, 0)) {
    // The first configuration dword holds the vendor ID in its low 16 bits and the device ID in
    // its high 16 bits.
    SetUpBridge(n->regs, Machine::kModelVendorId | (uint32_t)kHubBridgeDeviceId << 16, 0x060401, false, {});
  }
  for (uint8_t f = 0; f < 8; ++f) {
    if (PciNode* n = pci.Root(kRootPortDevice, f)) {
      // Each port's device ID is the base plus its function number. The flag depends on the total:
      // with 00:1c.0 and 00:1c.4 present root_ports is 2 and both get true, while a lone port gets
      // false.
      SetUpBridge(n->regs, Machine::kModelVendorId | (uint32_t)(kHubRootPortDeviceId + f) << 16, 0x060400, root_ports > 1, {});
    }
  }
  // Comes after the set-up above, so that bridges listed only in [pci] still become bridges on a
  // board without [behind].
  if (t == nullptr) return;
  for (const auto& [k, n] : *t) {
    uint8_t d, f;
    ParseHubBridge(std::string(k.str()), &d, &f);
    std::vector<DeviceSpec> specs;
    Accepted(b, "behind." + std::string(k.str()) + ".devices", ParseDeviceList(*n.as_table()->get("devices"), &specs));
    // Root cannot be null here, because the first loop added one for every key of this table.
    BuildDevices(pci, *pci.Root(d, f), specs);
  }
}

[[nodiscard]] std::optional<std::string> CheckIgd(const std::string& key, const toml::node& n) {
  if (key == "present") {
    if (!n.is_boolean()) return "expected true or false, found " + DescribeNode(n);
    return std::nullopt;
  }
  if (key == "bars") {
    if (!n.is_array()) return "expected a list of \"KIND:SIZE\" strings, found " + DescribeNode(n);
    unsigned registers = 0;
    for (size_t i = 0; i < n.as_array()->size(); ++i) {
      const toml::node& e = (*n.as_array())[i];
      std::string where = "[" + std::to_string(i) + "]: ";
      BarSpec bar;
      if (!e.is_string()) return where + "expected a \"KIND:SIZE\" string, found " + DescribeNode(e);
      if (auto p = ParseBar(std::string(e.as_string()->get()), &bar)) return where + *p;
      // Counts registers rather than list entries, since one BAR may take more than one. Testing
      // inside the loop makes the message name the entry that goes over the limit.
      registers += bar.registers();
      if (registers > kEndpointBars) return where + "more BAR registers than the six at 0x10..0x24";
    }
    return std::nullopt;
  }
  return "unknown key";
}

// B0:D2:F0 as [igd] says (it owns the function, whatever [pci] lists), then
// the host bridge's device-enable register at reset, which hides functions
// whose bit is cleared later.
void ApplyIgd(const Board& b, Platform& p) {
  PciTopology& pci = p.machine.pci();
  if (IgdPresent(b)) {
    std::vector<BarSpec> bars;
    const toml::node* list = b.doc()["igd"].as_table() ? b.doc()["igd"].as_table()->get("bars") : nullptr;
    std::vector<std::string> texts = kDefaultIgdBars;
    if (list) {
      // A list that is present replaces the defaults entirely, so `bars = []` gives a function
      // with no BARs, unlike leaving the key out.
      texts.clear();
      for (const auto& e : *list->as_array()) texts.emplace_back(e.as_string()->get());
    }
    for (const auto& text : texts) {
      BarSpec bar;
      Accepted(b, "igd.bars", ParseBar(text, &bar));
      bars.push_back(bar);
    }
    SetUpEndpoint(pci.AddRoot(2, 0).regs, Machine::kModelVendorId | (uint32_t)kInternalGraphicsDeviceId << 16, 0x030000,
                  false, bars);
  } else {
    // Also removes a 00:02.0 that pci.functions listed, since that section has applied earlier.
    pci.RemoveRoot(2, 0);
  }
  // Has to follow the decision on 00:02.0 above, because the value is computed from the machine as
  // it now is.
  if (PciNode* host = pci.Root(0, 0)) host->regs.Poke(kHostBridgeDeviceEnable, DeviceEnableAtReset(p.machine));
  AttachDeviceEnable(p.machine);
}

}  // namespace

std::vector<SectionRule> SizingSections() {
  // [igd] last: device enables at reset see every function.
  SectionRule behind{"behind", {}, CheckBehind, ApplyBehind};
  behind.check = [](const Board& b, PlatformSketch& sketch) {
    if (const toml::table* t = b.doc()["behind"].as_table()) {
      for (const auto& [k, n] : *t) {
        uint8_t d, f;
        ParseHubBridge(std::string(k.str()), &d, &f);
        // Lets [registers] name these bridges without pci.functions listing them, matching the
        // roots that ApplyBehind adds.
        sketch.functions.insert({d, f});
      }
    }
  };
  SectionRule igd{"igd", {}, CheckIgd, ApplyIgd};
  igd.check = [](const Board& b, PlatformSketch& sketch) {
    if (IgdPresent(b)) {
      sketch.functions.insert({2, 0});
    } else {
      // Mirrors RemoveRoot. Without it, a listed 00:02.0 would stay in the sketch, and a register
      // on it would pass the check only to fail when the platform is built.
      sketch.functions.erase({2, 0});
    }
  };
  return {behind, igd};
}

}  // namespace sim
