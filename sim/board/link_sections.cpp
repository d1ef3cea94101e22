// Board sections of the link hardware: the DMI link's behaviour, the hub and
// its PPIs, the platform's TC/VC description and lane-parameter values.
#include <tuple>

#include "sim/board/sections.h"
#include "sim/files/hex.h"
#include "sim/hw/dmi_link.h"
#include "sim/hw/lane_param_access.h"
#include "sim/pei/hub_ppis.h"

namespace sim {

namespace {

using Type = KeyRule::Type;

// Upper bound for the read counts in [dmi]. The lower bound of those rows is kNeverClears itself,
// so the value for a bit that stays set passes the same range check as a real count.
constexpr int64_t kMaxPollReads = 10000000;

// Array of a validated key, or the default.
template <size_t N, typename T>
std::array<T, N> IntArray(const Board& b, const char* section, const char* key, std::array<T, N> fallback) {
  // Looks the key up in the raw document, so a missing section and a missing key both end in the
  // fallback.
  const toml::table* t = b.doc()[section].as_table();
  const toml::node* n = t ? t->get(key) : nullptr;
  if (n == nullptr) return fallback;
  std::array<T, N> out{};
  // Neither the node's type nor its length is tested here. The section rows must already have
  // refused anything but integers, and the count in the key's row must equal N. The row's range
  // also has to fit T, since the cast drops higher bits.
  for (size_t i = 0; i < N; ++i) out[i] = (T)(*n->as_array())[i].as_integer()->get();
  return out;
}

// A rule is filled in by position: the section name, its fixed key rows, a check for free-form
// keys (null here), and the step that sets up the platform. LaneParamsSection adds two more: a
// test of a key's name, and a check against the sketch of the platform.
SectionRule DmiSection() {
  return {"dmi",
          {{"link_training_reads", Type::Integer, kNeverClears, kMaxPollReads},
           {"vc_negotiation_reads", Type::IntegerArray, kNeverClears, kMaxPollReads, 4},
           {"max_link_speed", Type::Integer, 0, 15}},
          nullptr,
          [](const Board& b, Platform& p) {
            // Both arguments fall back to the model's defaults, so the link is attached with its
            // usual behaviour on a board without a [dmi] section.
            p.dmi_link = AttachDmiLink(p.machine, b.Int("dmi", "link_training_reads", kDefaultDmiTrainingReads),
                                       IntArray<4, int64_t>(b, "dmi", "vc_negotiation_reads", kDefaultVcNegotiationReads));
            // Link Capabilities at reset: 2.5 GT/s unless the board says so;
            // Link Status: trained at 2.5 GT/s, x4.
            RegisterFile& dmi = p.machine.dmi();
            // Replaces only the speed field in bits 3:0 and keeps the rest of the reset value, so
            // a register ending in 0x41 ends in 0x43 for max_link_speed = 3. The row's range 0..15
            // keeps the number inside those four bits.
            dmi.Poke(kDmiLinkCapabilities, (dmi.Peek(kDmiLinkCapabilities) & ~0xFu) |
                                               (uint32_t)b.Int("dmi", "max_link_speed", 1));
            // Speed 1 in bits 3:0 and width 4 in bits 9:4 give 0x0041. This is written whatever
            // max_link_speed says: the key changes what the link claims to support, not the speed
            // it reports.
            dmi.Poke(kDmiLinkStatus, 0x0041);
          }};
}

SectionRule HubSection() {
  return {"hub",
          {{"window_base", Type::Integer, 0x1000, 0xFFFFC000},
           {"dmi_speed", Type::Integer, 0, 15}},
          nullptr,
          [](const Board& b, Platform& p) {
            // Keys left out keep the platform PPIs' defaults.
            HubPpiConfig c;
            // The row's upper limit of 0xFFFFC000 leaves room for the 16 KiB window, whose last
            // byte is then 0xFFFFFFFF, so the 32-bit cast loses nothing. Alignment and overlap are
            // tested in CheckWindows.
            uint32_t base = (uint32_t)b.Int("hub", "window_base", c.hub_window_base);
            // The machine decodes the window at the same base that the PPI config receives below.
            // Changing one without the other would send users of the PPI to an address where the
            // hub does not answer.
            p.machine.set_hub_base(base);
            p.machine.hub().Poke(kHubDmiSpeed, (uint8_t)b.Int("hub", "dmi_speed", 2));

            // Which of the platform's PPIs exist is said in [boot].
            c.hub_window_ppi = b.Bool("boot", "hub_window_ppi", c.hub_window_ppi);
            c.hub_dmi_ppi = b.Bool("boot", "hub_dmi_ppi", c.hub_dmi_ppi);
            c.dmi_tc_vc_ppi = b.Bool("boot", "dmi_tc_vc_ppi", c.dmi_tc_vc_ppi);
            c.hub_window_base = base;
            // These three arrays come from [dmi_tc_vc], whose own rule only checks them. N in each
            // call has to match the count in that rule's row.
            c.tc_vc_map = IntArray<8, uint32_t>(b, "dmi_tc_vc", "TcVcMap", c.tc_vc_map);
            c.vc_enable = IntArray<4, uint8_t>(b, "dmi_tc_vc", "VcEnable", c.vc_enable);
            c.vc_id = IntArray<4, uint8_t>(b, "dmi_tc_vc", "VcId", c.vc_id);
            // The config is captured by value because the local is gone by the time the callback
            // runs. p.pei is dereferenced only inside the callback, so it need not exist while the
            // sections are being applied.
            p.after_pei.push_back([c](Platform& p) { InstallHubPpis(*p.pei, c); });
          }};
}

// Read by the [hub] section, which installs the PPI.
SectionRule DmiTcVcSection() {
  // The rows still do work although the last step is empty: they fix the lengths at 8, 4 and 4 and
  // limit VcEnable and VcId to 0xFF, which the casts to uint8_t in IntArray rely on.
  return {"dmi_tc_vc",
          {{"TcVcMap", Type::IntegerArray, 0, 0xFFFFFFFF, 8},
           {"VcEnable", Type::IntegerArray, 0, 0xFF, 4},
           {"VcId", Type::IntegerArray, 0, 0xFF, 4}},
          nullptr,
          [](const Board&, Platform&) {}};
}

// "IFACE:LANE:INDEX" -> interface, lane, index; IFACE dmi (lanes 0..3),
// dev1 (0..15), dev6 (0..3); INDEX 0..63.
struct LaneKey {
  // The order matters: LaneParamsSection uses the numeric value (Dmi 0, Dev1 1, Dev6 2) as the
  // index into its array of access registers. A new interface needs an entry at the same place in
  // the arrays there.
  enum class Iface { Dmi, Dev1, Dev6 } iface;
  // The lane is counted across the whole interface; it is split into a bundle and a lane within
  // the bundle only when the value is applied.
  unsigned lane, index;
};

// A lane or parameter number: decimal without sign or leading zeros, so
// one parameter has one spelling ("05", "+5" and "049" are refused).
bool ParseLaneNumber(const std::string& t, unsigned* out) {
  // Four characters at most keep the value at 9999 or below, so the sum cannot overflow. A lone
  // "0" passes, while "00" and "05" do not.
  if (t.empty() || t.size() > 4 || (t[0] == '0' && t.size() > 1)) return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (unsigned)(c - '0');
  }
  *out = v;
  // *out is written only on success, so a caller's value survives a refused text.
  return true;
}

// Turns "dev1:9:20" into Dev1, lane 9, index 20. On failure it returns nothing and puts the reason
// in *problem; on success *problem is left alone.
std::optional<LaneKey> ParseLaneKey(const std::string& key, std::string* problem) {
  // With no colon at all, b takes npos from a, so the single test of b below catches both a
  // missing first and a missing second colon. A third colon is refused as well.
  size_t a = key.find(':'), b = a == std::string::npos ? a : key.find(':', a + 1);
  unsigned lane = 0, index = 0;
  if (b == std::string::npos || key.find(':', b + 1) != std::string::npos) {
    *problem = "expected \"IFACE:LANE:INDEX\" with IFACE dmi, dev1 or dev6";
    return std::nullopt;
  }
  std::string name = key.substr(0, a);
  // Each tuple carries a pointer to the local it fills, so the copied binding still writes lane
  // and index. The lane is parsed first and is the one reported when both are bad.
  for (auto [text, out, what] : {std::tuple{key.substr(a + 1, b - a - 1), &lane, "lane"},
                                  std::tuple{key.substr(b + 1), &index, "parameter index"}}) {
    if (!ParseLaneNumber(text, out)) {
      *problem = std::string(what) + " \"" + text + "\" is not a decimal number without sign or leading zeros";
      return std::nullopt;
    }
  }
  LaneKey k{};
  unsigned lanes;
  if (name == "dmi") {
    k.iface = LaneKey::Iface::Dmi, lanes = 4;
  } else if (name == "dev1") {
    k.iface = LaneKey::Iface::Dev1, lanes = 16;
  } else if (name == "dev6") {
    k.iface = LaneKey::Iface::Dev6, lanes = 4;
  } else {
    *problem = "interface \"" + name + "\" is not dmi, dev1 or dev6";
    return std::nullopt;
  }
  // lanes is set by now on every path that gets here, as an unknown interface has returned. For
  // dmi, lane 3 passes and lane 4 is refused.
  if (lane >= lanes) {
    *problem = "lane " + std::to_string(lane) + " is out of range 0.." + std::to_string(lanes - 1);
    return std::nullopt;
  }
  if (index >= kLaneParamCount) {
    *problem = "parameter index " + std::to_string(index) + " is out of range 0..63";
    return std::nullopt;
  }
  k.lane = lane;
  k.index = index;
  return k;
}

// The largest 14-bit value, 16383. It fits the uint16_t that LaneValues and the setters cast to.
constexpr int64_t kLaneParamMax = 0x3FFF;
constexpr size_t kLaneSequenceMax = 4096;
constexpr int64_t kLaneSequenceReadsMax = 100000000;

// `what` is a prefix for the message, so nested checks build a path such as "cycle: element 3:
// expected a 14-bit value".
[[nodiscard]] std::optional<std::string> CheckLaneValue(const toml::node& n, const std::string& what) {
  if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > kLaneParamMax) {
    return what + "expected a 14-bit value 0..16383, found " + DescribeNode(n);
  }
  return std::nullopt;
}

// The caller must have made sure that n is an array. An empty list is refused because a sequence
// needs at least one value to return.
[[nodiscard]] std::optional<std::string> CheckLaneList(const toml::node& n, const std::string& what) {
  const toml::array& a = *n.as_array();
  if (a.empty() || a.size() > kLaneSequenceMax) {
    return what + "expected 1.." + std::to_string(kLaneSequenceMax) + " values, found " + std::to_string(a.size());
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (auto p = CheckLaneValue(a[i], what + "element " + std::to_string(i) + ": ")) return p;
  }
  return std::nullopt;
}

// One value; a list read in turn, cycling; or {cycle, reads, then}.
[[nodiscard]] std::optional<std::string> CheckLaneParam(const toml::node& n) {
  if (n.is_integer()) return CheckLaneValue(n, "");
  if (n.is_array()) return CheckLaneList(n, "");
  if (!n.is_table()) {
    return "expected a 14-bit value, a list of values or { cycle = [...], reads = N, then = V }, found " +
           DescribeNode(n);
  }
  const toml::table& t = *n.as_table();
  // The loop judges each key on its own; which keys must appear together can only be decided after
  // it.
  for (const auto& [k, v] : t) {
    std::string key(k.str());
    if (key == "cycle") {
      if (!v.is_array()) return "cycle: expected a list of values, found " + DescribeNode(v);
      if (auto p = CheckLaneList(v, "cycle: ")) return p;
    } else if (key == "reads") {
      if (!v.is_integer() || v.as_integer()->get() < 0 || v.as_integer()->get() > kLaneSequenceReadsMax) {
        return "reads: expected 0.." + std::to_string(kLaneSequenceReadsMax) + ", found " + DescribeNode(v);
      }
    } else if (key == "then") {
      if (auto p = CheckLaneValue(v, "then: ")) return p;
    } else {
      return key + ": unknown key (cycle, reads, then)";
    }
  }
  if (!t.get("cycle")) return "cycle: missing";
  // reads and then come as a pair or not at all: a count needs a value to follow it, and a final
  // value needs to know when it starts. { cycle = [1, 2], reads = 5, then = 7 } passes, and
  // dropping either of the last two is an error.
  if (t.get("reads") && !t.get("then")) return "then: missing (the value after the reads)";
  if (t.get("then") && !t.get("reads")) return "reads: missing (how long the cycle lasts)";
  return std::nullopt;
}

// The elements must have passed CheckLaneList, which makes both the integer access and the
// narrowing to 16 bits hold.
std::vector<uint16_t> LaneValues(const toml::array& a) {
  std::vector<uint16_t> out;
  for (const auto& e : a) out.push_back((uint16_t)e.as_integer()->get());
  return out;
}

// The row list is empty because the keys are made of an interface, a lane and an index. The lambda
// below checks each key's spelling first and then its value.
SectionRule LaneParamsSection() {
  return {"lane_params",
          {},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            std::string problem;
            if (!ParseLaneKey(key, &problem)) return problem;
            return CheckLaneParam(n);
          },
          [](const Board& b, Platform& p) {
            // Every interface's access registers behave, set from the board or not.
            RegisterFile* files[3] = {&p.machine.dmi(), p.machine.Function(0, 1, 0), p.machine.Function(0, 6, 0)};
            // One bundle for two lanes, so 4, 16 and 4 lanes give 2, 8 and 2 bundles. These must
            // agree with the lane limits in ParseLaneKey, or the index into access below would run
            // past the end.
            const unsigned bundles[3] = {2, 8, 2};
            std::vector<std::shared_ptr<LaneParamAccess>> access[3];
            for (int i = 0; i < 3; ++i) {
              // An absent port function leaves its vector empty. The sketch check at the end of
              // this rule refuses boards that set lane parameters for such a port, which is what
              // the unguarded indexing below depends on.
              if (files[i]) access[i] = AttachLaneParamAccess(*files[i], bundles[i]);
            }
            p.lane_params_dev1 = access[1];
            p.lane_params_dev6 = access[2];
            const toml::table* t = b.doc()["lane_params"].as_table();
            // Returns only after the registers are attached and handed to the platform, since
            // those steps apply without a [lane_params] section too.
            if (t == nullptr) return;
            for (const auto& [k, n] : *t) {
              std::string problem;
              // Dereferenced without a test because the key has already been accepted by the check
              // above; problem is needed only as an argument.
              LaneKey key = *ParseLaneKey(std::string(k.str()), &problem);
              // For "dev1:9:20" this picks access[1][4], and the low bit of 9 selects lane 1 of
              // that bundle.
              LaneParamAccess& a = *access[(int)key.iface][key.lane / 2];
              unsigned lane = key.lane & 1;
              if (n.is_integer()) {
                a.set_value(lane, key.index, (uint16_t)n.as_integer()->get());
              } else if (n.is_array()) {
                a.set_sequence(lane, key.index, {LaneValues(*n.as_array()), -1, 0});
              } else {
                const toml::table& s = *n.as_table();
                // Starts with the same -1 and 0 that a plain list gets, so a table with only cycle
                // acts exactly like the list. With reads = 5 and then = 7 the two fields become 5
                // and 7.
                LaneParamAccess::Sequence seq{LaneValues(*s.get("cycle")->as_array()), -1, 0};
                if (const toml::node* r = s.get("reads")) seq.reads = r->as_integer()->get();
                if (const toml::node* v = s.get("then")) seq.then = (uint16_t)v->as_integer()->get();
                a.set_sequence(lane, key.index, seq);
              }
            }
          },
          [](const std::string& key) {
            std::string problem;
            return ParseLaneKey(key, &problem).has_value();
          },
          [](const Board& b, PlatformSketch& sketch) {
            const toml::table* t = b.doc()["lane_params"].as_table();
            if (t == nullptr) return;
            for (const auto& [k, n] : *t) {
              std::string problem;
              LaneKey key = *ParseLaneKey(std::string(k.str()), &problem);
              // The DMI registers belong to the machine itself, so only dev1 and dev6 need their
              // function 0 on the board.
              bool present = key.iface == LaneKey::Iface::Dmi ||
                             sketch.Has(key.iface == LaneKey::Iface::Dev1 ? 1 : 6, 0);
              if (!present) {
                throw BoardError(b.file() + ": lane_params." + std::string(k.str()) +
                                 ": the port's function is not present (list it in pci.functions)" +
                                 b.SetNote("lane_params", std::string(k.str())));
              }
            }
          }};
}

}  // namespace

// The hub window decodes 16 KiB at a 16 KiB boundary, apart from the windows
// the policy places. (Like them it takes precedence over the configuration
// window it may sit in.)
[[nodiscard]] std::optional<std::string> CheckWindows(const toml::table& doc) {
  const toml::node* n = doc.at_path("hub.window_base").node();
  // A missing key means the default window, which is not checked here, and a value of the wrong
  // type is left to the [hub] row.
  if (n == nullptr || !n->is_integer()) return std::nullopt;
  // Computed in 64 bits, as end lies one past the window: a base of 0xFFFFC000 gives 0x100000000,
  // which would wrap to 0 in 32 bits.
  uint64_t base = (uint64_t)n->as_integer()->get(), end = base + Machine::kHubWindowSize;
  auto hex = [](uint64_t v) { return sim::Hex(v, 8); };
  // The row for this key admits values from 0x1000 up, so 0x1000 passes there and is refused here.
  // The lowest aligned base is 0x4000.
  if (base % Machine::kHubWindowSize != 0) return "hub.window_base: " + hex(base) + " is not 16 KiB aligned";
  struct Other {
    std::string name;
    uint64_t base, size;
  };
  std::vector<Other> others;
  const std::pair<const char*, uint32_t> placed[] = {{"MchWindowBase", Machine::kMchWindowSize},
                                                     {"DmiWindowBase", Machine::kDmiWindowSize},
                                                     {"AuxWindowBase", Machine::kAuxWindowSize}};
  for (const auto& [field, size] : placed) {
    // The module places each window where the policy says (0 when not given).
    const toml::node* p = doc.at_path(std::string("policy.") + field).node();
    uint64_t at = p != nullptr && p->is_integer() ? (uint64_t)p->as_integer()->get() : 0;
    others.push_back({std::string("the window at policy.") + field, at, size});
  }
  for (const auto& o : others) {
    // Both ranges are half open, so windows that merely touch are accepted: a hub base of 0x8000
    // does not collide with a window whose last byte is 0x7FFF. The first overlap found is the one
    // reported.
    if (base < o.base + o.size && o.base < end) {
      return "hub.window_base: " + hex(base) + ".." + hex(end - 1) + " overlaps " + o.name + " (" + hex(o.base) + ".." +
             hex(o.base + o.size - 1) + ")";
    }
  }
  return std::nullopt;
}

std::vector<SectionRule> LinkSections() {
  // [dmi_tc_vc] is read by [hub]; lane parameters need the PCI functions.
  return {DmiSection(), DmiTcVcSection(), HubSection(), LaneParamsSection()};
}

}  // namespace sim
