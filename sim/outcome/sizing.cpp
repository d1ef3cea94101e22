// Resource sizing's part of the outcome, read off the configuration cycles
// of SelectGraphicsAndMmio and the machine's state after the boot: the
// functions the walks reached, their BAR probes, what the sizes add up to,
// the VGA route, the internal-graphics outcome and whether every temporary
// bus number is gone and every BAR is as it was.
#include <algorithm>
#include <map>

#include "sim/files/hex.h"
#include "sim/hw/host_bridge.h"
#include "sim/outcome/outcome.h"

namespace sim {

namespace {

uint32_t AddSaturating(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

enum Scan { kPchBridge = kScanPchBridge, kRootPorts = kScanRootPorts, kPeg = kScanPeg, kIgd = kScanIgd, kScans = kSizingScans };

int ScanOf(const PciNode& n) {
  const PciNode* root = &n;
  while (root->parent) root = root->parent;
  if (root->device == 0x1E) return kPchBridge;
  if (root->device == 0x1C) return kRootPorts;
  if (root->device == 1 || root->device == 6) return root->parent == nullptr && &n == root ? -1 : kPeg;
  if (root->device == 2 && &n == root) return kIgd;
  return -1;
}

std::string BarKind(uint32_t probe) {
  if (probe & 1) return "io";
  std::string k = (probe & 6) == 4 ? "mem64" : "mem32";
  return k + ((probe & 8) ? "p" : "");
}

}  // namespace

std::optional<SizingOutcome> SizingOutcomeOf(Boot& boot) {
  const BootPhase* phase = nullptr;
  for (const auto& p : boot.phases) {
    if (p.name == "SelectGraphicsAndMmio") phase = &p;
  }
  if (phase == nullptr) return std::nullopt;
  SizingOutcome o;
  Machine& m = boot.machine();
  std::map<uint32_t, PciNode*> by_id;
  m.pci().ForEach([&](PciNode& n) { by_id[n.id] = &n; });

  {
    const auto& ev = m.trace.events();
    std::map<uint32_t, size_t> index;  // node id -> position in found
    for (size_t i = phase->first_event; i < phase->last_event && i < ev.size(); ++i) {
      const TraceEvent& e = ev[i];
      if (e.kind != TraceEvent::Kind::Read && e.kind != TraceEvent::Kind::Write) continue;
      if (e.address < Machine::kConfigBase || e.where != TraceEvent::Where::Config) continue;
      ++o.config_accesses;
      if (e.node == 0) continue;
      PciNode* n = by_id[e.node];
      uint32_t offset = (e.address - Machine::kConfigBase) & 0xFFF;
      if (e.kind == TraceEvent::Kind::Read && offset == 0 && e.width == 2 && !index.count(e.node) &&
          ScanOf(*n) >= 0) {
        index[e.node] = o.found.size();
        o.found.push_back(
            {ScanOf(*n), Trace::ConfigLocation(e.address).substr(0, 7), n->path, n->regs.Peek(kPciClassCode) >> 8, {}});
      }
      // The all-ones write to a BAR, then the read that shows its size mask.
      if (e.kind == TraceEvent::Kind::Write && e.width == 4 && e.value == 0xFFFFFFFF && offset >= 0x10 &&
          offset <= 0x24 && index.count(e.node) && i + 1 < phase->last_event) {
        const TraceEvent& r = ev[i + 1];
        if (r.kind != TraceEvent::Kind::Read || r.address != e.address) continue;
        uint32_t probe = (uint32_t)r.value;
        SizingFound& f = o.found[index[e.node]];
        if (probe == 0) continue;  // not implemented
        SizingProbe p{offset, probe, BarKind(probe), (probe & 1) ? 0 : 0u - (probe & 0xFFFFFFF0u)};
        f.probes.push_back(p);
        if (p.size) {
          int scan = ScanOf(*n);
          o.accumulators[scan] = AddSaturating(o.accumulators[scan], p.size);
        }
      }
    }
  }

  for (const auto& g : kDeviceEnableBits) {
    if (g.device == 2) continue;
    PciNode* port = m.pci().Root(g.device, g.function);
    if (port && (port->regs.Peek(kPciBridgeControl, 2) & 0x18)) o.vga_routes.push_back(port->path);
  }
  bool pch_vga = false;
  for (const auto& f : o.found) {
    int scan = f.scan;
    if ((scan == kPchBridge || scan == kRootPorts) && (f.class_code >> 8) == 0x0300) pch_vga = true;
  }
  o.display_found = !o.vga_routes.empty() ? 1 : pch_vga ? 2 : 0;

  PciNode* host = m.pci().Root(0, 0);
  PciNode* igd = m.pci().Root(2, 0);
  o.ggc = host ? (uint16_t)host->regs.Peek(kHostBridgeGraphicsControl, 2) : 0;
  o.deven = host ? (uint16_t)host->regs.Peek(kHostBridgeDeviceEnable, 2) : 0;
  o.msac = igd ? (uint8_t)igd->regs.Peek(0x62, 1) : 0;
  o.igd_present = igd != nullptr;
  o.igd_enabled = igd != nullptr && (o.deven & 0x10) != 0;

  auto mode = PolicyValueOf(boot.policy_before, "InternalGraphicsMode");
  auto first = PolicyValueOf(boot.policy_before, "ExternalDisplayFirst");
  if (!o.igd_present) {
    o.rule = "no internal graphics (B0:D2:F0 reads 0xffff): disabled whatever the mode";
    o.rule_disables = true;
  } else if (mode && first) {
    std::string m0 = "InternalGraphicsMode " + std::to_string(*mode);
    o.rule_disables = *mode == 0 || (*mode != 1 && o.display_found && *first);
    if (*mode == 0) o.rule = m0 + ": always disabled";
    else if (*mode == 1) o.rule = m0 + ": always enabled";
    else if (o.display_found && *first) o.rule = m0 + " (automatic), a VGA controller found and ExternalDisplayFirst 1: disabled";
    else if (o.display_found) o.rule = m0 + " (automatic), ExternalDisplayFirst 0: the internal graphics stays";
    else o.rule = m0 + " (automatic), no VGA controller found: the internal graphics stays";
  }
  o.mmio_size = PolicyValueOf(boot.policy_after, "MmioSize");
  o.keep_mmio_size = PolicyValueOf(boot.policy_before, "KeepMmioSize");

  // The rule and the sizes read off the walks (so only with a trace) against
  // what the module stored.
  if (m.trace_enabled && o.igd_present && o.rule_disables && *o.rule_disables == o.igd_enabled) {
    o.errors.push_back(std::string("the rule ") + (o.igd_enabled ? "disables" : "keeps") +
                       " the internal graphics, its device enable is " + (o.igd_enabled ? "set" : "clear"));
  }
  for (uint32_t a : o.accumulators) o.total = AddSaturating(o.total, a);
  const uint32_t total = o.total;
  if (m.trace_enabled && o.mmio_size && o.keep_mmio_size && *o.keep_mmio_size == 0) {
    uint64_t expected = 1024 + 256 * std::min<uint64_t>(total >> 28, 4);
    if (*o.mmio_size != expected) {
      o.errors.push_back("the BARs sized add up to " + Hex(total, 8) + " (MmioSize " + std::to_string(expected) +
                         "), the module wrote MmioSize " + std::to_string(*o.mmio_size));
    }
  }

  o.bus_holders = BridgesHoldingBusNumbers(m.pci(), &o.bridges_checked);
  auto after = SnapshotBars(m.pci());
  std::map<std::pair<std::string, uint32_t>, uint32_t> now;
  for (const auto& b : after) now[{b.path, b.offset}] = b.value;
  for (const auto& b : boot.bars_before) {
    ++o.bars_checked;
    auto it = now.find({b.path, b.offset});
    if (it != now.end() && it->second != b.value) {
      o.bars_changed.push_back(b.path + "+" + Hex(b.offset, 2) + ": " + Hex(b.value, 8) + " -> " + Hex(it->second, 8));
    }
  }
  return o;
}

}  // namespace sim
