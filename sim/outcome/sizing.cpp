// Resource sizing's part of the outcome, read off the configuration cycles
// of SelectGraphicsAndMmio and the machine's state after the boot: the
// functions the walks reached, their BAR probes, what the sizes add up to,
// the VGA route, the internal-graphics outcome and whether every temporary
// bus number is gone and every BAR is as it was.
#include <algorithm>
#include <map>

#include "sim/hw/host_bridge.h"
#include "sim/outcome/checks.h"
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
    if (port && kBridgeControlVga.Of(port->regs.Peek(kPciBridgeControl))) o.vga_routes.push_back(port->path);
  }
  o.display_found = DisplayFoundByRule(o);

  PciNode* host = m.pci().Root(0, 0);
  PciNode* igd = m.pci().Root(2, 0);
  o.ggc = host ? host->regs.Peek(kHostBridgeGraphicsControl) : 0;
  o.deven = host ? host->regs.Peek(kHostBridgeDeviceEnable) : 0;
  o.msac = igd ? igd->regs.Peek(kIgdMsac) : 0;
  o.igd_present = igd != nullptr;
  o.igd_enabled = igd != nullptr && (o.deven & kDevenIgd) != 0;

  ReadGraphicsRule(boot.policy_before, o);
  o.mmio_size = PolicyValueOf(boot.policy_after, "MmioSize");
  o.keep_mmio_size = PolicyValueOf(boot.policy_before, "KeepMmioSize");

  for (uint32_t a : o.accumulators) o.total = AddSaturating(o.total, a);
  // The rule and the sizes read off the walks against what the module stored.
  o.errors = CheckSizing(boot, o);

  // Sizing leaves no temporary bus number and every BAR as it found it.
  o.bus_holders = BridgesHoldingBusNumbers(m.pci(), &o.bridges_checked);
  o.bars_changed = ChangedBars(boot, &o.bars_checked);
  return o;
}

}  // namespace sim
