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

// Limits link_up_reads and training_reads. Their lower bound is kNeverClears, so that special
// value is accepted besides ordinary counts.
constexpr int64_t kMaxReads = 10000000;
constexpr size_t kMaxLaneStatusWords = 256;

// The card's class, BARs, functions and the devices below it. Without
// `class` the card is a VGA controller, with `below` a switch.
[[nodiscard]] std::optional<std::string> CardOf(const toml::table& t, DeviceSpec* card) {
  // Copies only the device keys into a new table, so ParseDevice never meets port keys such as
  // training_reads. The document itself is not changed when the default class is added.
  toml::table keys;
  for (const auto& [k, n] : t) {
    if (kDeviceKeys.count(std::string(k.str()))) keys.insert(k, n);
  }
  // The VGA class is filled in only when both keys are missing. With `below` alone the choice is
  // left to ParseDevice.
  if (!keys.contains("class") && !keys.contains("below")) keys.insert("class", 0x030000);
  return ParseDevice(keys, {}, card, 0);
}

// One key of a port's table: how it is checked and what it sets of the
// port's model. Without `check` the card's device tree checks it (CardOf);
// without `set` another part reads it (the margin model, the card's tree).
struct PortKey {
  const char* name;
  // A plain function pointer, so a check cannot capture anything. The port is passed in for keys
  // that only some ports allow.
  std::optional<std::string> (*check)(const PegPortName& port, const toml::node& n);
  // Runs only on a node that its check has accepted, which is why the setters below read the value
  // without testing its type.
  void (*set)(const toml::node& n, PegPortSetup& s);
  bool card = false;  // describes the card, which endpoint_id gives
};

std::optional<std::string> Boolean(const PegPortName&, const toml::node& n) {
  if (!n.is_boolean()) return "expected true or false, found " + DescribeNode(n);
  return std::nullopt;
}

// The limits are template arguments because the check pointer has no room for them; each pair of
// limits becomes a function of its own.
template <int64_t Min, int64_t Max>
std::optional<std::string> InRange(const PegPortName&, const toml::node& n) {
  return CheckInteger(n, Min, Max);
}

// The node must already be known to be an integer.
int64_t Int(const toml::node& n) { return n.as_integer()->get(); }

// CheckPort and SetupOf both walk this table, so a new port key needs just one row here. A name
// without a row is refused as unknown.
const PortKey kPortKeys[] = {
    {"present", Boolean, [](const toml::node& n, PegPortSetup& s) { s.present = n.as_boolean()->get(); }},
    {"card_vanishes", Boolean, [](const toml::node& n, PegPortSetup& s) { s.card_vanishes = n.as_boolean()->get(); }},
    {"endpoint_id",
     [](const PegPortName&, const toml::node& n) {
       auto p = CheckInteger(n, 0, 0xFFFFFFFF);
       // The range check has to succeed first, since Int needs an integer node. The Vendor ID is
       // the low half: 0x1234FFFF is refused, while 0xFFFF1234 is accepted.
       if (!p && (Int(n) & 0xFFFF) == 0xFFFF) p = "a Vendor ID of 0xffff is no card; leave the key out";
       return p;
     },
     [](const toml::node& n, PegPortSetup& s) { s.endpoint_id = (uint32_t)Int(n); }},
    {"endpoint_speed", InRange<1, 3>, [](const toml::node& n, PegPortSetup& s) { s.endpoint_speed = (uint8_t)Int(n); },
     true},
    {"endpoint_width", InRange<1, 16>, [](const toml::node& n, PegPortSetup& s) { s.endpoint_width = (uint8_t)Int(n); },
     true},
    {"max_link_speed", InRange<1, 3>, [](const toml::node& n, PegPortSetup& s) { s.max_link_speed = (uint8_t)Int(n); }},
    {"status_width", InRange<0, 63>, [](const toml::node& n, PegPortSetup& s) { s.status_width = (uint8_t)Int(n); }},
    {"link_up_reads", InRange<kNeverClears, kMaxReads>,
     [](const toml::node& n, PegPortSetup& s) { s.link_up_reads = Int(n); }},
    {"training_reads", InRange<kNeverClears, kMaxReads>,
     [](const toml::node& n, PegPortSetup& s) { s.training_reads = Int(n); }},
    {"lane_status",
     [](const PegPortName& port, const toml::node& n) -> std::optional<std::string> {
       // Tested before the value, so a port without this register gets the message about the
       // place, whatever was written there.
       if (!port.lane_status) {
         return "the lane status word belongs to function 0 of the device (peg.\"00:01.0\" or peg.\"00:06.0\")";
       }
       if (!n.is_array() || n.as_array()->empty() || n.as_array()->size() > kMaxLaneStatusWords) {
         return "expected an array of 1.." + std::to_string(kMaxLaneStatusWords) + " 16-bit words, found " +
                DescribeNode(n);
       }
       for (size_t i = 0; i < n.as_array()->size(); ++i) {
         if (auto e = CheckInteger((*n.as_array())[i], 0, 0xFFFF)) return "element " + std::to_string(i) + ": " + *e;
       }
       return std::nullopt;
     },
     [](const toml::node& n, PegPortSetup& s) {
       // Replaces the model's default words instead of adding to them.
       s.lane_status.clear();
       for (const auto& w : *n.as_array()) s.lane_status.push_back((uint16_t)Int(w));
     }},
    {"margin",
     [](const PegPortName& port, const toml::node& n) -> std::optional<std::string> {
       // AttachPegMargin connects only device 1 to the model, so the key would have no effect on
       // another port.
       if (port.device != 1) return "only the B0:D1 ports are margin-tested";
       return CheckPegMargin(n);
     },
     nullptr},
    // The card's device tree (kDeviceKeys but `device`: the card is device 0).
    {"class", nullptr, nullptr, true},
    {"bars", nullptr, nullptr, true},
    {"functions", nullptr, nullptr, true},
    {"below", nullptr, nullptr, true},
};

// Returns null for a name without a row, which CheckPort reports as an unknown key.
const PortKey* FindPortKey(const std::string& name) {
  for (const auto& k : kPortKeys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// Three stages, ending at the first problem: each key by itself, then card keys without a card,
// then the card's device tree as a whole.
[[nodiscard]] std::optional<std::string> CheckPort(const PegPortName& port, const toml::table& t) {
  for (const auto& [k, n] : t) {
    std::string key(k.str());
    const PortKey* rule = FindPortKey(key);
    std::optional<std::string> p;
    if (rule == nullptr) {
      p = "unknown key";
    } else if (rule->check != nullptr) {
      p = rule->check(port, n);
    }
    if (p) return key + ": " + *p;
  }
  if (!t.get("endpoint_id")) {
    for (const auto& rule : kPortKeys) {
      // For example, endpoint_width = 8 without endpoint_id ends here. It waits for the loop above
      // so that a misspelt or badly typed key is reported first.
      if (rule.card && t.get(rule.name)) return std::string(rule.name) + ": describes a card, but endpoint_id gives none";
    }
  }
  DeviceSpec card;
  // Parsed only for its errors, and the card is thrown away; the platform step parses it again
  // when it builds the devices. This is also where class, bars, functions and below are checked,
  // as their rows have no check.
  return CardOf(t, &card);
}

// Keys left out keep the model's defaults; a slot reports a card when one is
// given, unless `present` says otherwise.
PegPortSetup SetupOf(const toml::table* t) {
  PegPortSetup s;
  if (t == nullptr) return s;
  for (const auto& rule : kPortKeys) {
    const toml::node* n = t->get(rule.name);
    // Rows without a setter are skipped: the margin model and CardOf read those keys themselves.
    if (n != nullptr && rule.set != nullptr) rule.set(*n, s);
  }
  // Has to follow the loop, because it depends on whether endpoint_id was set there. An explicit
  // present = false with an endpoint_id stays false, which gives a card the slot does not report.
  if (!t->get("present")) s.present = s.endpoint_id.has_value();
  return s;
}

// The [registers] key that also sets D1:F0's register 0x504, if any.
[[nodiscard]] std::optional<std::string> RegistersSetLaneConfig(const Board& b) {
  const toml::table* regs = b.doc()["registers"].as_table();
  if (regs == nullptr) return std::nullopt;
  for (const auto& [k, n] : *regs) {
    std::string problem;
    // Compares the parsed location and not the text, so another spelling of the same register is
    // found too. Keys that do not parse are passed over here.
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
            // Two bits wide, matching the field at bits 17:16 that the platform step writes.
            if (key == "lane_config") return CheckInteger(n, 0, 3);
            for (const auto& port : kPegPorts) {
              if (key != port.name) continue;
              if (!n.is_table()) return "expected a table of the port's keys, found " + DescribeNode(n);
              return CheckPort(port, *n.as_table());
            }
            // The list of names is built from kPegPorts, so the message follows that table.
            std::string ports;
            for (const auto& port : kPegPorts) ports += (ports.empty() ? "\"" : ", \"") + std::string(port.name) + "\"";
            return "unknown key (PEG ports are " + ports + "; or lane_config)";
          },
          [](const Board& b, Platform& p) {
            const toml::table* peg = b.doc()["peg"].as_table();
            for (const auto& port : kPegPorts) {
              const toml::table* t = peg ? (*peg)[port.name].as_table() : nullptr;
              // Absent functions are skipped. A present one gets a port model even when the board
              // has no table for it, with the defaults from SetupOf(nullptr).
              if (p.machine.Function(0, port.device, port.function) == nullptr) continue;
              p.peg_ports.push_back(PegPort::Attach(p.machine, port.device, port.function, SetupOf(t)));
              DeviceSpec card;
              // CardOf returns a problem or nothing, so the negation means that the card was
              // parsed.
              if (t != nullptr && !CardOf(*t, &card)) {
                BuildCard(p.machine.pci(), *p.machine.pci().Root(port.device, port.function), card);
              }
            }
            // Comes after the loop because it connects the ports collected there, and before the
            // early return below because it does not depend on lane_config.
            AttachPegMargin(b, p);
            const toml::node* laneConfig = peg ? peg->get("lane_config") : nullptr;
            if (laneConfig == nullptr) return;
            RegisterFile* f0 = p.machine.Function(0, 1, 0);
            // Clears bits 17:16 and puts the value there, leaving the other bits alone:
            // lane_config = 2 ORs in 0x20000. f0 is not tested, as the sketch check below refuses
            // lane_config on a board without B0:D1:F0.
            f0->Poke(kPegLaneConfig,
                     (f0->Peek(kPegLaneConfig) & ~0x30000u) | (uint32_t)laneConfig->as_integer()->get() << 16);
          },
          nullptr,
          [](const Board& b, PlatformSketch& sketch) {
            const toml::table* peg = b.doc()["peg"].as_table();
            if (peg == nullptr) return;
            for (const auto& port : kPegPorts) {
              // Only a port that has a table is an error when its function is missing; the
              // platform step simply skips the others.
              if ((*peg)[port.name].as_table() != nullptr && !sketch.Has(port.device, port.function)) {
                throw BoardError(b.file() + ": peg.\"" + port.name +
                                 "\": the port's function is not present (list it in pci.functions)");
              }
            }
            if (peg->get("lane_config") == nullptr) return;
            // Both keys write the same register, so one would overwrite the other depending on the
            // order of the sections. The board is refused instead.
            if (auto reg = RegistersSetLaneConfig(b)) {
              // Whichever of the two a --set brought is named.
              std::string note = b.SetNote("peg", "lane_config");
              if (note.empty()) note = b.SetNote("registers", *reg);
              throw BoardError(b.file() + ": peg.lane_config: PegLaneConfig is also set by registers.\"" + *reg +
                               "\"; give it once" + note);
            }
            // The platform step pokes this function's registers without testing the pointer, so
            // its presence has to be settled here.
            if (!sketch.Has(1, 0)) {
              throw BoardError(b.file() + ": peg.lane_config: B0:D1:F0 is not present (list it in pci.functions)");
            }
          }};
}

}  // namespace

std::vector<SectionRule> PegSections() { return {PegSection()}; }

}  // namespace sim
