// Report section of the PEG ports: per port what the walk made of it and
// where its link ended, the disable mask, the tuning values and the link
// wait. The decisions come from the registers the module left (the ports'
// own, the host bridge's device enables) and the HOB; what only the
// accesses show (which ports the walk read, the tuning writes, the wait's
// passes) comes from the trace and is checked against them.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "linkforge/peg/peg_data_record.h"

#include "sim/files/hex.h"
#include "sim/hw/host_bridge.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_port.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"

namespace sim {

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

uint32_t Port(uint8_t device, uint8_t function, uint32_t reg) {
  return Machine::kConfigBase + device * 0x8000u + function * 0x1000u + reg;
}

// PortDisableMask bit of a port: D1:F0 8, D1:F1 4, D1:F2 2, D6:F0 1.
const char* LaneConfigName(unsigned c);

unsigned DisableBit(const PegPortOutcome& p) { return p.device == 6 ? 1u : 8u >> p.function; }

// The host bridge's device enables the boot cleared, as PortDisableMask.
unsigned DisableMask(uint32_t before, uint32_t after) {
  uint32_t cleared = before & ~after;
  return (cleared & kDevenD1F0 ? 8u : 0u) | (cleared & kDevenD1F1 ? 4u : 0u) | (cleared & kDevenD1F2 ? 2u : 0u) | (cleared & kDevenD6F0 ? 1u : 0u);
}

}  // namespace

std::optional<PegOutcome> PegOutcomeOf(Boot& boot) {
  const BootPhase* phase = Find(boot.phases, "InitPegPorts");
  if (phase == nullptr) return std::nullopt;
  PegOutcome o;
  Machine& m = boot.machine();
  const auto& ev = m.trace.events();
  if (RegisterFile* f0 = m.Function(0, 1, 0)) o.lane_config = kPegLaneConfigField.Of(f0->Peek(kPegLaneConfig));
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
        if (e.kind == TraceEvent::Kind::Read && e.width == 2 && e.address == Port(d, f, 0x00)) visited[k] = true;
        if (e.kind == TraceEvent::Kind::Write && e.address == Port(d, f, kPegPortActive.offset) && kPegPortActiveBit.Of((uint32_t)e.value)) {
          active[k] = true;
        }
      }
    }
  }
  // What the module stored: the ports' registers and the host bridge's device enables.
  RegisterFile* host = m.Function(0, 0, 0);
  uint32_t deven = host ? host->Peek(kHostBridgeDeviceEnable) : 0;
  o.disable_mask = DisableMask(boot.device_enable_before, deven);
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
    p.cls = p.active ? "active" : !p.visited ? "not visited" : keep ? "kept" : "vacant";
    // The walk's reads against what the module stored.
    if (p.active && !p.visited) o.errors.push_back(p.name + " is active but the walk never read its Vendor ID");
    if (p.active && !p.finished) o.errors.push_back(p.name + " is active but its 0x1fc bit 21 is clear (never finished)");
    if (p.active && (o.disable_mask & DisableBit(p))) {
      o.errors.push_back(p.name + " is active but its device enable was cleared");
    }
    if ((o.disable_mask & DisableBit(p)) && f != nullptr && !p.link_disabled) {
      o.errors.push_back(p.name + " was disabled but its Link Disable is clear");
    }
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
    // Every pass but one that ends the wait early reads the device enables.
    o.passes = reads >= 10 ? 10 : reads + 1;
    if (boot.peg_data_hob) {
      linkforge::PegDataHob h;
      std::memcpy(&h, boot.peg_data_hob->data(), sizeof h);
      if (h.Saved.LinkWaitDone != 1) o.errors.push_back("the link wait ran but LinkWaitDone is " + std::to_string(h.Saved.LinkWaitDone));
    }
  }

  // Why each port is where it is, the first that holds.
  for (auto& p : o.ports) {
    const StuckPoll* stuck = nullptr;
    for (const auto& h : boot.hangs) {
      if (h.address >= Port(p.device, p.function, DwordOf(kLinkControl)) && h.address < Port(p.device, p.function, DwordOf(kLinkControl) + 4)) {
        stuck = &h;
      }
    }
    bool vanished = false;
    for (const auto& port : boot.platform->peg_ports) {
      if (port->device() == p.device && port->function() == p.function) vanished = port->vanished();
    }
    bool no_lanes = p.device == 1 && ((p.function == 1 && o.lane_config == 3) || (p.function == 2 && (o.lane_config == 2 || o.lane_config == 3)));
    bool hidden_before = (boot.device_enable_before & PegPort::DeviceEnableBit(p.device, p.function)) == 0;
    const char* config = LaneConfigName(o.lane_config);
    if (!p.exists) {
      p.reason = "absent";
      p.reason_text = "no such function on this board";
    } else if (stuck) {
      // The module may still count it active; its link never finished training.
      p.cls = "stuck";
      p.reason = "training-stuck";
      p.reason_text = "Link Training stuck: Link Status still training after " + std::to_string(stuck->reads) + " reads (HANG)";
    } else if (vanished) {
      p.reason = "card-gone";
      p.reason_text = "the card was gone after the link wait saw its link";
    } else if (p.active) {
      p.reason = "active";
      p.reason_text = p.link_up ? "active at " + LinkSpeedText(p.speed) + " x" + std::to_string(p.width) : "active, link down";
    } else if (p.cls == "kept") {
      p.reason = "kept";
      p.reason_text = "kept by policy (KeepPegPortsEnabled)";
    } else if (no_lanes) {
      p.reason = "no-lanes";
      p.reason_text = "no lanes under PegLaneConfig " + std::to_string(o.lane_config) + " (" + config + ")";
    } else if (hidden_before) {
      p.reason = "hidden";
      p.reason_text = "hidden: its device enable in host bridge 0x54 was clear before the boot";
    } else if (!p.present) {
      p.reason = "no-card";
      p.reason_text = "no card: Slot Status Presence Detect State is clear";
    } else if (p.visited) {
      p.reason = "no-link";
      p.reason_text = o.wait_ran ? "card present but no link after " + std::to_string(o.passes) + " passes of register 0x11A"
                                 : "card present but register 0x11A showed no link";
    } else {
      p.reason = "not-visited";
      p.reason_text = "the port walk did not reach it";
    }
  }
  return o;
}

namespace {

const char* LaneConfigName(unsigned c) {
  switch (c) {
    case 0: return "x8 x4 x4";
    case 1: return "no split rule";
    case 2: return "x8 x8";
  }
  return "x16";
}

std::string Text(const BootOutcome& outcome) {
  if (!outcome.peg) return "";
  const PegOutcome& o = *outcome.peg;
  std::string s = "  PegLaneConfig " + std::to_string(o.lane_config) + " (" + LaneConfigName(o.lane_config) + ")\n";
  char line[200];
  std::snprintf(line, sizeof line, "  %-8s %-7s %-11s %-8s %-23s %-8s %-6s %-5s %s\n", "port", "present", "walk",
                "class", "link", "disabled", "hidden", "code", "finished");
  s += line;
  for (const auto& p : o.ports) {
    if (!p.exists) {
      std::snprintf(line, sizeof line, "  %-8s (no such function)\n", p.name.c_str());
      s += line;
      continue;
    }
    std::string link = p.link_up ? LinkSpeedText(p.speed) + " x" + std::to_string(p.width) : "down";
    if (p.training) link += " training";
    std::string code = p.width_code ? Hex(p.width_code) : "-";
    std::snprintf(line, sizeof line, "  %-8s %-7s %-11s %-8s %-23s %-8s %-6s %-5s %s\n", p.name.c_str(),
                  p.present ? "yes" : "no", p.visited ? "visited" : "not visited", p.active || p.visited ? p.cls.c_str() : "-",
                  link.c_str(), p.link_disabled ? "yes" : "no", p.hidden ? "yes" : "no", code.c_str(),
                  p.finished ? "yes" : "no");
    s += line;
  }
  if (!o.walked) s += "  (the port walk did not run)\n";
  s += "  why:\n";
  for (const auto& p : o.ports) {
    s += "    " + p.name + ": " + p.reason_text + "\n";
    if (!p.speed_limit.empty()) s += "      speed limit: " + p.speed_limit + " - " + p.speed_limit_text + "\n";
    if (!p.width_limit.empty()) s += "      width limit: " + p.width_limit + " - " + p.width_limit_text + "\n";
  }
  s += "  PortDisableMask: " + std::to_string(o.disable_mask) + "\n";
  s += "  tuning values: ";
  if (o.tuning) {
    s += "mch+0x740c = " + Hex(*o.tuning);
    if (o.tuning2) s += ", mch+0x7410 = " + std::to_string(*o.tuning2);
    if (o.port_320_writes) s += ", 0x30073007 to register 0x320 of " + std::to_string(o.port_320_writes) + " ports";
    s += "\n";
  } else {
    s += "(none written)\n";
  }
  if (o.wait_ran) {
    s += "  link wait: " + std::to_string(o.passes) + " passes, " + std::to_string(o.stalls) + " stalls (" +
         std::to_string(o.stall_us) + " us)\n";
  } else {
    s += "  link wait: did not run\n";
  }
  for (const auto& e : o.errors) s += "  ERROR: " + e + "\n";
  return s;
}

void Json(const BootOutcome& outcome, nlohmann::json& j) {
  if (!outcome.peg) {
    j["peg"] = nullptr;
    return;
  }
  const PegOutcome& o = *outcome.peg;
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& p : o.ports) {
    auto opt = [&](unsigned v, bool has) { return has ? nlohmann::json(v) : nlohmann::json(nullptr); };
    ports.push_back({{"port", p.name},
                     {"exists", p.exists},
                     {"present", p.present},
                     {"visited", p.visited},
                     {"class", p.cls},
                     {"reason", p.reason},
                     {"reason_text", p.reason_text},
                     {"link_disabled", p.link_disabled},
                     {"hidden", p.hidden},
                     {"speed", opt(p.speed, p.link_up)},
                     {"width", opt(p.width, p.link_up)},
                     {"width_code", opt(p.width_code, p.width_code != 0)},
                     {"finished", p.finished},
                     {"link_training", p.training},
                     {"retrains", p.retrains}});
    auto word = [](const std::string& w) { return w.empty() ? nlohmann::json(nullptr) : nlohmann::json(w); };
    nlohmann::json& port = ports.back();
    port["speed_limit"] = word(p.speed_limit);
    port["speed_limit_text"] = word(p.speed_limit_text);
    port["width_limit"] = word(p.width_limit);
    port["width_limit_text"] = word(p.width_limit_text);
    port["lanes_lost"] = p.lanes_lost;
  }
  nlohmann::json tuning = {{"mch_0x740c", o.tuning ? nlohmann::json(*o.tuning) : nlohmann::json(nullptr)},
                           {"mch_0x7410", o.tuning2 ? nlohmann::json(*o.tuning2) : nlohmann::json(nullptr)},
                           {"port_0x320_writes", o.port_320_writes}};
  nlohmann::json wait = o.wait_ran ? nlohmann::json({{"passes", o.passes}, {"stalls", o.stalls}, {"stall_us", o.stall_us}})
                                   : nlohmann::json(nullptr);
  j["peg"] = {{"lane_config", o.lane_config},
              {"ports", ports},
              {"port_disable_mask", o.disable_mask},
              {"tuning", tuning},
              {"link_wait", wait}};
  if (!o.errors.empty()) j["peg"]["errors"] = o.errors;
}

}  // namespace

std::vector<ReportSection> PegReportSections() { return {{"PEG ports", Text, Json}}; }

}  // namespace sim
