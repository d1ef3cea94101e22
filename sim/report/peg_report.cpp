// Report section of the PEG ports: per port what the walk made of it and
// where its link ended, the disable mask, the tuning values and the link
// wait, read from the ports' registers and the boot's trace.
#include <cstdio>

#include "sim/hw/hex.h"
#include "sim/hw/host_bridge.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_port.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"

namespace sim {

namespace {

constexpr uint32_t kDeviceEnableAddress = Machine::kConfigBase + kHostBridgeDeviceEnable;  // B0:D0:F0 0x54
constexpr uint32_t kMchPortMaskTuning = 0x740C;
constexpr uint32_t kMchPortMaskTuning2 = 0x7410;

struct PortOutcome {
  std::string name;
  bool exists = false, present = false, visited = false, active = false, link_disabled = false, hidden = false,
       finished = false, link_up = false, training = false;
  std::string cls = "not visited";
  unsigned speed = 0, width = 0, width_code = 0, retrains = 0;
};

struct PegOutcome {
  bool ran = false;  // InitPegPorts ran
  unsigned lane_config = 0;
  std::vector<PortOutcome> ports;  // D1:F0, D1:F1, D1:F2, D6:F0
  unsigned disable_mask = 0;
  std::optional<uint32_t> tuning, tuning2;
  unsigned port_320_writes = 0;
  bool wait_ran = false;
  unsigned passes = 0, stalls = 0;
  uint64_t stall_us = 0;
  bool walked = false;
};

const BootPhase* Find(const std::vector<BootPhase>& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

uint32_t Port(uint8_t device, uint8_t function, uint32_t reg) {
  return 0xF8000000u + device * 0x8000u + function * 0x1000u + reg;
}

PegOutcome Collect(Boot& boot) {
  PegOutcome o;
  Machine& m = boot.machine();
  const auto& ev = m.trace.events();
  const BootPhase* phase = Find(boot.phases, "InitPegPorts");
  o.ran = phase != nullptr;
  if (RegisterFile* f0 = m.Function(0, 1, 0)) o.lane_config = (f0->Peek(kPegLaneConfig) >> 16) & 3;
  bool keep = false;
  for (const auto& v : boot.policy_after) keep |= v.name == "KeepPegPortsEnabled" && v.values[0] != 0;

  const BootPhase* walk = Find(boot.steps, "PegPortWalk");
  o.walked = walk != nullptr;
  for (const PegPortName& port_name : kPegPorts) {
    uint8_t device = port_name.device, function = port_name.function;
    PortOutcome p;
    p.name = port_name.name;
    RegisterFile* f = m.Function(0, device, function);
    p.exists = f != nullptr;
    if (f != nullptr) {
      p.present = (f->Peek(kPegSlotControl) >> 22) & 1;
      p.link_disabled = (f->Peek(kPegLinkControl) >> 4) & 1;
      p.hidden = !m.Visible(device, function);
    }
    for (const auto& port : boot.platform->peg_ports) {
      if (port->device() != device || port->function() != function) continue;
      p.link_up = port->link_up();
      p.width_code = port->width_code();
      p.retrains = port->retrains();
      p.training = port->training();
      if (p.link_up) {
        uint32_t status = port->config().Peek(kPegLinkControl) >> 16;
        p.speed = status & 0xF;
        p.width = (status >> 4) & 0x3F;
      }
    }
    if (walk != nullptr) {
      for (size_t i = walk->first_event; i < walk->last_event && i < ev.size(); ++i) {
        const TraceEvent& e = ev[i];
        if (e.kind == TraceEvent::Kind::Read && e.width == 2 && e.address == Port(device, function, 0x00)) {
          p.visited = true;
        }
        if (e.kind == TraceEvent::Kind::Write && e.address == Port(device, function, 0x258) && (e.value >> 29 & 1)) {
          p.active = true;
        }
        if (e.kind == TraceEvent::Kind::Write && e.address == Port(device, function, 0x1FC)) p.finished = true;
      }
    }
    p.cls = p.active ? "active" : !p.visited ? "not visited" : keep ? "kept" : "vacant";
    o.ports.push_back(p);
  }

  if (phase != nullptr) {
    std::optional<uint32_t> before, after;
    auto mch = m.MchBase();
    for (size_t i = phase->first_event; i < phase->last_event && i < ev.size(); ++i) {
      const TraceEvent& e = ev[i];
      if (e.address == kDeviceEnableAddress && e.width == 2) {
        if (e.kind == TraceEvent::Kind::Read && !before) before = (uint32_t)e.value;
        if (e.kind == TraceEvent::Kind::Write) after = (uint32_t)e.value;
      }
      if (e.kind == TraceEvent::Kind::Write && mch && e.address == *mch + kMchPortMaskTuning) o.tuning = (uint32_t)e.value;
      if (e.kind == TraceEvent::Kind::Write && mch && e.address == *mch + kMchPortMaskTuning2) o.tuning2 = (uint32_t)e.value;
      if (e.kind == TraceEvent::Kind::Write && (e.address & 0xFFF) == 0x320 && e.address >= 0xF8000000) ++o.port_320_writes;
    }
    if (before && after) {
      uint32_t cleared = *before & ~*after;
      o.disable_mask = ((cleared >> 3) & 1) << 3 | ((cleared >> 2) & 1) << 2 | ((cleared >> 1) & 1) << 1 |
                       ((cleared >> 13) & 1);
    }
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
  }
  return o;
}

std::string SpeedName(unsigned code) {
  const char* name = LinkSpeedName(code);
  return name ? name : "speed " + std::to_string(code);
}

const char* LaneConfigName(unsigned c) {
  switch (c) {
    case 0: return "x8 x4 x4";
    case 1: return "no split rule";
    case 2: return "x8 x8";
  }
  return "x16";
}

std::string Text(Boot& boot) {
  PegOutcome o = Collect(boot);
  if (!o.ran) return "";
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
    std::string link = p.link_up ? SpeedName(p.speed) + " x" + std::to_string(p.width) : "down";
    if (p.training) link += " training";
    std::string code = p.width_code ? Hex(p.width_code) : "-";
    std::snprintf(line, sizeof line, "  %-8s %-7s %-11s %-8s %-23s %-8s %-6s %-5s %s\n", p.name.c_str(),
                  p.present ? "yes" : "no", p.visited ? "visited" : "not visited", p.active || p.visited ? p.cls.c_str() : "-",
                  link.c_str(), p.link_disabled ? "yes" : "no", p.hidden ? "yes" : "no", code.c_str(),
                  p.finished ? "yes" : "no");
    s += line;
  }
  if (!o.walked) s += "  (the port walk did not run)\n";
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
  return s;
}

void Json(Boot& boot, nlohmann::json& j) {
  PegOutcome o = Collect(boot);
  if (!o.ran) {
    j["peg"] = nullptr;
    return;
  }
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& p : o.ports) {
    auto opt = [&](unsigned v, bool has) { return has ? nlohmann::json(v) : nlohmann::json(nullptr); };
    ports.push_back({{"port", p.name},
                     {"exists", p.exists},
                     {"present", p.present},
                     {"visited", p.visited},
                     {"class", p.cls},
                     {"link_disabled", p.link_disabled},
                     {"hidden", p.hidden},
                     {"speed", opt(p.speed, p.link_up)},
                     {"width", opt(p.width, p.link_up)},
                     {"width_code", opt(p.width_code, p.width_code != 0)},
                     {"finished", p.finished},
                     {"link_training", p.training},
                     {"retrains", p.retrains}});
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
}

}  // namespace

std::vector<ReportSection> PegReportSections() { return {{"PEG ports", Text, Json}}; }

}  // namespace sim
