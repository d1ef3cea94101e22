// The faults a board can show: one row each, with the type of its argument,
// the board keys it stands for, what it does beyond them, whether a boot met
// it, and its line of `--fault help`. Adding a fault adds its row here and
// its line in boards/README.md.
#include "sim/board/faults.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "linkforge/dmi/dmi_ppis.h"
#include "sim/board/board.h"
#include "sim/board/sections.h"
#include "sim/hw/lane_param_access.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_port.h"

namespace sim {

namespace {

// Platform PPIs that a boot can lack, and the [boot] key that removes each.
struct PlatformPpi {
  const char* name;
  const char* key;
  const EFI_GUID* guid;
};
// The three columns work together in the no-ppi row: the name is the fault's argument, the key is
// set to false in [boot], and the GUID is looked for among failed LocatePpi calls. A new row
// extends the help and error texts through NameList.
const PlatformPpi kPpis[] = {{"stall", "stall_ppi", &kEfiPeiStallPpiGuid},
                             {"variable", "variable_ppi", &kEfiPeiReadOnlyVariablePpiGuid},
                             {"hub-window", "hub_window_ppi", &linkforge::kHubWindowPpiGuid},
                             {"hub-dmi", "hub_dmi_ppi", &linkforge::kHubDmiPpiGuid},
                             {"dmi-tc-vc", "dmi_tc_vc_ppi", &linkforge::kDmiTcVcPpiGuid},
                             {"policy", "agent_policy", &linkforge::kAgentPolicyGuid}};

// "a, b, c": the names of a table, the last joined by `last`.
template <class Rows>
std::string NameList(const Rows& rows, const char* last = ", ") {
  std::string out;
  size_t i = 0;
  for (const auto& r : rows) {
    // The first name gets no separator, even when it is also the last. Three names with " or "
    // read "a, b or c".
    out += (i == 0 ? "" : i + 1 == std::size(rows) ? last : ", ") + std::string(r.name);
    ++i;
  }
  return out;
}

// A fault's argument as its type parsed it.
struct FaultArg {
  // Together with the fault's name this text is what Platform::Fault keeps; FaultReached parses it
  // again after the boot.
  std::string text;                  // as given, and as the report shows it
  // The pointers and values below are filled by the parser of the argument's type; the fields of
  // the other types keep their defaults.
  const PegPortName* port = nullptr;  // PORT
  unsigned entry = 0;                 // ENTRY
  Location function{};                // BDF
  // Points into kPpis, which lives as long as the program.
  const PlatformPpi* ppi = nullptr;   // NAME
  std::vector<uint8_t> bytes;         // HEX
};

// What a fault's argument is: how `--fault help` names and explains it, and
// how a value of it is read.
struct ArgType {
  std::string name;  // "PORT"
  std::string help;  // "a PEG port: 00:01.0, ..."
  std::string noun;  // one of them, "string of hex bytes"
  bool integer;      // a TOML integer on the command line, else a string
  // The value parsed into *arg, or the problem.
  std::optional<std::string> (*parse)(const toml::node& n, FaultArg* arg);
};

// The string of a string-typed argument, or the problem.
std::optional<std::string> Text(const toml::node& n, const char* type, std::string* out) {
  // Gives the string parsers one wording for a value of the wrong type, with `type` as the name
  // shown in the help.
  if (!n.is_string()) return "expected a string " + std::string(type) + ", found " + DescribeNode(n);
  *out = std::string(n.as_string()->get());
  return std::nullopt;
}

// The row's expand uses the text as the key under [peg], while its reached test uses the port
// found here.
const ArgType kPort = {"PORT", "a PEG port: " + NameList(kPegPorts, " or "), "PEG port", false,
                       [](const toml::node& n, FaultArg* a) -> std::optional<std::string> {
                         std::string v;
                         if (auto p = Text(n, "PORT", &v)) return p;
                         a->port = FindPegPort(v);
                         if (a->port == nullptr) return "\"" + v + "\" is not a PEG port (" + NameList(kPegPorts) + ")";
                         return std::nullopt;
                       }};

const ArgType kEntry = {"ENTRY", "a VC entry 0..3", "VC entry", true,
                        [](const toml::node& n, FaultArg* a) -> std::optional<std::string> {
                          // The range check keeps `entry` usable as an index into the four VC
                          // entries.
                          if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > 3) {
                            return "expected a VC entry 0..3, found " + DescribeNode(n);
                          }
                          a->entry = (unsigned)n.as_integer()->get();
                          return std::nullopt;
                        }};

const ArgType kBdf = {"BDF", "a function BB:DD.F", "function", false,
                      [](const toml::node& n, FaultArg* a) -> std::optional<std::string> {
                        std::string v, problem;
                        if (auto p = Text(n, "BDF", &v)) return p;
                        // ParseFunction explains a failure through `problem`, which is passed on
                        // unchanged.
                        auto loc = ParseFunction(v, &problem);
                        if (!loc) return problem;
                        a->function = *loc;
                        return std::nullopt;
                      }};

const ArgType kPpiName = {"NAME", "a platform PPI: " + NameList(kPpis, " or "), "platform PPI", false,
                          [](const toml::node& n, FaultArg* a) -> std::optional<std::string> {
                            std::string v;
                            if (auto p = Text(n, "NAME", &v)) return p;
                            for (const auto& ppi : kPpis) {
                              if (v == ppi.name) a->ppi = &ppi;
                            }
                            // Stays null when no row matched, so the argument has to start out
                            // with a null `ppi`.
                            if (a->ppi == nullptr) return "\"" + v + "\" is no platform PPI (" + NameList(kPpis) + ")";
                            return std::nullopt;
                          }};

const ArgType kHex = {"HEX", "the variable's bytes in hex", "string of hex bytes", false,
                      [](const toml::node& n, FaultArg* a) -> std::optional<std::string> {
                        std::string v;
                        // Checks the type first, so that a number or list is reported as a wrong
                        // HEX argument before the bytes are read.
                        if (auto p = Text(n, "HEX", &v)) return p;
                        return ParseVariableBytes(n, &a->bytes);
                      }};

// The board a fault is expanded on: its keys as they are now (a fault may
// add to a key another set), and setting one as the fault.
struct Expansion {
  // A reference, not a copy, so that a row sees what an earlier fault or argument has just set.
  const toml::table& doc;
  // Supplied by ExpandFaults, which adds the fault's name to any error.
  std::function<void(const BoardChange::Assignment&)> assign;

  template <typename V>
  void Set(std::vector<std::string> parts, V&& value) {
    BoardChange::Assignment a;
    for (const auto& part : parts) {
      // Parts with characters outside a TOML bare key are quoted: {"peg", "00:01.0",
      // "card_vanishes"} becomes peg."00:01.0".card_vanishes. Without the quotes the dot would
      // split the port's name into two keys.
      bool bare = std::all_of(part.begin(), part.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '-'; });
      a.key += (a.key.empty() ? "" : ".") + (bare ? part : "\"" + part + "\"");
    }
    // Moved only now, since the loop above still reads the parts.
    a.parts = std::move(parts);
    // The assignment carries its value as the entry "v" of a small table, which owns the node
    // whatever its type.
    a.value.insert("v", std::forward<V>(value));
    assign(a);
  }
};

struct FaultRow {
  // Serves as the key in [faults], as the name after --fault and as the name Find looks up, so it
  // must be unique.
  const char* name;
  const ArgType* arg;  // null: the fault takes none (true or false)
  const char* what;    // what the hardware or platform does (`--fault help`)
  // The board keys it stands for.
  void (*expand)(const FaultArg& arg, Expansion& board) = nullptr;
  // What it does beyond board keys, once the sections built the platform.
  void (*build)(const FaultArg& arg, Platform& platform, VariableStore* variables) = nullptr;
  // Whether the boot met its condition.
  bool (*reached)(const Platform& platform, const FaultArg& arg) = nullptr;
  // Set when it takes one argument, never a list: why.
  const char* once = nullptr;
};

// Finds the built port by device and function number. The result is null when the platform has no
// such port, and the reached tests then answer false.
const PegPort* PortOf(const Platform& p, const PegPortName* name) {
  for (const auto& port : p.peg_ports) {
    if (name && port->device() == name->device && port->function() == name->function) return port.get();
  }
  return nullptr;
}

// The parameters the settling scan reads, of every lane of devices 1 and 6.
constexpr unsigned kSettleFirst = 49, kSettleLast = 54;
// Interface names as lane_params keys spell them, with the number of lanes each has.
constexpr std::pair<const char*, int> kSettleInterfaces[] = {{"dev1", 16}, {"dev6", 4}};

// A lane parameter of one interface read as more than one value.
bool LaneCycled(const std::vector<std::shared_ptr<LaneParamAccess>>& bundles, bool lane0_only, unsigned first,
                unsigned last) {
  // Each bundle covers two lanes; with `lane0_only` the search stops after lane 0 of bundle 0.
  for (size_t b = 0; b < bundles.size() && (!lane0_only || b == 0); ++b) {
    for (unsigned lane = 0; lane < (lane0_only ? 1u : 2u); ++lane) {
      for (unsigned index = first; index <= last; ++index) {
        // Two distinct values seen by the boot are enough; the whole cycle need not have been
        // read.
        if (bundles[b]->record(lane, index).seen.size() > 1) return true;
      }
    }
  }
  return false;
}

// Searches the recorded PEI calls for a service. `failed` narrows it to calls that did not return
// EFI_SUCCESS, and a null `guid` matches any GUID.
bool Called(const Platform& p, const std::string& service, bool failed, const EFI_GUID* guid = nullptr) {
  for (const auto& c : p.pei->calls()) {
    if (c.service != service || (failed && c.status == EFI_SUCCESS)) continue;
    if (guid == nullptr || std::memcmp(&c.guid, guid, sizeof(EFI_GUID)) == 0) return true;
  }
  return false;
}

// The table behind parsing, help, expansion and reached tests. It is built on first use and not
// changed afterwards, so pointers from Find stay valid. Row order is also the order in which
// faults are applied. Members a row leaves out stay null, and `expand` and `build` are tested
// before they are called.
const std::vector<FaultRow>& Rows() {
  static const std::vector<FaultRow> rows = {
      {.name = "peg-training-stuck",
       .arg = &kPort,
       .what = "Link Training of the port never clears after Retrain Link",
       .expand = [](const FaultArg& a, Expansion& b) { b.Set({"peg", a.text, "training_reads"}, int64_t{-1}); },
       .reached = [](const Platform& p, const FaultArg& a) {
         // The fault counts as met once the boot has seen the port in training, not merely because
         // the board has the port.
         const PegPort* port = PortOf(p, a.port);
         return port && port->training_seen() > 0;
       }},
      {.name = "dmi-training-stuck",
       .arg = nullptr,
       .what = "DMI Link Training (dmi+0x8a bit 11) never clears after Retrain Link",
       .expand = [](const FaultArg&, Expansion& b) { b.Set({"dmi", "link_training_reads"}, int64_t{-1}); },
       .reached = [](const Platform& p, const FaultArg&) {
         return p.dmi_link.training && p.dmi_link.training->training_seen() > 0;
       }},
      {.name = "vc-negotiation-stuck",
       .arg = &kEntry,
       .what = "VC Negotiation Pending of the VC entry never clears",
       .expand =
           [](const FaultArg& a, Expansion& b) {
             // Over the reads the board (or this fault for another entry) gave.
             std::array<int64_t, 4> reads = kDefaultVcNegotiationReads;
             // Starting from the current array lets several entries be stuck at once: for
             // arguments 1 and 2 the second call finds -1 at entry 1 and adds -1 at entry 2.
             // Starting from the defaults would undo the first.
             if (const toml::array* old = b.doc["dmi"]["vc_negotiation_reads"].as_array()) {
               for (size_t i = 0; i < 4 && i < old->size(); ++i) reads[i] = (*old)[i].as_integer()->get();
             }
             reads[a.entry] = -1;
             b.Set({"dmi", "vc_negotiation_reads"}, toml::array{reads[0], reads[1], reads[2], reads[3]});
           },
       .reached = [](const Platform& p, const FaultArg& a) {
         // A VC entry may have no model behind it, so the pointer is tested before its count.
         const auto& vc = p.dmi_link.vc[a.entry & 3];
         return vc && vc->pending_seen() > 0;
       }},
      {.name = "card-vanishes",
       .arg = &kPort,
       .what = "the card behind the port is gone right after its link was seen up",
       .expand = [](const FaultArg& a, Expansion& b) { b.Set({"peg", a.text, "card_vanishes"}, true); },
       .reached = [](const Platform& p, const FaultArg& a) {
         // True after the card has really gone, which takes a boot that got as far as seeing the
         // link up.
         const PegPort* port = PortOf(p, a.port);
         return port && port->vanished();
       }},
      {.name = "lanes-never-settle",
       .arg = nullptr,
       .what = "lane parameters 49..54 of every lane keep cycling through 3 values",
       .expand =
           [](const FaultArg&, Expansion& b) {
             // Sets one key per lane and parameter: 16 + 4 lanes times 6 parameters make 120 keys.
             for (auto [iface, lanes] : kSettleInterfaces) {
               for (int lane = 0; lane < lanes; ++lane) {
                 for (unsigned param = kSettleFirst; param <= kSettleLast; ++param) {
                   // Builds keys such as lane_params."dev1:0:49"; the colons make Expansion::Set
                   // quote the last part.
                   b.Set({"lane_params", std::string(iface) + ":" + std::to_string(lane) + ":" + std::to_string(param)},
                         toml::array{20, 22, 24});
                 }
               }
             }
           },
       .reached = [](const Platform& p, const FaultArg&) {
         // Cycling on either interface is enough, so a boot that scans just one of them still
         // meets the fault.
         return LaneCycled(p.lane_params_dev1, false, kSettleFirst, kSettleLast) ||
                LaneCycled(p.lane_params_dev6, false, kSettleFirst, kSettleLast);
       }},
      {.name = "lanes-eleven-values",
       .arg = nullptr,
       .what = "lane parameter 49 of lane 0 (devices 1 and 6) takes 11 distinct values",
       .expand =
           [](const FaultArg&, Expansion& b) {
             for (auto [iface, lanes] : kSettleInterfaces) {
               // Lane 0 and parameter 49 only, so this sets one key for each of the two
               // interfaces.
               b.Set({"lane_params", std::string(iface) + ":0:" + std::to_string(kSettleFirst)},
                     toml::array{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
             }
           },
       .reached = [](const Platform& p, const FaultArg&) {
         // Asks about the same lane and parameter that expand set; values seen on other lanes do
         // not count.
         return LaneCycled(p.lane_params_dev1, true, kSettleFirst, kSettleFirst) ||
                LaneCycled(p.lane_params_dev6, true, kSettleFirst, kSettleFirst);
       }},
      {.name = "all-ones",
       .arg = &kBdf,
       .what = "the function reads all ones and drops writes",
       .build = [](const FaultArg& a, Platform& p,
                   VariableStore*) { p.machine.all_ones.insert(Bdf(a.function.bus, a.function.device, a.function.function)); },
       .reached = [](const Platform& p, const FaultArg& a) {
         // Needs at least one read of the function; having it in the all-ones set is not enough.
         return p.machine.all_ones_reads(Bdf(a.function.bus, a.function.device, a.function.function)) > 0;
       }},
      {.name = "no-ppi",
       .arg = &kPpiName,
       .what = "the platform does not install the PPI",
       .expand = [](const FaultArg& a, Expansion& b) { b.Set({"boot", a.ppi->key}, false); },
       .reached = [](const Platform& p, const FaultArg& a) { return Called(p, "LocatePpi", true, a.ppi->guid); }},
      {.name = "create-hob-fails",
       .arg = nullptr,
       .what = "CreateHob returns EFI_OUT_OF_RESOURCES",
       .expand = [](const FaultArg&, Expansion& b) { b.Set({"boot", "create_hob_fails"}, true); },
       .reached = [](const Platform& p, const FaultArg&) { return Called(p, "CreateHob", true); }},
      {.name = "pool-fails",
       .arg = nullptr,
       .what = "AllocatePool returns EFI_OUT_OF_RESOURCES",
       .expand = [](const FaultArg&, Expansion& b) { b.Set({"boot", "pool_fails"}, true); },
       .reached = [](const Platform& p, const FaultArg&) { return Called(p, "AllocatePool", true); }},
      {.name = "notify-ppi-fails",
       .arg = nullptr,
       .what = "NotifyPpi returns EFI_OUT_OF_RESOURCES (the core's notification list is full)",
       .expand = [](const FaultArg&, Expansion& b) { b.Set({"boot", "notify_ppi_fails"}, true); },
       .reached = [](const Platform& p, const FaultArg&) { return Called(p, "NotifyPpi", true); }},
      {.name = "sa-peg-data",
       .arg = &kHex,
       .what = "the variable store holds these bytes as SaPegData before every boot",
       .build =
           [](const FaultArg& a, Platform&, VariableStore* variables) {
             // A caller without a variable store passes null, and the fault then changes nothing.
             if (variables != nullptr) SetVariable(*variables, "SaPegData", a.bytes);
           },
       .reached = [](const Platform& p, const FaultArg&) { return Called(p, "GetVariable", false); },
       .once = "the store holds one SaPegData"},
  };
  return rows;
}

// Returns null for an unknown name, which callers use to report it with the list from Names.
const FaultRow* Find(const std::string& name) {
  for (const auto& f : Rows()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string Names() { return NameList(Rows()); }

// The arguments a fault was given: one value or a list of them.
std::vector<const toml::node*> Args(const toml::node& n) {
  // The pointers refer into `n`, so they are usable only while that node exists and is unchanged.
  std::vector<const toml::node*> out;
  if (const toml::array* a = n.as_array()) {
    for (const auto& e : *a) out.push_back(&e);
  } else {
    out.push_back(&n);
  }
  return out;
}

// Gives an empty text for other types, such as the `true` of a fault without an argument.
std::string ArgText(const toml::node& n) {
  if (n.is_string()) return std::string(n.as_string()->get());
  if (n.is_integer()) return std::to_string(n.as_integer()->get());
  return "";
}

// Escapes quotes and backslashes, so that an argument containing them cannot end the TOML string
// early when ParseAssignment reads it.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// A command line's argument text is a number for an integer type.
bool IsNumber(const ArgType& type, const std::string& text) {
  // At most three digits, so std::stoll on such a text cannot overflow. Other text is quoted
  // instead and the type's own parser reports it: "12" reaches ENTRY as a number out of range, "x"
  // as a string.
  return type.integer && !text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Each fault the board applies, in row order, with each of its arguments.
template <class Visit>
void ForEachFault(const Board& board, Visit visit) {
  const toml::table* t = board.doc()["faults"].as_table();
  if (t == nullptr) return;
  for (const auto& row : Rows()) {
    const toml::node* n = t->get(row.name);
    // `name = false` leaves the fault out, just as if the key were absent.
    if (n == nullptr || (n->is_boolean() && !n->as_boolean()->get())) continue;
    // A list calls `visit` once per element, with a fresh FaultArg each time so nothing carries
    // over between arguments.
    for (const toml::node* a : Args(*n)) {
      FaultArg arg;
      arg.text = ArgText(*a);
      if (row.arg != nullptr) Accepted(board, "faults." + std::string(row.name), row.arg->parse(*a, &arg));
      visit(row, arg);
    }
  }
}

}  // namespace

const std::vector<FaultInfo>& Faults() {
  // Built once from Rows. The argument names point into the static ArgType objects, so they
  // outlive the list.
  static const std::vector<FaultInfo> faults = [] {
    std::vector<FaultInfo> out;
    for (const auto& r : Rows()) out.push_back({r.name, r.arg ? r.arg->name.c_str() : "", r.what});
    return out;
  }();
  return faults;
}

std::string FaultList() {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : Rows()) {
    std::string spec = f.name + (f.arg ? "=" + f.arg->name : "");
    // The widest "NAME=ARG" has to be known before any line can be padded, hence the two passes.
    width = std::max(width, spec.size());
    std::string what = f.what;
    if (f.arg) what += " (" + f.arg->name + ": " + f.arg->help + ")";
    rows.push_back({spec, what});
  }
  std::string out = "Faults, as --fault NAME[=ARG] or [faults] keys of a board:\n";
  // Pads to the widest entry plus two spaces: with a width of 20, an entry of 8 characters gets 14
  // spaces.
  for (const auto& [spec, what] : rows) out += "  " + spec + std::string(width + 2 - spec.size(), ' ') + what + "\n";
  return out;
}

// The rule checks each key under [faults]. Arguments are parsed here just for their problems;
// ForEachFault parses them again when the faults are applied.
SectionRule FaultsSection() {
  return {"faults",
          {},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            const FaultRow* f = Find(key);
            if (f == nullptr) return "unknown fault (the faults are " + Names() + ")";
            if (f->arg == nullptr) {
              if (!n.is_boolean()) return "expected true or false, found " + DescribeNode(n);
              return std::nullopt;
            }
            if (n.is_array() && n.as_array()->empty()) return "an empty list";
            // Such a fault refuses even a list of one element, since its effect cannot be
            // combined.
            if (f->once != nullptr && n.is_array()) return "one " + f->arg->noun + " (" + f->once + ")";
            for (const toml::node* a : Args(n)) {
              // Args unpacks a single level, so a list inside the list is caught here before the
              // type's parser sees it.
              if (a->is_array()) return "expected " + f->arg->name + " or a list of them";
              FaultArg arg;
              if (auto p = f->arg->parse(*a, &arg)) return *p;
            }
            return std::nullopt;
          },
          // The faults were expanded into the keys they stand for; BuildFaults
          // adds the rest once every section is built.
          [](const Board&, Platform&) {}};
}

void BuildFaults(const Board& board, Platform& platform, VariableStore* variables) {
  ForEachFault(board, [&](const FaultRow& row, const FaultArg& arg) {
    // Rows expressed wholly through board keys have no build step; ExpandFaults has dealt with
    // them.
    if (row.build) row.build(arg, platform, variables);
  });
}

// Turns "NAME" or "NAME=ARG" into an assignment under [faults]. Problems are not thrown but stored
// in the change, to surface when it is applied.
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
  const FaultRow* f = Find(c.name_);
  if (f == nullptr) return refuse("--fault " + spec + ": unknown fault (the faults are " + Names() + ")", true);
  if (f->arg == nullptr) {
    // `=true` and `=false` are accepted for a fault without an argument, so a command line can
    // also switch off one that the board file sets.
    c.arg_ = eq == std::string::npos ? "true" : spec.substr(eq + 1);
    if (c.arg_ != "true" && c.arg_ != "false") return refuse("--fault " + c.name_ + " takes no argument");
  } else {
    c.kind_ = f->arg->name;
    if (eq == std::string::npos || eq + 1 == spec.size()) return refuse("--fault " + c.name_ + " needs =" + c.kind_);
    std::string arg = spec.substr(eq + 1);
    // The user types no TOML quotes: 00:01.0 becomes "00:01.0", while 2 for a VC entry stays a
    // bare number.
    c.arg_ = IsNumber(*f->arg, arg) ? arg : Quoted(arg);
  }
  // From here on the fault is an ordinary assignment, such as faults.vc-negotiation-stuck=2.
  c.set_ = ParseAssignment("faults." + c.name_ + "=" + c.arg_);
  return c;
}

void Board::ApplyFault(const BoardChange& c) {
  // Without an argument there is nothing to collect in a list, and a change with a problem goes
  // straight to Assign.
  if (c.kind_.empty() || !c.set_.problem.empty()) return Assign(c.set_);
  // The same fault again adds to a list.
  const toml::table* t = doc_["faults"].as_table();
  const toml::node* old = t ? t->get(c.name_) : nullptr;
  if (old == nullptr) return Assign(c.set_);
  // Find cannot return null here: `kind_` is set only after the name was found.
  if (const char* once = Find(c.name_)->once) throw BoardError("--fault " + c.name_ + ": given twice; " + once);
  std::string list = "[";
  for (const toml::node* a : Args(*old)) {
    // Writes the earlier arguments back as TOML text, each in the form its type needs.
    list += (a->is_integer() ? std::to_string(a->as_integer()->get()) : Quoted(ArgText(*a))) + ", ";
  }
  // Replaces the old value by the longer list: 1 followed by 2 gives [1, 2], and a further 3 gives
  // [1, 2, 3]. Args reads a single value and a list alike, so both cases take this path.
  Assign(BoardChange::ParseAssignment("faults." + c.name_ + "=" + list + c.arg_ + "]"));
}

void AddFault(Board& board, const std::string& spec) { board.Apply({BoardChange::Fault(spec)}); }

// Returns a copy of the board with the keys of its faults set, and appends one entry to *applied
// for each fault and argument.
Board ExpandFaults(const Board& board, std::vector<Platform::Fault>* applied) {
  // The loop reads the [faults] table of `board` while assignments go to the copy, so the table
  // being walked does not change underneath it.
  Board out = board;
  ForEachFault(board, [&](const FaultRow& row, const FaultArg& arg) {
    applied->push_back({row.name, arg.text, row.what});
    // Faults with a build step alone are still listed as applied above; BuildFaults carries them
    // out later.
    if (!row.expand) return;
    Expansion keys{out.doc(), [&](const BoardChange::Assignment& a) {
                     try {
                       out.Assign(a, row.name);
                     } catch (const BoardError& e) {
                       // Adds the file and the fault, because the key in the inner message may be
                       // one the user never wrote.
                       throw BoardError(board.file() + ": faults." + row.name + ": " + e.what());
                     }
                   }};
    row.expand(arg, keys);
  });
  return out;
}

// Answers after a boot whether a fault listed by ExpandFaults had a chance to act. An unknown name
// or a row without a test counts as reached.
bool FaultReached(const Platform& p, const Platform::Fault& f) {
  const FaultRow* row = Find(f.name);
  if (row == nullptr || row->reached == nullptr) return true;
  FaultArg arg;
  arg.text = f.arg;
  if (row->arg != nullptr) {
    // The argument as the board gave it: an integer type's text is its number.
    toml::table v;
    if (IsNumber(*row->arg, f.arg)) {
      // Restores the type lost in the text, as the ENTRY parser refuses a string "2" but takes the
      // integer 2.
      v.insert("v", (int64_t)std::stoll(f.arg));
    } else {
      v.insert("v", f.arg);
    }
    // Text that no longer parses leaves no usable argument to test with, so the fault counts as
    // not reached.
    if (row->arg->parse(*v.get("v"), &arg)) return false;
  }
  return row->reached(p, arg);
}

}  // namespace sim
