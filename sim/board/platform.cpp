// The core sections of a board file and building a platform from them.
#include "sim/board/board.h"
#include "sim/board/faults.h"
#include "sim/board/policy_fields.h"
#include "sim/board/sections.h"

namespace sim {

namespace {

using Type = KeyRule::Type;

// Turns a board into a Platform through a list of section rules, which can check keys, apply
// values and check the board as a whole. BuildPlatform runs every apply step on one Platform in
// the order of BoardSections, so later sections see and may change what earlier ones built. Work
// that needs the PEI core is queued in after_pei and runs once that core exists. CheckPlatform
// runs the check steps over a sketch of the bus 0 functions instead. Both first expand a [faults]
// section into ordinary board keys.
const toml::table* Section(const Board& b, const std::string& name) { return b.doc()[name].as_table(); }

// Each function of pci.functions (validated: every entry parses).
template <typename Visit>
void ForEachListedFunction(const Board& b, Visit visit) {
  const toml::table* t = Section(b, "pci");
  if (t == nullptr || !t->get("functions")) return;
  for (const auto& e : *t->get("functions")->as_array()) {
    std::string problem;
    visit(*ParseFunction(std::string(e.as_string()->get()), &problem));
  }
}

}  // namespace

// Lies outside the unnamed namespace so that other files get the same ID, default included, that
// the cpu section pokes at offset 0x02.
uint16_t HostBridgeDeviceId(const Board& board) {
  return (uint16_t)board.Int("cpu", "device_id", kDefaultHostBridgeDeviceId);
}

namespace {

// Function 00:00.0 exists on every built platform, because this section's apply step runs even
// when the board has no [cpu].
SectionRule CpuSection() {
  return {"cpu",
          {{"device_id", Type::Integer, 0, 0xFFFF},
           {"stepping", Type::Integer, 0, 15},
           {"msr_0x17", Type::Integer, 0, INT64_MAX},
           {"cpuid_1_eax", Type::Integer, 0, 0xFFFFFFFF}},
          nullptr,
          [](const Board& b, Platform& p) {
            RegisterFile& hb = p.machine.AddFunction(0, 0, 0);
            hb.Poke(0x00, Machine::kModelVendorId, 2);
            hb.Poke(0x02, HostBridgeDeviceId(b), 2);
            hb.Poke(0x0A, 0x0600, 2);  // host bridge class
            // Keys left out keep the model's processor: its signature, its
            // stepping (bits 3:0, whatever cpuid_1_eax gives) and MSRs that read 0.
            Machine::Cpu& cpu = p.machine.cpu;
            // Must be read before the next line replaces leaf1[0]. If the model's value ends in 5
            // and the board gives only a cpuid_1_eax ending in 0, the stepping passed on is 5;
            // read afterwards it would be 0.
            const int64_t stepping = b.Int("cpu", "stepping", cpu.leaf1[0] & 0xF);
            cpu.leaf1[0] = (uint32_t)b.Int("cpu", "cpuid_1_eax", cpu.leaf1[0]);
            p.machine.set_stepping((uint8_t)stepping);
            // The lookup yields null when the table or the key is missing, so the MSR entry is
            // created only for a board that gives it.
            if (const auto* msr = b.doc()["cpu"]["msr_0x17"].as_integer()) cpu.msrs[0x17] = (uint64_t)msr->get();
          },
          nullptr,
          [](const Board&, PlatformSketch& sketch) { sketch.functions.insert({0, 0}); }};
}

// The keys come from the PolicyFields table, so a field added there becomes a board key with its
// range and length, with no change here.
SectionRule PolicySection() {
  SectionRule s{"policy", {}, nullptr, nullptr};
  for (const auto& f : PolicyFields()) {
    // The largest value that fits the element: width 1 gives (1 << 8) - 1 = 255 and width 2 gives
    // 65535. Widths of 4 and more share the 32-bit limit.
    int64_t max = f.width >= 4 ? 0xFFFFFFFFll : (1ll << (8 * f.width)) - 1;
    s.keys.push_back({f.name, f.count > 1 ? Type::IntegerArray : Type::Integer, 0, max, f.count});
  }
  s.apply = [](const Board& b, Platform& p) {
    // Deferred because the policy lives in the PEI core's memory, and p.pei is still null while
    // sections apply. The step holds the board by reference, so it may run only while that board
    // lives; BuildPlatform runs it before its expanded copy goes out of scope.
    p.after_pei.push_back([&b](Platform& p) {
      LowMemory& mem = p.pei->memory();
      // The initialisers follow the member order of PolicyView, so a new part must be added at the
      // same position in both.
      PolicyView view{mem.New<linkforge::AgentPolicy>(), mem.New<linkforge::PlatformData>(),
                      mem.New<linkforge::GraphicsConfig>(), mem.New<linkforge::MemoryMapConfig>(),
                      mem.New<linkforge::LinkConfig>()};
      linkforge::AgentPolicy* root = view.root;
      root->PlatformData = LowMemory::Address(view.platform_data);
      root->GraphicsConfig = LowMemory::Address(view.graphics_config);
      root->MemoryMapConfig = LowMemory::Address(view.memory_map_config);
      root->LinkConfig = LowMemory::Address(view.link_config);
      p.policy = root;
      p.policy_view = view;
      // A board without [policy] still gets all five structures, linked together, with no field
      // values written from the board.
      if (const toml::table* t = Section(b, "policy")) {
        for (const auto& f : PolicyFields()) {
          const toml::node* n = t->get(f.name);
          if (n == nullptr) continue;
          if (f.count == 1) {
            view.Set(f, 0, (uint64_t)n->as_integer()->get());
          } else {
            // Reads exactly f.count elements without checking the array's length, so it relies on
            // validation against the count given in the key rule.
            for (unsigned i = 0; i < f.count; ++i) view.Set(f, i, (uint64_t)(*n->as_array())[i].as_integer()->get());
          }
        }
      }
      // p.policy and the view are set even when the PPI is left out, so host code can still read
      // the structures. install_policy is final by now, since every section has applied before
      // this step runs.
      if (p.install_policy) p.pei->InstallPlatformPpi(linkforge::kAgentPolicyGuid, root);
    });
  };
  return s;
}

// Only records choices. They take effect because BuildPlatform passes pei_options to the PeiCore
// constructor after all sections have applied.
SectionRule BootSection() {
  return {"boot",
          {{"mode", Type::Integer, 0, 0xFFFFFFFF},
           {"agent_policy", Type::Boolean},
           {"stall_ppi", Type::Boolean},
           {"variable_ppi", Type::Boolean},
           {"hub_window_ppi", Type::Boolean},
           {"hub_dmi_ppi", Type::Boolean},
           {"dmi_tc_vc_ppi", Type::Boolean},
           {"pool_fails", Type::Boolean},
           {"create_hob_fails", Type::Boolean},
           {"get_boot_mode_fails", Type::Boolean},
           {"notify_ppi_fails", Type::Boolean}},
          nullptr,
          [](const Board& b, Platform& p) {
            // Keys left out keep the PEI core's defaults (the platform PPIs
            // of the hub are read by [hub]).
            PeiCore::Options& o = p.pei_options;
            o.boot_mode = (EFI_BOOT_MODE)b.Int("boot", "mode", o.boot_mode);
            p.install_policy = InstallsPolicy(b);
            o.stall_ppi = b.Bool("boot", "stall_ppi", o.stall_ppi);
            o.variable_ppi = b.Bool("boot", "variable_ppi", o.variable_ppi);
            o.fail_pool = b.Bool("boot", "pool_fails", o.fail_pool);
            o.fail_create_hob = b.Bool("boot", "create_hob_fails", o.fail_create_hob);
            o.fail_get_boot_mode = b.Bool("boot", "get_boot_mode_fails", o.fail_get_boot_mode);
            o.fail_notify_ppi = b.Bool("boot", "notify_ppi_fails", o.fail_notify_ppi);
          }};
}

SectionRule PciSection() {
  return {"pci",
          {{"functions", Type::String}},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            if (key != "functions") return "unknown key";
            if (!n.is_array()) return "expected an array of \"BB:DD.F\" strings";
            for (const auto& e : *n.as_array()) {
              std::string problem;
              if (!e.is_string()) return "element " + DescribeNode(e) + " is not a function \"BB:DD.F\"";
              std::string text(e.as_string()->get());
              std::optional<Location> loc = ParseFunction(text, &problem);
              if (!loc) {
                return "element " + text + " is not a function BB:DD.F (two hex digits each for bus and device, " +
                       "function 0..7; bus 00..7f, device 00..1f)";
              }
              // ParseFunction also accepts higher buses, so \"01:00.0\" parses and is refused only
              // here. The sketch depends on this, as it stores device and function without a bus.
              if (loc->bus != 0) {
                return "element " + std::string(e.as_string()->get()) +
                       ": only bus 0 is listed here; buses below are reached through bridges ([behind], a [peg] card)";
              }
            }
            return std::nullopt;
          },
          [](const Board& b, Platform& p) {
            ForEachListedFunction(b, [&](const Location& loc) {
              RegisterFile& f = p.machine.AddFunction(loc.bus, loc.device, loc.function);
              // Fills in only IDs that still read 0, so that a function which already has an
              // identity keeps it. The cpu section applies earlier, so a nonzero host bridge ID is
              // not replaced when 00:00.0 is listed too.
              if (f.Peek(0, 2) == 0) f.Poke(0, Machine::kModelVendorId, 2);
              if (f.Peek(2, 2) == 0) f.Poke(2, kPlainFunctionDeviceId, 2);
            });
          },
          nullptr,
          [](const Board& b, PlatformSketch& sketch) {
            ForEachListedFunction(b, [&](const Location& loc) { sketch.functions.insert({loc.device, loc.function}); });
          }};
}

// Shared by the check and the apply step, so an absent function is reported in the same words
// whichever finds it.
std::string NotPresent(const Board& b, const std::string& key) {
  return b.file() + ": registers." + key + ": the function is not present (list it in pci.functions; B0:D2:F0 is [igd]'s)" +
         b.SetNote("registers", key);
}

// Keys here are locations, not fixed names, so the key list is empty and each key is parsed
// instead.
SectionRule RegistersSection() {
  return {"registers",
          {},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            std::string problem;
            if (!ParseLocation(key, &problem)) return problem;
            // TOML integers are signed 64-bit. This admits 0 to 4294967295 and refuses -1 and
            // 4294967296, so the cast to uint32_t in the apply step loses nothing.
            if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > 0xFFFFFFFFll) {
              return "expected a 32-bit value, found " + DescribeNode(n);
            }
            return std::nullopt;
          },
          [](const Board& b, Platform& p) {
            const toml::table* t = Section(b, "registers");
            if (t == nullptr) return;
            // toml++ iterates a table in sorted key order, not file order. A key starting 00:01.0
            // thus comes before one starting 01:00.0, and a bridge's bus numbers are poked before
            // functions below it are looked up.
            for (const auto& [k, n] : *t) {
              std::string problem;
              Location loc = *ParseLocation(std::string(k.str()), &problem);
              uint32_t v = (uint32_t)n.as_integer()->get();
              switch (loc.space) {
                case Location::Space::Config: {
                  // Looked up afresh for each register, because an earlier poke may have changed
                  // which function a bus number reaches.
                  RegisterFile* f = p.machine.Function(loc.bus, loc.device, loc.function);
                  if (f == nullptr) throw BoardError(NotPresent(b, std::string(k.str())));
                  f->Poke(loc.offset, v);
                  break;
                }
                case Location::Space::Mch: p.machine.mch().Poke(loc.offset, v); break;
                case Location::Space::Dmi: p.machine.dmi().Poke(loc.offset, v); break;
                case Location::Space::Aux: p.machine.aux().Poke(loc.offset, v); break;
                case Location::Space::Hub: p.machine.hub().Poke(loc.offset, v); break;
                case Location::Space::Io: p.machine.IoPoke((uint16_t)loc.offset, v); break;
              }
            }
          },
          [](const std::string& key) {
            std::string problem;
            return ParseLocation(key, &problem).has_value();
          },
          [](const Board& b, PlatformSketch& sketch) {
            const toml::table* t = Section(b, "registers");
            if (t == nullptr) return;
            bool below = false;
            for (const auto& [k, n] : *t) {
              std::string problem;
              Location loc = *ParseLocation(std::string(k.str()), &problem);
              // The other spaces need no function to be present, so there is nothing to look for
              // in the sketch.
              if (loc.space != Location::Space::Config) continue;
              if (loc.bus != 0) {
                below = true;
              } else if (!sketch.Has(loc.device, loc.function)) {
                // Bus 0 can be judged from the sketch alone, because the sections that add or
                // remove functions there have had their check steps run before this one.
                throw BoardError(NotPresent(b, std::string(k.str())));
              }
            }
            // A function below a bridge is reached through the bus numbers
            // the registers before it may give the bridge: the machine is
            // built as far as the registers to see whether it is.
            if (below) {
              // The trial platform is thrown away and only a BoardError from it matters. Its
              // after_pei steps never run, as it has no PEI core.
              auto dry = std::make_unique<Platform>();
              for (const auto& s : BoardSections()) {
                s.apply(b, *dry);
                // Stops once the registers have been applied, which is where an absent function
                // throws. The comparison needs the rule to keep this exact name; otherwise the
                // later sections would be applied as well.
                if (s.name == "registers") break;
              }
            }
          }};
}

SectionRule TimingSection() {
  return {"timing",
          {{"mmio_read_ns", Type::Integer, 0, 1000000},
           {"mmio_write_ns", Type::Integer, 0, 1000000},
           {"io_ns", Type::Integer, 0, 1000000}},
          nullptr,
          [](const Board& b, Platform& p) {
            // The fallback is the value the machine already holds, so an absent key changes
            // nothing. The upper limit of 1000000 ns fits easily in 32 bits.
            p.machine.timing.mmio_read_ns = (uint32_t)b.Int("timing", "mmio_read_ns", p.machine.timing.mmio_read_ns);
            p.machine.timing.mmio_write_ns = (uint32_t)b.Int("timing", "mmio_write_ns", p.machine.timing.mmio_write_ns);
            p.machine.timing.io_ns = (uint32_t)b.Int("timing", "io_ns", p.machine.timing.io_ns);
          }};
}

}  // namespace

// The list is built on the first call and then shared, so the returned reference stays valid and
// every caller sees the same order.
const std::vector<SectionRule>& BoardSections() {
  // Order matters for building: functions exist before registers are set.
  static const std::vector<SectionRule> sections = [] {
    std::vector<SectionRule> s = {CpuSection(), PciSection(), BootSection(), PolicySection(), VariablesSection()};
    for (auto& extra : LinkSections()) s.push_back(std::move(extra));
    for (auto& extra : PegSections()) s.push_back(std::move(extra));
    for (auto& extra : SizingSections()) s.push_back(std::move(extra));
    s.push_back(TimingSection());
    // Follows every section that creates or removes functions, so that explicit register values
    // land on finished functions and are not overwritten by those sections' defaults.
    s.push_back(RegistersSection());
    s.push_back(FaultsSection());
    return s;
  }();
  return sections;
}

// Returns nothing: a problem is reported by the exception a check step throws, and the first one
// ends the run.
void CheckPlatform(const Board& given) {
  std::vector<Platform::Fault> applied;
  std::optional<Board> expanded;
  if (given.doc().contains("faults")) expanded.emplace(ExpandFaults(given, &applied));
  // Refers either to the caller's board or to the expanded copy, so `expanded` has to stay in
  // scope for as long as `board` is used.
  const Board& board = expanded ? *expanded : given;
  PlatformSketch sketch;
  for (const auto& s : BoardSections()) {
    if (s.check) s.check(board, sketch);
  }
}

std::unique_ptr<Platform> BuildPlatform(const Board& given, VariableStore* variables) {
  auto p = std::make_unique<Platform>();
  // Faults become the board keys they stand for.
  std::optional<Board> expanded;
  if (given.doc().contains("faults")) expanded.emplace(ExpandFaults(given, &p->faults));
  const Board& board = expanded ? *expanded : given;
  // Every section applies, present or not, so defaults hold for absent ones.
  for (const auto& s : BoardSections()) s.apply(board, *p);
  // Runs after all sections but before the PEI core exists, so p->pei is null here, while changes
  // to pei_options still reach the constructor below.
  BuildFaults(board, *p, variables);
  p->pei = std::make_unique<PeiCore>(p->machine, p->pei_options, variables);
  // Steps run in the order sections queued them. A step must not append to after_pei, since
  // growing the vector would invalidate this loop.
  for (auto& step : p->after_pei) step(*p);
  return p;
}

}  // namespace sim
