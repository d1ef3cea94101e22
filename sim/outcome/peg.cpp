// The PEG ports' part of the outcome: per port what the walk made of it and
// where its link ended, the disable mask, the tuning values and the link
// wait. The decisions come from the registers the module left (the ports'
// own, the host bridge's device enables) and the HOB; what only the
// accesses show (which ports the walk read, the tuning writes, the wait's
// passes) comes from the trace.
#include <iterator>

#include "sim/hw/host_bridge.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_margin.h"
#include "sim/hw/peg_port.h"
#include "sim/outcome/checks.h"
#include "sim/outcome/outcome.h"

namespace sim {

const char* LaneConfigName(unsigned c) {
  switch (c) {
    case 0: return "x8 x4 x4";
    case 1: return "no split rule";
    case 2: return "x8 x8";
  }
  return "x16";
}

namespace {

constexpr uint32_t kDeviceEnableAddress = Machine::kConfigBase + kHostBridgeDeviceEnable.offset;  // B0:D0:F0 0x54
constexpr uint32_t kMchPortMaskTuning = 0x740C;
constexpr uint32_t kMchPortMaskTuning2 = 0x7410;


const BootPhase* Find(const std::vector<BootPhase>& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

std::optional<PegOutcome> PegOutcomeOf(Boot& boot) {
  const BootPhase* phase = Find(boot.phases, "InitPegPorts");
  if (phase == nullptr) return std::nullopt;
  PegOutcome o;
  Machine& m = boot.machine();
  const auto& ev = m.trace.events();
  if (RegisterFile* f0 = m.Function(0, 1, 0)) o.lane_config = kPegLaneConfigField.Of(f0->Peek(kPegLaneConfig));
  for (unsigned b = 0; b < o.bundle_owner.size(); ++b) o.bundle_owner[b] = (uint8_t)PegMargin::OwnerUnder(o.lane_config, b);
  bool keep = false;
  for (const auto& v : boot.policy_after) keep |= v.name == "KeepPegPortsEnabled" && v.values[0] != 0;

  // What the walk did: a port is visited when its Vendor ID is read, active
  // when it gets 0x258 bit 29 (the recipe sets that bit on every port
  // earlier, so only the walk's own write tells).
  const BootPhase* walk = Find(boot.steps, "PegPortWalk");
  o.walked = walk != nullptr;
  bool visited[std::size(kPegPorts)] = {}, active[std::size(kPegPorts)] = {};
  if (walk != nullptr) {
    for (size_t i = walk->first_event; i < walk->last_event && i < ev.size(); ++i) {
      const TraceEvent& e = ev[i];
      for (size_t k = 0; k < std::size(kPegPorts); ++k) {
        uint8_t d = kPegPorts[k].device, f = kPegPorts[k].function;
        if (e.kind == TraceEvent::Kind::Read && e.width == 2 && e.address == ConfigAddress(0, d, f, kPciVendorId.offset)) {
          visited[k] = true;
        }
        if (e.kind == TraceEvent::Kind::Write && e.address == ConfigAddress(0, d, f, kPegPortActive.offset) &&
            kPegPortActiveBit.Of((uint32_t)e.value)) {
          active[k] = true;
        }
      }
    }
  }
  // What the module stored: the ports' registers and the host bridge's device enables.
  RegisterFile* host = m.Function(0, 0, 0);
  uint32_t deven = host ? host->Peek(kHostBridgeDeviceEnable) : 0;
  o.disable_mask = PortDisableMaskOf(boot.device_enable_before, deven);
  for (size_t k = 0; k < std::size(kPegPorts); ++k) {
    const PegPortName& port_name = kPegPorts[k];
    PegPortOutcome p;
    p.name = port_name.name;
    p.device = port_name.device;
    p.function = port_name.function;
    p.visited = visited[k];
    p.active = active[k];
    RegisterFile* f = m.Function(0, p.device, p.function);
    p.exists = f != nullptr;
    if (f != nullptr) {
      p.present = kSlotStatusPresence.Of(f->Peek(kSlotStatus));
      p.link_disabled = kLinkControlDisable.Of(f->Peek(kLinkControl));
      p.hidden = !m.Visible(p.device, p.function);
      p.finished = kPegPortFinishBit.Of(f->Peek(kPegPortFinish)) != 0;
    }
    for (const auto& port : boot.platform->peg_ports) {
      if (port->device() != p.device || port->function() != p.function) continue;
      p.link_up = port->link_up();
      p.width_code = port->width_code();
      p.retrains = port->retrains();
      p.training = port->training();
      if (p.link_up) {
        uint16_t status = port->config().Peek(kLinkStatus);
        p.speed = kLinkStatusSpeed.Of(status);
        p.width = kLinkStatusWidth.Of(status);
      }
    }
    p.cls = p.active    ? PortClass::kActive
            : !p.visited ? PortClass::kNotVisited
            : keep       ? PortClass::kKept
                         : PortClass::kVacant;
    o.ports.push_back(p);
  }

  auto mch = m.MchBase();
  for (size_t i = phase->first_event; i < phase->last_event && i < ev.size(); ++i) {
    const TraceEvent& e = ev[i];
    if (e.kind != TraceEvent::Kind::Write) continue;
    if (mch && e.address == *mch + kMchPortMaskTuning) o.tuning = (uint32_t)e.value;
    if (mch && e.address == *mch + kMchPortMaskTuning2) o.tuning2 = (uint32_t)e.value;
    if ((e.address & 0xFFF) == 0x320 && e.address >= Machine::kConfigBase) ++o.port_320_writes;
  }

  if (const BootPhase* wait = Find(boot.steps, "WaitPegLinks")) {
    o.wait_ran = true;
    unsigned reads = 0;
    for (size_t i = wait->first_event; i < wait->last_event && i < ev.size(); ++i) {
      const TraceEvent& e = ev[i];
      if (e.kind == TraceEvent::Kind::Read && e.width == 2 && e.address == kDeviceEnableAddress) ++reads;
      if (e.kind == TraceEvent::Kind::Stall) {
        ++o.stalls;
        o.stall_us += e.value;
      }
    }
    o.passes = LinkWaitPasses(reads);
  }
  // The walk's reads and the wait against what the module stored.
  o.errors = CheckPegPorts(boot, o);

  // Why each port is where it is, the first that holds.
  for (auto& p : o.ports) {
    const StuckPoll* stuck = nullptr;
    for (const auto& h : boot.hangs) {
      const uint32_t link = ConfigAddress(0, p.device, p.function, DwordOf(kLinkControl));
      if (h.address >= link && h.address < link + 4) {
        stuck = &h;
      }
    }
    bool vanished = false;
    for (const auto& port : boot.platform->peg_ports) {
      if (port->device() == p.device && port->function() == p.function) vanished = port->vanished();
    }
    bool no_lanes = PegPortHasNoLanes(o.lane_config, p.device, p.function);
    bool hidden_before = (boot.device_enable_before & PegPort::DeviceEnableBit(p.device, p.function)) == 0;
    const char* config = LaneConfigName(o.lane_config);
    if (!p.exists) {
      p.reason = PortReason::kAbsent;
      p.reason_text = "no such function on this board";
    } else if (stuck) {
      // The module may still count it active; its link never finished training.
      p.cls = PortClass::kStuck;
      p.reason = PortReason::kTrainingStuck;
      p.reason_text =
          "Link Training stuck: Link Status still training after " + std::to_string(stuck->reads) + " reads (HANG)";
    } else if (vanished) {
      p.reason = PortReason::kCardGone;
      p.reason_text = "the card was gone after the link wait saw its link";
    } else if (p.active) {
      p.reason = PortReason::kActive;
      p.reason_text =
          p.link_up ? "active at " + LinkSpeedText(p.speed) + " x" + std::to_string(p.width) : "active, link down";
    } else if (p.cls == PortClass::kKept) {
      p.reason = PortReason::kKept;
      p.reason_text = "kept by policy (KeepPegPortsEnabled)";
    } else if (no_lanes) {
      p.reason = PortReason::kNoLanes;
      p.reason_text = "no lanes under PegLaneConfig " + std::to_string(o.lane_config) + " (" + config + ")";
    } else if (hidden_before) {
      p.reason = PortReason::kHidden;
      p.reason_text = "hidden: its device enable in host bridge 0x54 was clear before the boot";
    } else if (!p.present) {
      p.reason = PortReason::kNoCard;
      p.reason_text = "no card: Slot Status Presence Detect State is clear";
    } else if (p.visited) {
      p.reason = PortReason::kNoLink;
      p.reason_text = o.wait_ran ? "card present but no link after " + std::to_string(o.passes) + " passes of register 0x11A"
                                 : "card present but register 0x11A showed no link";
    } else {
      p.reason = PortReason::kNotVisited;
      p.reason_text = "the port walk did not reach it";
    }
  }
  return o;
}
}  // namespace sim
