// The faults a board can show, their board keys and what each stands for.
#include "sim/board/faults.h"

#include <algorithm>
#include <cstring>

#include "linkforge/core/policy.h"
#include "linkforge/dmi/dmi_ppis.h"
#include "sim/board/sections.h"
#include "sim/files/hex.h"
#include "sim/hw/lane_param_access.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_port.h"

namespace sim {

namespace {

// Platform PPIs that a boot can lack, and the [boot] key that removes each.
struct PpiSwitch {
  const char* name;
  const char* key;
  const EFI_GUID* guid;
};
const PpiSwitch kPpis[] = {{"stall", "stall_ppi", &kEfiPeiStallPpiGuid},
                           {"variable", "variable_ppi", &kEfiPeiReadOnlyVariablePpiGuid},
                           {"hub-window", "hub_window_ppi", &linkforge::kHubWindowPpiGuid},
                           {"hub-dmi", "hub_dmi_ppi", &linkforge::kHubDmiPpiGuid},
                           {"dmi-tc-vc", "dmi_tc_vc_ppi", &linkforge::kDmiTcVcPpiGuid},
                           {"policy", "agent_policy", &linkforge::kAgentPolicyGuid}};

const FaultInfo* Find(const std::string& name) {
  for (const auto& f : Faults()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string Names() {
  std::string s;
  for (const auto& f : Faults()) s += (s.empty() ? "" : ", ") + std::string(f.name);
  return s;
}

[[nodiscard]] std::optional<std::string> CheckArg(const FaultInfo& f, const toml::node& n) {
  std::string kind = f.arg;
  if (kind == "ENTRY") {
    if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > 3) {
      return "expected a VC entry 0..3, found " + DescribeNode(n);
    }
    return std::nullopt;
  }
  if (!n.is_string()) return "expected a string " + kind + ", found " + DescribeNode(n);
  std::string v(n.as_string()->get());
  if (kind == "PORT") {
    if (FindPegPort(v) == nullptr) {
      return "\"" + v + "\" is not a PEG port (00:01.0, 00:01.1, 00:01.2, 00:06.0)";
    }
  } else if (kind == "BDF") {
    std::string problem;
    if (!ParseFunction(v, &problem)) return problem;
  } else if (kind == "NAME") {
    bool known = false;
    for (const auto& p : kPpis) known |= v == p.name;
    if (!known) return "\"" + v + "\" is no platform PPI (stall, variable, hub-window, hub-dmi, dmi-tc-vc, policy)";
  } else if (kind == "HEX") {
    if (!ParseHexBytes(v)) return "\"" + v + "\" is not a string of hex bytes";
  }
  return std::nullopt;
}

// The arguments a fault was given: one value or a list of them.
std::vector<const toml::node*> Args(const toml::node& n) {
  std::vector<const toml::node*> out;
  if (const toml::array* a = n.as_array()) {
    for (const auto& e : *a) out.push_back(&e);
  } else {
    out.push_back(&n);
  }
  return out;
}

std::string ArgText(const toml::node& n) {
  if (n.is_string()) return std::string(n.as_string()->get());
  if (n.is_integer()) return std::to_string(n.as_integer()->get());
  return "";
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

}  // namespace

const std::vector<FaultInfo>& Faults() {
  static const std::vector<FaultInfo> faults = {
      {"peg-training-stuck", "PORT", "Link Training of the port never clears after Retrain Link"},
      {"dmi-training-stuck", "", "DMI Link Training (dmi+0x8a bit 11) never clears after Retrain Link"},
      {"vc-negotiation-stuck", "ENTRY", "VC Negotiation Pending of the VC entry never clears"},
      {"card-vanishes", "PORT", "the card behind the port is gone right after its link was seen up"},
      {"lanes-never-settle", "", "lane parameters 49..54 of every lane keep cycling through 3 values"},
      {"lanes-eleven-values", "", "lane parameter 49 of lane 0 (devices 1 and 6) takes 11 distinct values"},
      {"all-ones", "BDF", "the function reads all ones and drops writes"},
      {"no-ppi", "NAME", "the platform does not install the PPI"},
      {"create-hob-fails", "", "CreateHob returns EFI_OUT_OF_RESOURCES"},
      {"pool-fails", "", "AllocatePool returns EFI_OUT_OF_RESOURCES"},
      {"notify-ppi-fails", "", "NotifyPpi returns EFI_OUT_OF_RESOURCES (the core's notification list is full)"},
      {"sa-peg-data", "HEX", "the variable store holds these bytes as SaPegData before every boot"},
  };
  return faults;
}

std::string FaultList() {
  // What each kind of argument is, as CheckArg takes it.
  auto arg_text = [](const std::string& kind) -> std::string {
    if (kind == "PORT") return "a PEG port: 00:01.0, 00:01.1, 00:01.2 or 00:06.0";
    if (kind == "ENTRY") return "a VC entry 0..3";
    if (kind == "BDF") return "a function BB:DD.F";
    if (kind == "NAME") return "a platform PPI: stall, variable, hub-window, hub-dmi, dmi-tc-vc or policy";
    if (kind == "HEX") return "the variable's bytes in hex";
    return "";
  };
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : Faults()) {
    std::string spec = f.name + (std::string(f.arg).empty() ? "" : "=" + std::string(f.arg));
    width = std::max(width, spec.size());
    std::string what = f.what;
    if (!std::string(f.arg).empty()) what += " (" + std::string(f.arg) + ": " + arg_text(f.arg) + ")";
    rows.push_back({spec, what});
  }
  std::string out = "Faults, as --fault NAME[=ARG] or [faults] keys of a board:\n";
  for (const auto& [spec, what] : rows) out += "  " + spec + std::string(width + 2 - spec.size(), ' ') + what + "\n";
  return out;
}

SectionRule FaultsSection() {
  return {"faults",
          {},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            const FaultInfo* f = Find(key);
            if (f == nullptr) return "unknown fault (the faults are " + Names() + ")";
            if (std::string(f->arg).empty()) {
              if (!n.is_boolean()) return "expected true or false, found " + DescribeNode(n);
              return std::nullopt;
            }
            if (n.is_array() && n.as_array()->empty()) return "an empty list";
            // The store holds one SaPegData: a list would name several at once.
            if (key == "sa-peg-data" && n.is_array()) return "one string of hex bytes (the store holds one SaPegData)";
            for (const toml::node* a : Args(n)) {
              if (a->is_array()) return "expected " + std::string(f->arg) + " or a list of them";
              if (auto p = CheckArg(*f, *a)) return *p;
            }
            return std::nullopt;
          },
          [](const Board& b, Platform& p) {
            // Behaviours with no other board key; the rest were expanded.
            const toml::table* t = b.doc()["faults"].as_table();
            const toml::node* n = t ? t->get("all-ones") : nullptr;
            if (n == nullptr) return;
            for (const toml::node* a : Args(*n)) {
              std::string problem;
              Location loc = *ParseFunction(ArgText(*a), &problem);
              p.machine.all_ones.insert(Bdf(loc.bus, loc.device, loc.function));
            }
          }};
}

BoardChange BoardChange::Fault(const std::string& spec) {
  BoardChange c;
  c.fault_ = true;
  c.text_ = spec;
  size_t eq = spec.find('=');
  c.name_ = spec.substr(0, eq);
  auto refuse = [&](const std::string& problem, bool unknown = false) {
    c.set_.problem = problem;
    c.set_.unknown_key = unknown;
    return c;
  };
  const FaultInfo* f = Find(c.name_);
  if (f == nullptr) return refuse("--fault " + spec + ": unknown fault (the faults are " + Names() + ")", true);
  c.kind_ = f->arg;
  if (c.kind_.empty()) {
    c.arg_ = eq == std::string::npos ? "true" : spec.substr(eq + 1);
    if (c.arg_ != "true" && c.arg_ != "false") return refuse("--fault " + c.name_ + " takes no argument");
  } else {
    if (eq == std::string::npos || eq + 1 == spec.size()) return refuse("--fault " + c.name_ + " needs =" + c.kind_);
    std::string arg = spec.substr(eq + 1);
    bool number = c.kind_ == "ENTRY" && !arg.empty() && arg.size() < 4 &&
                  arg.find_first_not_of("0123456789") == std::string::npos;
    c.arg_ = number ? arg : Quoted(arg);
  }
  c.set_ = ParseAssignment("faults." + c.name_ + "=" + c.arg_);
  return c;
}

void Board::ApplyFault(const BoardChange& c) {
  if (c.kind_.empty() || !c.set_.problem.empty()) return Assign(c.set_);
  // The same fault again adds to a list.
  const toml::table* t = doc_["faults"].as_table();
  const toml::node* old = t ? t->get(c.name_) : nullptr;
  if (old == nullptr) return Assign(c.set_);
  if (c.name_ == "sa-peg-data") throw BoardError("--fault sa-peg-data: given twice; the store holds one SaPegData");
  std::string list = "[";
  for (const toml::node* a : Args(*old)) {
    list += (a->is_integer() ? std::to_string(a->as_integer()->get()) : Quoted(ArgText(*a))) + ", ";
  }
  Assign(BoardChange::ParseAssignment("faults." + c.name_ + "=" + list + c.arg_ + "]"));
}

void AddFault(Board& board, const std::string& spec) { board.Apply({BoardChange::Fault(spec)}); }

namespace {

// One key path and its value, as data.
template <typename V>
BoardChange::Assignment Assignment(std::string key, std::vector<std::string> parts, V&& value) {
  BoardChange::Assignment a;
  a.key = std::move(key);
  a.parts = std::move(parts);
  a.value.insert("v", std::forward<V>(value));
  return a;
}

}  // namespace

Board ExpandFaults(const Board& board, std::vector<Platform::Fault>* applied) {
  Board out = board;
  const toml::table* t = board.doc()["faults"].as_table();
  if (t == nullptr) return out;
  auto set = [&](const std::string& fault, const BoardChange::Assignment& a) {
    try {
      out.Assign(a, fault);
    } catch (const BoardError& e) {
      throw BoardError(board.file() + ": faults." + fault + ": " + e.what());
    }
  };
  for (const auto& f : Faults()) {
    const toml::node* n = t->get(f.name);
    if (n == nullptr || (n->is_boolean() && !n->as_boolean()->get())) continue;
    std::string name = f.name;
    for (const toml::node* a : Args(*n)) {
      std::string arg = ArgText(*a);
      applied->push_back({name, arg, f.what});
      if (name == "peg-training-stuck") {
        set(name, Assignment("peg.\"" + arg + "\".training_reads", {"peg", arg, "training_reads"}, int64_t{-1}));
      } else if (name == "card-vanishes") {
        set(name, Assignment("peg.\"" + arg + "\".card_vanishes", {"peg", arg, "card_vanishes"}, true));
      } else if (name == "dmi-training-stuck") {
        set(name, Assignment("dmi.link_training_reads", {"dmi", "link_training_reads"}, int64_t{-1}));
      } else if (name == "vc-negotiation-stuck") {
        std::array<int64_t, 4> reads = kDefaultVcNegotiationReads;
        if (const toml::array* old = out.doc()["dmi"]["vc_negotiation_reads"].as_array()) {
          for (size_t i = 0; i < 4 && i < old->size(); ++i) reads[i] = (*old)[i].as_integer()->get();
        }
        reads[(size_t)a->as_integer()->get()] = -1;
        set(name, Assignment("dmi.vc_negotiation_reads", {"dmi", "vc_negotiation_reads"},
                             toml::array{reads[0], reads[1], reads[2], reads[3]}));
      } else if (name == "lanes-never-settle") {
        for (auto [iface, lanes] : {std::pair{"dev1", 16}, std::pair{"dev6", 4}}) {
          for (int lane = 0; lane < lanes; ++lane) {
            for (int param = 49; param <= 54; ++param) {
              std::string key = std::string(iface) + ":" + std::to_string(lane) + ":" + std::to_string(param);
              set(name, Assignment("lane_params.\"" + key + "\"", {"lane_params", key}, toml::array{20, 22, 24}));
            }
          }
        }
      } else if (name == "lanes-eleven-values") {
        for (const char* iface : {"dev1", "dev6"}) {
          std::string key = std::string(iface) + ":0:49";
          set(name, Assignment("lane_params.\"" + key + "\"", {"lane_params", key},
                               toml::array{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        }
      } else if (name == "no-ppi") {
        for (const auto& p : kPpis) {
          if (arg == p.name) set(name, Assignment("boot." + std::string(p.key), {"boot", p.key}, false));
        }
      } else if (name == "create-hob-fails") {
        set(name, Assignment("boot.create_hob_fails", {"boot", "create_hob_fails"}, true));
      } else if (name == "pool-fails") {
        set(name, Assignment("boot.pool_fails", {"boot", "pool_fails"}, true));
      } else if (name == "notify-ppi-fails") {
        set(name, Assignment("boot.notify_ppi_fails", {"boot", "notify_ppi_fails"}, true));
      }
      // all-ones and sa-peg-data are applied while the platform is built.
    }
  }
  return out;
}

namespace {

const PegPort* PortOf(const Platform& p, const std::string& name) {
  std::string problem;
  auto loc = ParseFunction(name, &problem);
  for (const auto& port : p.peg_ports) {
    if (loc && port->device() == loc->device && port->function() == loc->function) return port.get();
  }
  return nullptr;
}

// A lane parameter of one interface read as more than one value.
bool LaneCycled(const std::vector<std::shared_ptr<LaneParamAccess>>& bundles, bool lane0_only, unsigned first,
                unsigned last) {
  for (size_t b = 0; b < bundles.size() && (!lane0_only || b == 0); ++b) {
    for (unsigned lane = 0; lane < (lane0_only ? 1u : 2u); ++lane) {
      for (unsigned index = first; index <= last; ++index) {
        if (bundles[b]->record(lane, index).seen.size() > 1) return true;
      }
    }
  }
  return false;
}

bool Called(const Platform& p, const std::string& service, bool failed, const EFI_GUID* guid = nullptr) {
  for (const auto& c : p.pei->calls()) {
    if (c.service != service || (failed && c.status == EFI_SUCCESS)) continue;
    if (guid == nullptr || std::memcmp(&c.guid, guid, sizeof(EFI_GUID)) == 0) return true;
  }
  return false;
}

}  // namespace

bool FaultReached(const Platform& p, const Platform::Fault& f) {
  const std::string& n = f.name;
  if (n == "peg-training-stuck") {
    const PegPort* port = PortOf(p, f.arg);
    return port && port->training_seen() > 0;
  }
  if (n == "card-vanishes") {
    const PegPort* port = PortOf(p, f.arg);
    return port && port->vanished();
  }
  if (n == "dmi-training-stuck") return p.dmi_link.training && p.dmi_link.training->training_seen() > 0;
  if (n == "vc-negotiation-stuck") {
    const auto& vc = p.dmi_link.vc[(size_t)std::stoi(f.arg) & 3];
    return vc && vc->pending_seen() > 0;
  }
  if (n == "lanes-never-settle") {
    return LaneCycled(p.lane_params_dev1, false, 49, 54) || LaneCycled(p.lane_params_dev6, false, 49, 54);
  }
  if (n == "lanes-eleven-values") {
    return LaneCycled(p.lane_params_dev1, true, 49, 49) || LaneCycled(p.lane_params_dev6, true, 49, 49);
  }
  if (n == "all-ones") {
    std::string problem;
    auto loc = ParseFunction(f.arg, &problem);
    return loc && p.machine.all_ones_reads(Bdf(loc->bus, loc->device, loc->function)) > 0;
  }
  if (n == "no-ppi") {
    for (const auto& ppi : kPpis) {
      if (f.arg == ppi.name) return Called(p, "LocatePpi", true, ppi.guid);
    }
    return false;
  }
  if (n == "create-hob-fails") return Called(p, "CreateHob", true);
  if (n == "pool-fails") return Called(p, "AllocatePool", true);
  if (n == "notify-ppi-fails") return Called(p, "NotifyPpi", true);
  if (n == "sa-peg-data") return Called(p, "GetVariable", false);
  return true;
}

}  // namespace sim
