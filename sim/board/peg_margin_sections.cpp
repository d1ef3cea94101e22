// [peg."00:01.N".margin]: per B0:D1 port, how much stress its bundles take
// for each endpoint preset, with per-bundle overrides; and the model built
// from it on the port's link.
#include "sim/board/sections.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_margin.h"
#include "sim/hw/peg_port.h"

namespace sim {

namespace {

constexpr int64_t kMaxStep = kMaxMarginStep;
constexpr int64_t kMaxErrorAfterMs = 65535;  // the longest dwell the policy can ask

// Demands exactly one step for each preset, so Steps can index the array without looking at its
// size. The message gives the number of values for an array of the wrong length and describes the
// node otherwise.
[[nodiscard]] std::optional<std::string> CheckSteps(const toml::node& n) {
  if (!n.is_array() || n.as_array()->size() != kMarginPresets) {
    return "expected " + std::to_string(kMarginPresets) + " steps (presets 0..10), found " +
           (n.is_array() ? std::to_string(n.as_array()->size()) + " values" : DescribeNode(n));
  }
  for (size_t i = 0; i < kMarginPresets; ++i) {
    const toml::node& e = (*n.as_array())[i];
    if (!e.is_integer() || e.as_integer()->get() < 0 || e.as_integer()->get() > kMaxStep) {
      return "preset " + std::to_string(i) + ": expected a step 0.." + std::to_string(kMaxStep) + ", found " +
             DescribeNode(e);
    }
  }
  return std::nullopt;
}

// Keys are limited to one digit 0..7 because ConfigOf turns the first character straight into an
// index of the override arrays.
[[nodiscard]] std::optional<std::string> CheckBundles(const toml::node& n) {
  if (!n.is_table()) return "expected tables \"0\"..\"7\" (interface bundles), found " + DescribeNode(n);
  for (const auto& [k, v] : *n.as_table()) {
    std::string key(k.str());
    if (key.size() != 1 || key[0] < '0' || key[0] > '7') return "\"" + key + "\": not an interface bundle 0..7";
    if (!v.is_table()) return "\"" + key + "\": expected a table with table and/or offset, found " + DescribeNode(v);
    for (const auto& [bk, bv] : *v.as_table()) {
      std::string name(bk.str());
      if (name != "table" && name != "offset") return "\"" + key + "\"." + name + ": unknown key (table, offset)";
      // Both names hold a full list of steps, so an override replaces the whole table or offset of
      // that bundle, never a single preset.
      if (auto p = CheckSteps(bv)) return "\"" + key + "\"." + name + ": " + *p;
    }
  }
  return std::nullopt;
}

// Only for a node that CheckSteps has accepted; type and length are not tested again.
std::array<int, kMarginPresets> Steps(const toml::node& n) {
  std::array<int, kMarginPresets> out{};
  for (size_t i = 0; i < kMarginPresets; ++i) out[i] = (int)(*n.as_array())[i].as_integer()->get();
  return out;
}

// Keys left out keep the model's defaults (without a margin table a port's
// bundles take every step).
PortMarginConfig ConfigOf(const toml::table* t) {
  PortMarginConfig c;
  if (t == nullptr) return c;
  if (const toml::node* n = t->get("table")) c.margin.table = Steps(*n);
  if (const toml::node* n = t->get("offset")) c.margin.offset = Steps(*n);
  // Milliseconds on the board, microseconds in the model. The largest accepted value, 65535,
  // becomes 65535000.
  if (const toml::node* n = t->get("error_after_ms")) c.error_after_us = (uint64_t)n->as_integer()->get() * 1000;
  if (const toml::node* n = t->get("fallback_step")) c.fallback_step = (int)n->as_integer()->get();
  if (const toml::table* bundles = (*t)["bundle"].as_table()) {
    for (const auto& [k, v] : *bundles) {
      // The key "3" gives index 3; CheckBundles has ruled out anything longer or outside 0..7.
      unsigned b = (unsigned)(k.str()[0] - '0');
      // Table and offset are overridden separately, so a bundle may replace one and leave the
      // other override unset.
      if (const toml::node* n = v.as_table()->get("table")) c.table_override[b] = Steps(*n);
      if (const toml::node* n = v.as_table()->get("offset")) c.offset_override[b] = Steps(*n);
    }
  }
  return c;
}

}  // namespace

// Called from the margin row of the port keys. It stops at the first bad key and puts that key's
// path in front of the message.
[[nodiscard]] std::optional<std::string> CheckPegMargin(const toml::node& n) {
  if (!n.is_table()) return "expected a table (table, offset, error_after_ms, fallback_step, bundle), found " +
                            DescribeNode(n);
  for (const auto& [k, v] : *n.as_table()) {
    std::string key(k.str());
    std::optional<std::string> p;
    if (key == "table" || key == "offset") {
      p = CheckSteps(v);
    } else if (key == "error_after_ms") {
      if (!v.is_integer() || v.as_integer()->get() < 0 || v.as_integer()->get() > kMaxErrorAfterMs) {
        p = "expected 0.." + std::to_string(kMaxErrorAfterMs) + " ms, found " + DescribeNode(v);
      }
    } else if (key == "fallback_step") {
      if (!v.is_integer() || v.as_integer()->get() < 0 || v.as_integer()->get() > kMaxStep) {
        p = "expected a step 0.." + std::to_string(kMaxStep) + ", found " + DescribeNode(v);
      }
    } else if (key == "bundle") {
      p = CheckBundles(v);
    } else {
      p = "unknown key (table, offset, error_after_ms, fallback_step, bundle)";
    }
    if (p) return "margin." + key + ": " + *p;
  }
  return std::nullopt;
}

void AttachPegMargin(const Board& b, Platform& p) {
  // Without function 0 of device 1 no model is built and p.peg_margin is left as it was.
  if (p.machine.Function(0, 1, 0) == nullptr) return;
  const toml::table* peg = b.doc()["peg"].as_table();
  std::array<PortMarginConfig, 3> ports;
  for (unsigned f = 0; f < 3; ++f) {
    // Takes the first three entries of kPegPorts as functions 0, 1 and 2 of device 1, so their
    // order must match the function numbers used for links below. A port without a table still
    // gets a default config.
    const toml::table* port = peg ? (*peg)[kPegPorts[f].name].as_table() : nullptr;
    ports[f] = ConfigOf(port ? (*port)["margin"].as_table() : nullptr);
  }
  auto margin = std::make_shared<PegMargin>(p.machine, ports, p.lane_params_dev1);
  margin->Attach();
  // Works on the ports already in the list, so PegSection calls this after its attach loop. A port
  // added later would not be connected to the model.
  for (auto& port : p.peg_ports) {
    if (port->device() != 1) continue;
    unsigned f = port->function();
    // The callbacks in both directions hold bare pointers, which keep nothing alive. Port and
    // model must both exist whenever one of them runs.
    PegPort* raw = port.get();
    // Peeks the status register at each call, so the model sees the link's current speed and not
    // the one at attach time.
    margin->links[f].speed = [raw] { return kLinkStatusSpeed.Of(raw->config().Peek(kLinkStatus)); };
    margin->links[f].fall_back = [raw](unsigned speed) { raw->FallBack(speed); };
    PegMargin* m = margin.get();
    port->on_trained = [m, f](unsigned speed) { m->LinkTrained(f, speed); };
  }
  // The platform shares ownership here because the ports' on_trained callbacks hold only the bare
  // pointer m.
  p.peg_margin = margin;

}

}  // namespace sim
