// Parsing, validation and building of board-file device trees.
#include "sim/board/device_tree.h"

#include <cctype>
#include <cstdlib>

#include "sim/board/sections.h"
#include "sim/files/words.h"

namespace sim {

namespace {

// Bounds the mutual recursion of ParseDeviceIn and ParseList, so a deeply nested board file ends
// in a message and not in an exhausted stack.
constexpr unsigned kMaxDepth = 32;          // bridges nested below one another
// Compared with the running total in Context, so functions on nested buses count towards the same
// limit.
constexpr size_t kMaxFunctions = 4096;      // functions in one tree
constexpr uint64_t kMaxMem32 = 1ull << 31;  // 2 GiB
constexpr uint64_t kMaxMem64 = 1ull << 40;
// A memory BAR keeps type flags in its low four bits, so 16 bytes is the smallest size its address
// bits can express.
constexpr uint64_t kMinMem = 16;
// An I/O BAR has two flag bits, hence the minimum of 4; PCI limits one I/O BAR to 256 bytes.
constexpr uint64_t kMinIo = 4, kMaxIo = 256;

// Running state of one parse, passed by reference through the recursion. `depth` rises and falls
// around each `below` list, while `functions` only grows.
struct Context {
  unsigned depth = 0;
  size_t functions = 0;
};

// Clearing the lowest set bit must leave nothing: 0x1000 & 0xFFF is 0, but 0x1800 & 0x17FF is
// 0x1000. Zero would pass that test, so it is excluded first.
bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads a decimal number with an optional K, M, G or T suffix, or a hex number without one. *out
// is written on success only.
[[nodiscard]] std::optional<std::string> ParseSize(const std::string& s, uint64_t* out) {
  if (s.empty()) return "SIZE is empty";
  uint64_t scale = 1;
  std::string digits = s;
  char last = (char)std::toupper((unsigned char)s.back());
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // Hex numbers take no suffix: "0x10K" keeps its K, strtoull stops there and the text is refused.
  if (!hex && (last == 'K' || last == 'M' || last == 'G' || last == 'T')) {
    // Suffixes are binary: "256M" becomes 256 * 2^20 = 0x10000000.
    scale = last == 'K' ? 1ull << 10 : last == 'M' ? 1ull << 20 : last == 'G' ? 1ull << 30 : 1ull << 40;
    digits = s.substr(0, s.size() - 1);
  }
  // Eighteen characters hold "0x" and 16 hex digits, or 18 decimal digits. Both fit in 64 bits, so
  // strtoull cannot overflow and errno need not be checked.
  if (digits.empty() || digits.size() > 18) return "SIZE \"" + s + "\" is not a number like 256M, 16K or 0x1000";
  char* end = nullptr;
  uint64_t v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  // strtoull itself skips leading blanks and takes a sign, and would turn "-1" into a huge value,
  // so these are refused here.
  if (*end != '\0' || digits[0] == '-' || digits[0] == '+' || std::isspace((unsigned char)digits[0])) {
    return "SIZE \"" + s + "\" is not a number like 256M, 16K or 0x1000";
  }
  // Guard the scaling, not the number: 0x80000000 needs no suffix.
  if (v > UINT64_MAX / scale) return "SIZE \"" + s + "\" is too large";
  *out = v * scale;
  return std::nullopt;
}

// Overlays the keys present in `t` on *f. Absent keys leave *f alone, which is how an entry of a
// `functions` list inherits the class and BARs of its device.
[[nodiscard]] std::optional<std::string> ParseFunctionKeys(const toml::table& t, const std::set<std::string>& allowed,
                                             FunctionSpec* f, bool* class_given) {
  // Unknown keys are looked for before any value is read, so a misspelt key is reported ahead of a
  // bad value.
  for (const auto& [k, v] : t) {
    std::string key(k.str());
    if (!allowed.count(key)) return key + ": unknown key";
  }
  if (const toml::node* c = t.get("class")) {
    if (!c->is_integer() || c->as_integer()->get() < 0 || c->as_integer()->get() > 0xFFFFFF) {
      return "class: expected a 24-bit class code (0x030000 VGA, 0x060400 PCI-to-PCI bridge), found " +
             DescribeNode(*c);
    }
    f->class_code = (uint32_t)c->as_integer()->get();
    *class_given = true;
  }
  if (const toml::node* b = t.get("bars")) {
    if (!b->is_array()) return "bars: expected a list of \"KIND:SIZE\" strings, found " + DescribeNode(*b);
    // A `bars` key replaces inherited BARs as a whole; it does not add to them.
    f->bars.clear();
    unsigned registers = 0;
    const toml::array& a = *b->as_array();
    for (size_t i = 0; i < a.size(); ++i) {
      std::string where = "bars[" + std::to_string(i) + "]: ";
      if (!a[i].is_string()) return where + "expected a \"KIND:SIZE\" string, found " + DescribeNode(a[i]);
      BarSpec bar;
      if (auto p = ParseBar(std::string(a[i].as_string()->get()), &bar)) return where + *p;
      registers += bar.registers();
      // The limit is on registers, not on list entries, because a 64-bit BAR takes two: three
      // mem64 entries fill all six registers.
      if (registers > kEndpointBars) return where + "more BAR registers than the six at 0x10..0x24";
      f->bars.push_back(bar);
    }
  }
  return std::nullopt;
}

// Declared ahead because a device's `below` holds a list and a list holds devices.
[[nodiscard]] std::optional<std::string> ParseList(const toml::node& n, std::vector<DeviceSpec>* out, Context& ctx);

// Parses one device table and, through ParseList, everything below it. `index` is the position in
// the list and gives the device number when the table has no `device` key.
[[nodiscard]] std::optional<std::string> ParseDeviceIn(const toml::table& t, const std::set<std::string>& extra, DeviceSpec* d,
                                         size_t index, Context& ctx) {
  std::set<std::string> allowed = {"class", "bars", "functions", "below", "device"};
  allowed.insert(extra.begin(), extra.end());
  FunctionSpec base;
  bool class_given = false;
  if (auto p = ParseFunctionKeys(t, allowed, &base, &class_given)) return p;

  if (const toml::node* dev = t.get("device")) {
    if (!dev->is_integer() || dev->as_integer()->get() < 0 || dev->as_integer()->get() > 31) {
      return "device: expected a device number 0..31, found " + DescribeNode(*dev);
    }
    d->device = (uint8_t)dev->as_integer()->get();
  } else if (index > 31) {
    // Later entries can still name a free number themselves, so only the default by position is
    // refused here.
    return "a bus holds devices 0..31: entry " + std::to_string(index) + " needs a `device` key";
  } else {
    d->device = (uint8_t)index;
  }

  // The presence of the key makes the bridge: `below = []` gives a bridge with an empty bus.
  d->bridge = t.contains("below");
  if (d->bridge && !class_given) base.class_code = 0x060400;

  d->functions.clear();
  if (const toml::node* fn = t.get("functions")) {
    if (fn->is_integer()) {
      int64_t count = fn->as_integer()->get();
      if (count < 1 || count > 8) return "functions: a count must be 1..8, found " + std::to_string(count);
      // With a count, the functions are identical copies of the class and BARs given on the
      // device.
      d->functions.assign((size_t)count, base);
    } else if (fn->is_array()) {
      const toml::array& a = *fn->as_array();
      if (a.empty() || a.size() > 8) return "functions: a list must hold 1..8 function tables";
      for (size_t i = 0; i < a.size(); ++i) {
        std::string where = "functions[" + std::to_string(i) + "]: ";
        if (!a[i].is_table()) return where + "expected a table with `class` and `bars`, found " + DescribeNode(a[i]);
        FunctionSpec f = base;
        // Function 0 of a bridge may omit its class, since `base` already holds the bridge class.
        // Further functions need their own unless the device gives one.
        bool given = class_given || (d->bridge && i == 0);
        if (auto p = ParseFunctionKeys(*a[i].as_table(), {"class", "bars"}, &f, &given)) return where + *p;
        if (!given) return where + "class: missing (give it here or on the device)";
        d->functions.push_back(f);
      }
    } else {
      return "functions: expected a count 1..8 or a list of function tables, found " + DescribeNode(*fn);
    }
  } else {
    d->functions.push_back(base);
  }
  if (!class_given && !d->bridge && !t.contains("functions")) return "class: missing (0x030000 VGA, 0x060400 PCI-to-PCI bridge, ...)";
  // Added before the descent into `below`, so this device's own functions are already in the total
  // when its children are checked.
  ctx.functions += d->functions.size();
  if (ctx.functions > kMaxFunctions) return "more than " + std::to_string(kMaxFunctions) + " functions in one tree";

  if (d->bridge) {
    // The shift drops the programming interface byte, so 0x060400 and 0x060401 both pass. Function
    // 0 is tested after its overrides, as a `functions` entry may have changed the class.
    if ((d->functions[0].class_code >> 8) != 0x0604) {
      return "below: only a PCI-to-PCI bridge (class 0x0604xx) has devices below it";
    }
    unsigned registers = 0;
    // ParseFunctionKeys accepted up to six registers, not knowing the function was a bridge; the
    // tighter limit of a bridge header is applied here.
    for (const auto& b : d->functions[0].bars) registers += b.registers();
    if (registers > kBridgeBars) return "bars: a bridge has two BAR registers, 0x10 and 0x14";
    if (ctx.depth + 1 > kMaxDepth) return "below: bridges nest at most " + std::to_string(kMaxDepth) + " deep";
    ++ctx.depth;
    auto p = ParseList(*t.get("below"), &d->below, ctx);
    // Restored before the result is looked at, so sibling bridges start from the same depth.
    --ctx.depth;
    // Joins the key path on the way out: "bars[0]: ..." becomes "[1].bars[0]: ..." in ParseList
    // and "below[1].bars[0]: ..." here. A problem with the list itself has no index and gets a
    // colon.
    if (p) return "below" + (p->front() == '[' ? *p : ": " + *p);
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> ParseList(const toml::node& n, std::vector<DeviceSpec>* out, Context& ctx) {
  if (!n.is_array()) return "expected a list of device tables, found " + DescribeNode(n);
  out->clear();
  const toml::array& a = *n.as_array();
  std::set<uint8_t> used;
  for (size_t i = 0; i < a.size(); ++i) {
    std::string where = "[" + std::to_string(i) + "]";
    if (!a[i].is_table()) return where + ": expected a device table, found " + DescribeNode(a[i]);
    DeviceSpec d;
    if (auto p = ParseDeviceIn(*a[i].as_table(), {}, &d, i, ctx)) {
      return where + (p->front() == '[' ? "" : ".") + *p;
    }
    // Explicit and positional numbers share one set: if entry 0 says `device = 1` and entry 1 says
    // nothing, entry 1 is refused.
    if (!used.insert(d.device).second) return where + ": device " + std::to_string(d.device) + " is already on this bus";
    out->push_back(std::move(d));
  }
  return std::nullopt;
}

}  // namespace

// Splits at the first colon, then checks the size against the range of its kind. *bar is left
// untouched when a problem is returned.
[[nodiscard]] std::optional<std::string> ParseBar(const std::string& text, BarSpec* bar) {
  if (text == "none") {
    *bar = {BarSpec::Kind::None, 0};
    return std::nullopt;
  }
  auto colon = text.find(':');
  if (colon == std::string::npos) return "\"" + text + "\": expected \"KIND:SIZE\" or \"none\"";
  std::string kind = text.substr(0, colon);
  uint64_t size = 0;
  if (auto p = ParseSize(text.substr(colon + 1), &size)) return "\"" + text + "\": " + *p;
  using K = BarSpec::Kind;
  K k;
  uint64_t min = kMinMem, max = kMaxMem32;
  if (kind == "mem32") k = K::Mem32;
  else if (kind == "mem32p") k = K::Mem32Prefetchable;
  else if (kind == "mem64") k = K::Mem64, max = kMaxMem64;
  else if (kind == "mem64p") k = K::Mem64Prefetchable, max = kMaxMem64;
  else if (kind == "io") k = K::Io, min = kMinIo, max = kMaxIo;
  else return "\"" + text + "\": KIND must be mem32, mem32p, mem64, mem64p or io";
  // A BAR decodes an aligned block whose size software finds from the address bits that stay zero,
  // which works for powers of two only.
  if (!PowerOfTwo(size) || size < min || size > max) {
    return "\"" + text + "\": " + (kind == "io" ? "an " : "a ") + kind + " BAR is a power of two from " + SizeName(min) + " to " + SizeName(max);
  }
  *bar = {k, size};
  return std::nullopt;
}

// Starts a fresh Context, so the depth and function limits apply to this one device and what is
// below it.
[[nodiscard]] std::optional<std::string> ParseDevice(const toml::table& t, const std::set<std::string>& extra, DeviceSpec* out,
                                       size_t index_on_bus) {
  Context ctx;
  return ParseDeviceIn(t, extra, out, index_on_bus, ctx);
}

[[nodiscard]] std::optional<std::string> ParseDeviceList(const toml::node& n, std::vector<DeviceSpec>* out) {
  Context ctx;
  return ParseList(n, out, ctx);
}

void BuildFunction(PciNode& n, const FunctionSpec& f, bool bridge, bool multi_function) {
  // Distinct device IDs (from the function's place in the build order) make
  // traces easier to read.
  uint32_t id = Machine::kModelVendorId | (uint32_t)(kDeviceTreeDeviceId + (n.id & 0xFFF)) << 16;
  // The flag picks the header layout, not the class code: a function of bridge class without
  // `below` gets an endpoint header.
  if (bridge) SetUpBridge(n.regs, id, f.class_code, multi_function, f.bars);
  else SetUpEndpoint(n.regs, id, f.class_code, multi_function, f.bars);
}

// Adds devices depth first: a bridge's whole subtree is built before the next function or device
// on its own bus.
void BuildDevices(PciTopology& pci, PciNode& bridge, const std::vector<DeviceSpec>& devices) {
  for (const DeviceSpec& d : devices) {
    bool multi = d.functions.size() > 1;
    for (size_t f = 0; f < d.functions.size(); ++f) {
      PciNode& n = pci.AddBelow(bridge, d.device, (uint8_t)f);
      bool is_bridge = d.bridge && f == 0;
      BuildFunction(n, d.functions[f], is_bridge, multi);
      if (is_bridge) BuildDevices(pci, n, d.below);
    }
  }
}

// Expects at least one function in `spec`, which a successful ParseDevice provides. `spec.device`
// is not read, as the card sits at device 0 of the port's bus.
void BuildCard(PciTopology& pci, PciNode& port, const DeviceSpec& spec) {
  PciNode* card = port.Find(0, 0);
  // Nothing is behind the port, so there is no function 0 to describe and nothing is built.
  if (card == nullptr) return;
  bool multi = spec.functions.size() > 1;
  const FunctionSpec& f0 = spec.functions[0];
  RegisterFile& regs = card->regs;
  // The class fills the upper three bytes and the low byte, the revision, keeps what the port
  // model set: class 0x030000 gives 0x030000 followed by that byte.
  regs.Poke(kPciClassCode, (f0.class_code & 0xFFFFFF) << 8 | (regs.Peek(kPciClassCode) & 0xFF));
  // Software probes functions 1 to 7 only when function 0 carries the multi-function flag.
  regs.Poke(kPciHeaderType, (uint8_t)((spec.bridge ? 1 : 0) | (multi ? kPciMultiFunction : 0)));
  SetUpBars(regs, f0.bars, spec.bridge ? kBridgeBars : kEndpointBars);
  if (spec.bridge) {
    // The bridge starts without bus numbers; enumeration has to assign them before anything below
    // answers.
    regs.Poke(kPciBusNumbers, 0);
    regs.Poke(kPciBridgeControl, 0);
    BuildDevices(pci, *card, spec.below);
  }
  // Function 0 exists already, so the loop starts at 1. Further functions are built as endpoints.
  for (size_t f = 1; f < spec.functions.size(); ++f) {
    BuildFunction(pci.AddBelow(port, 0, (uint8_t)f), spec.functions[f], false, multi);
  }
}

}  // namespace sim
