// The [peg] section: PegLaneConfig, and per PEG port the slot, the card
// behind it and how its link behaves.
#include <cstdio>

#include "sim/board/device_tree.h"
#include "sim/board/sections.h"
#include "sim/hw/dmi_link.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_port.h"

namespace sim {

namespace {

constexpr int64_t kMaxReads = 10000000;
constexpr size_t kMaxLaneStatusWords = 256;

// The card's class, BARs, functions and the devices below it. Without
// `class` the card is a VGA controller, with `below` a switch.
[[nodiscard]] std::optional<std::string> CardOf(const toml::table& t, DeviceSpec* card) {
  toml::table keys;
  for (const auto& [k, n] : t) {
    if (kDeviceKeys.count(std::string(k.str()))) keys.insert(k, n);
  }
  if (!keys.contains("class") && !keys.contains("below")) keys.insert("class", 0x030000);
  return ParseDevice(keys, {}, card, 0);
}

[[nodiscard]] std::optional<std::string> CheckPort(const PegPortName& port, const toml::table& t) {
  for (const auto& [k, n] : t) {
    std::string key(k.str());
    std::optional<std::string> p;
    if (key == "present" || key == "card_vanishes") {
      if (!n.is_boolean()) p = "expected true or false, found " + DescribeNode(n);
    } else if (key == "endpoint_id") {
      p = CheckInteger(n, 0, 0xFFFFFFFF);
      if (!p && (n.as_integer()->get() & 0xFFFF) == 0xFFFF) p = "a Vendor ID of 0xffff is no card; leave the key out";
    } else if (key == "endpoint_speed" || key == "max_link_speed") {
      p = CheckInteger(n, 1, 3);
    } else if (key == "endpoint_width") {
      p = CheckInteger(n, 1, 16);
    } else if (key == "status_width") {
      p = CheckInteger(n, 0, 63);
    } else if (key == "link_up_reads" || key == "training_reads") {
      p = CheckInteger(n, kNeverClears, kMaxReads);
    } else if (key == "lane_status") {
      if (!port.lane_status) {
        p = "the lane status word belongs to function 0 of the device (peg.\"00:01.0\" or peg.\"00:06.0\")";
      } else if (!n.is_array() || n.as_array()->empty() || n.as_array()->size() > kMaxLaneStatusWords) {
        p = "expected an array of 1.." + std::to_string(kMaxLaneStatusWords) + " 16-bit words, found " +
            DescribeNode(n);
      } else {
        for (size_t i = 0; i < n.as_array()->size() && !p; ++i) {
          if (auto e = CheckInteger((*n.as_array())[i], 0, 0xFFFF)) p = "element " + std::to_string(i) + ": " + *e;
        }
      }
    } else if (key == "margin") {
      p = port.device == 1 ? CheckPegMargin(n) : "only the B0:D1 ports are margin-tested";
    } else if (kDeviceKeys.count(key) && key != "device") {
      continue;  // the card's device tree, checked below
    } else {
      p = "unknown key";
    }
    if (p) return key + ": " + *p;
  }
  if (!t.get("endpoint_id")) {
    for (const char* key : {"endpoint_speed", "endpoint_width", "class", "bars", "functions", "below"}) {
      if (t.get(key)) return std::string(key) + ": describes a card, but endpoint_id gives none";
    }
  }
  DeviceSpec card;
  return CardOf(t, &card);
}

// Keys left out keep the model's defaults.
PegPortSetup SetupOf(const toml::table* t) {
  PegPortSetup s;
  if (t == nullptr) return s;
  auto integer = [t](const char* key, int64_t fallback) {
    const toml::node* n = t->get(key);
    return n ? n->as_integer()->get() : fallback;
  };
  if (const toml::node* id = t->get("endpoint_id")) s.endpoint_id = (uint32_t)id->as_integer()->get();
  const toml::node* present = t->get("present");
  s.present = present ? present->as_boolean()->get() : s.endpoint_id.has_value();
  s.endpoint_speed = (uint8_t)integer("endpoint_speed", s.endpoint_speed);
  s.endpoint_width = (uint8_t)integer("endpoint_width", s.endpoint_width);
  s.link_up_reads = integer("link_up_reads", s.link_up_reads);
  s.training_reads = integer("training_reads", s.training_reads);
  s.max_link_speed = (uint8_t)integer("max_link_speed", s.max_link_speed);
  if (const toml::node* gone = t->get("card_vanishes")) s.card_vanishes = gone->as_boolean()->get();
  if (const toml::node* width = t->get("status_width")) s.status_width = (uint8_t)width->as_integer()->get();
  if (const toml::node* words = t->get("lane_status")) {
    s.lane_status.clear();
    for (const auto& w : *words->as_array()) s.lane_status.push_back((uint16_t)w.as_integer()->get());
  }
  return s;
}

// The [registers] key that also sets D1:F0's register 0x504, if any.
[[nodiscard]] std::optional<std::string> RegistersSetLaneConfig(const Board& b) {
  const toml::table* regs = b.doc()["registers"].as_table();
  if (regs == nullptr) return std::nullopt;
  for (const auto& [k, n] : *regs) {
    std::string problem;
    auto loc = ParseLocation(std::string(k.str()), &problem);
    if (loc && loc->space == Location::Space::Config && loc->bus == 0 && loc->device == 1 && loc->function == 0 &&
        loc->offset == kPegLaneConfig.offset) {
      return std::string(k.str());
    }
  }
  return std::nullopt;
}

SectionRule PegSection() {
  return {"peg",
          {},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            if (key == "lane_config") return CheckInteger(n, 0, 3);
            for (const auto& port : kPegPorts) {
              if (key != port.name) continue;
              if (!n.is_table()) return "expected a table of the port's keys, found " + DescribeNode(n);
              return CheckPort(port, *n.as_table());
            }
            return "unknown key (PEG ports are \"00:01.0\", \"00:01.1\", \"00:01.2\", \"00:06.0\"; or lane_config)";
          },
          [](const Board& b, Platform& p) {
            const toml::table* peg = b.doc()["peg"].as_table();
            for (const auto& port : kPegPorts) {
              const toml::table* t = peg ? (*peg)[port.name].as_table() : nullptr;
              if (p.machine.Function(0, port.device, port.function) == nullptr) continue;
              p.peg_ports.push_back(PegPort::Attach(p.machine, port.device, port.function, SetupOf(t)));
              DeviceSpec card;
              if (t != nullptr && !CardOf(*t, &card)) {
                BuildCard(p.machine.pci(), *p.machine.pci().Root(port.device, port.function), card);
              }
            }
            AttachPegMargin(b, p);
            const toml::node* laneConfig = peg ? peg->get("lane_config") : nullptr;
            if (laneConfig == nullptr) return;
            RegisterFile* f0 = p.machine.Function(0, 1, 0);
            f0->Poke(kPegLaneConfig,
                     (f0->Peek(kPegLaneConfig) & ~0x30000u) | (uint32_t)laneConfig->as_integer()->get() << 16);
          },
          nullptr,
          [](const Board& b, PlatformSketch& sketch) {
            const toml::table* peg = b.doc()["peg"].as_table();
            if (peg == nullptr) return;
            for (const auto& port : kPegPorts) {
              if ((*peg)[port.name].as_table() != nullptr && !sketch.Has(port.device, port.function)) {
                throw BoardError(b.file() + ": peg.\"" + port.name +
                                 "\": the port's function is not present (list it in pci.functions)");
              }
            }
            if (peg->get("lane_config") == nullptr) return;
            if (auto reg = RegistersSetLaneConfig(b)) {
              // Whichever of the two a --set brought is named.
              std::string note = b.SetNote("peg", "lane_config");
              if (note.empty()) note = b.SetNote("registers", *reg);
              throw BoardError(b.file() + ": peg.lane_config: PegLaneConfig is also set by registers.\"" + *reg +
                               "\"; give it once" + note);
            }
            if (!sketch.Has(1, 0)) {
              throw BoardError(b.file() + ": peg.lane_config: B0:D1:F0 is not present (list it in pci.functions)");
            }
          }};
}

}  // namespace

std::vector<SectionRule> PegSections() { return {PegSection()}; }

}  // namespace sim
