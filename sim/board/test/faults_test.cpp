// Fault injection: every fault ends the boot (no hang of the model, no
// crash), the report names the fault, and the module does what it must for
// that case.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "linkforge/peg/peg_data_record.h"
#include "sim/board/faults.h"
#include "sim/board/test/refusals.h"
#include "sim/report/report.h"
#include "sim/boot/testing.h"

namespace sim {
namespace {

// The settling scan runs: calibration on, the scan condition of B0:D1:F0 met.
const std::vector<std::string> kSettling = {"policy.PegRxCalibration=1", "registers.\"00:01.0+0x214\"=0x00070001"};

struct Outcome {
  Boot boot;
  nlohmann::json json;
  std::string text;
};

Outcome BootWithFault(const std::string& fault, const std::vector<std::string>& sets) {
  Board b = testing::DefaultBoard(sets);
  AddFault(b, fault);
  VariableStore store;
  Outcome o{RunBoot(b, &store), {}, {}};
  o.json = JsonReport(o.boot);
  o.text = TextReport(o.boot, "fault");
  return o;
}

const nlohmann::json& Port(const nlohmann::json& j, const std::string& name) {
  for (const auto& p : j["peg"]["ports"]) {
    if (p["port"] == name) return p;
  }
  static const nlohmann::json none;
  return none;
}

TEST(Faults, EachFaultEndsTheBootWithTheDocumentedBehaviour) {
  struct Case {
    std::string fault;
    std::vector<std::string> sets;
    const char* status;  // entry status; "" when the entry does not return
    bool halted;
    std::vector<std::string> hangs;  // where polls stuck
    std::function<void(const Outcome&)> check;
  } cases[] = {
      {"peg-training-stuck=00:01.0", {}, "EFI_SUCCESS", false, {"00:01.0+0x0b2"},
       [](const Outcome& o) {
         EXPECT_TRUE(Port(o.json, "00:01.0")["link_training"]);  // the port stays in use, still training
         EXPECT_EQ(Port(o.json, "00:01.0")["class"], "stuck");
         EXPECT_EQ(Port(o.json, "00:01.0")["reason"], "training-stuck");
         EXPECT_NE(o.text.find("00:01.0  yes     visited     stuck"), std::string::npos) << o.text;
       }},
      {"dmi-training-stuck", {}, "EFI_SUCCESS", false, {"dmi+0x08a", "dmi+0x08a"},
       [](const Outcome& o) { EXPECT_TRUE(o.json["dmi"]["link_training"]); }},  // both retrains give up, boot goes on
      {"vc-negotiation-stuck=1", {}, "EFI_SUCCESS", false, {"dmi+0x026"},
       [](const Outcome& o) { EXPECT_TRUE(o.json["dmi"]["vc"][1]["enabled"]); }},
      {"card-vanishes=00:01.0", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         // The port lost its card: classified empty, disabled and hidden; no card saved.
         EXPECT_EQ(Port(o.json, "00:01.0")["class"], "vacant");
         EXPECT_TRUE(Port(o.json, "00:01.0")["hidden"]);
         EXPECT_EQ(o.json["sa_peg_data"].get<std::string>().substr(0, 8), "ffffffff");
       }},
      {"lanes-never-settle", kSettling, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         // The scan stops after its last pass and programs each median.
         const auto& p = o.json["gen3"]["settling"][0]["lanes"][0]["params"][0];
         EXPECT_EQ(p["seen"], (std::vector<int>{20, 22, 24}));
         EXPECT_EQ(p["written"], 22);
       }},
      {"lanes-eleven-values", kSettling, "", true, {},
       [](const Outcome& o) {
         EXPECT_EQ(o.json["halt"]["post80"], std::vector<int>{0xEE15});
         EXPECT_EQ(o.json["halt"]["post84"], std::vector<int>{0xEE});
       }},
      {"all-ones=00:01.0", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         EXPECT_EQ(Port(o.json, "00:01.0")["class"], "vacant");  // a port reading all ones is treated as empty
         EXPECT_EQ(o.json["peg"]["port_disable_mask"], 15);
       }},
      {"all-ones=00:02.0", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_EQ(o.json["peg"]["port_disable_mask"], 7); }},  // PEG unaffected
      {"no-ppi=stall", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.json["peg"]["link_wait"].is_null());  // no timed wait, ports left at reset
         EXPECT_EQ(o.json["peg"]["port_disable_mask"], 0);
       }},
      {"no-ppi=variable", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_FALSE(o.json["peg_data_hob"].is_null()); }},
      {"no-ppi=hub-window", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_EQ(o.json["dmi"]["retrains"], 0); }},  // DMI tuning touches nothing
      {"no-ppi=hub-dmi", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         EXPECT_FALSE(o.json["dmi"]["vc"][1]["enabled"]);  // channels need both ends
         EXPECT_EQ(o.json["dmi"]["link_capabilities_speed"], 1);
       }},
      {"no-ppi=dmi-tc-vc", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_FALSE(o.json["dmi"]["vc"][1]["enabled"]); }},
      {"no-ppi=policy", {}, "EFI_NOT_FOUND", false, {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.json["peg_data_hob"].is_null());
         size_t hw = 0;
         for (const auto& e : const_cast<Outcome&>(o).boot.machine().trace.events()) hw += e.IsHardware();
         EXPECT_EQ(hw, 0u);  // without the policy nothing is touched
       }},
      {"create-hob-fails", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.json["peg_data_hob"].is_null());
         EXPECT_EQ(Port(o.json, "00:01.0")["class"], "active");  // bring-up goes on without the record
       }},
      {"pool-fails", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_FALSE(o.json["peg_data_hob"].is_null()); }},  // no saved data loaded
      {"notify-ppi-fails", {"boot.mode=17"}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) {
         EXPECT_TRUE(const_cast<Outcome&>(o).boot.machine().software_smis().empty());  // no end-of-PEI callback
         EXPECT_EQ(Port(o.json, "00:01.0")["class"], "active");                          // the bring-up ran
         for (const auto& p : o.json["phases"]) {
           if (p["name"] == "InitPegPorts") {
             EXPECT_EQ(p["status"], "EFI_OUT_OF_RESOURCES");
           }
         }
       }},
      {"sa-peg-data=ffff", {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_EQ(o.json["sa_peg_data"].get<std::string>().size(), 48u); }},
      {"sa-peg-data=" + std::string(48, 'f'), {}, "EFI_SUCCESS", false, {},
       [](const Outcome& o) { EXPECT_EQ(Port(o.json, "00:01.0")["class"], "active"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Outcome o = BootWithFault(c.fault, c.sets);
    EXPECT_EQ(o.boot.entry_returned ? StatusName(o.boot.status) : "", c.status);
    EXPECT_EQ(o.boot.halted, c.halted);
    std::vector<std::string> hangs;
    for (const auto& h : o.boot.hangs) hangs.push_back(h.where);
    EXPECT_EQ(hangs, c.hangs);
    // The report names the fault.
    std::string name = c.fault.substr(0, c.fault.find('='));
    ASSERT_EQ(o.json["faults"].size(), 1u);
    EXPECT_EQ(o.json["faults"][0]["name"], name);
    EXPECT_NE(TextReport(o.boot, "t").find("faults applied\n  " + name), std::string::npos);
    c.check(o);
  }
}

// A fault is reached only when the boot met its condition, as the hardware
// and the PEI core saw it; one set up but never met is "not reached".
TEST(Faults, FaultsTheBootNeverMetAreNotReached) {
  struct Case {
    std::vector<std::string> faults;
    std::vector<std::string> sets;
    std::vector<bool> reached;
  } cases[] = {
      {{"lanes-eleven-values"}, kSettling, {true}},
      {{"lanes-eleven-values"}, {}, {false}},  // the settling scan did not run
      {{"lanes-never-settle"}, {}, {false}},
      {{"peg-training-stuck=00:01.0"}, {}, {true}},
      {{"peg-training-stuck=00:06.0"}, {}, {false}},  // no card there: never retrained
      {{"card-vanishes=00:01.1"}, {}, {false}},
      {{"vc-negotiation-stuck=3"}, {}, {false}},  // VC entry 3 never enabled
      {{"all-ones=00:01.0"}, {}, {true}},
      {{"all-ones=00:05.0"}, {}, {false}},
      {{"sa-peg-data=00"}, {}, {true}},
      // Without the policy the module stops before it needs anything else.
      {{"no-ppi=policy", "no-ppi=stall", "create-hob-fails", "pool-fails"}, {}, {true, false, false, false}},
      {{"notify-ppi-fails"}, {}, {true}},  // the entry registers the memory-discovered callback on every boot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults[0] + (c.sets.empty() ? "" : " with " + c.sets[0]));
    Board b = testing::DefaultBoard(c.sets);
    for (const auto& f : c.faults) AddFault(b, f);
    VariableStore store;
    Boot boot = RunBoot(b, &store);
    nlohmann::json j = JsonReport(boot);
    ASSERT_EQ(j["faults"].size(), c.reached.size());
    std::string text = TextReport(boot, "t");
    for (size_t i = 0; i < c.reached.size(); ++i) {
      EXPECT_EQ(j["faults"][i]["reached"], c.reached[i]) << j["faults"][i].dump();
    }
    bool any_missed = std::find(c.reached.begin(), c.reached.end(), false) != c.reached.end();
    EXPECT_EQ(text.find("faults not reached") != std::string::npos, any_missed) << text;
  }
}

// The board key a fault set, by its parts (quoted parts may hold dots).
const toml::node* At(const Board& b, const std::vector<std::string>& parts) {
  const toml::node* n = &b.doc();
  for (const auto& part : parts) {
    const toml::table* t = n->as_table();
    n = t ? t->get(part) : nullptr;
    if (n == nullptr) return nullptr;
  }
  return n;
}

std::string Toml(const toml::node* n) {
  if (n == nullptr) return "(absent)";
  std::ostringstream out;
  n->visit([&](const auto& v) { out << toml::toml_formatter(v, toml::format_flags::none); });
  return out.str();
}

// Every row of the fault table: its argument's type refuses a wrong one with
// its words, the fault becomes the board keys it stands for (or builds what
// it does beyond them), and a boot that meets its condition reaches it.
TEST(Faults, EachRowRefusesAWrongArgumentExpandsAndIsReached) {
  using Keys = std::vector<std::pair<std::vector<std::string>, std::string>>;
  struct Case {
    std::string fault;                // with a good argument
    std::string wrong;                // its argument wrong; "" for a fault without one
    std::string refused;              // what the wrong one is refused with
    Keys keys;                        // board keys after expansion, as TOML
    std::vector<std::string> sets = {};  // what the boot needs to meet the fault
    std::function<void(const Platform&, const VariableStore&)> built = nullptr;
  };
  const std::string lanes = "[ 20, 22, 24 ]";
  const std::vector<Case> cases = {
      {"peg-training-stuck=00:01.0", "00:02.0", "\"00:02.0\" is not a PEG port (00:01.0, 00:01.1, 00:01.2, 00:06.0)",
       {{{"peg", "00:01.0", "training_reads"}, "-1"}}},
      {"dmi-training-stuck", "", "", {{{"dmi", "link_training_reads"}, "-1"}}},
      {"vc-negotiation-stuck=1", "4", "expected a VC entry 0..3, found 4",
       {{{"dmi", "vc_negotiation_reads"}, "[ 2, -1, 2, 2 ]"}}},
      {"card-vanishes=00:01.0", "00:06.1", "\"00:06.1\" is not a PEG port (00:01.0, 00:01.1, 00:01.2, 00:06.0)",
        {{{"peg", "00:01.0", "card_vanishes"}, "true"}}},
      {"lanes-never-settle", "", "",
       {{{"lane_params", "dev1:0:49"}, lanes}, {{"lane_params", "dev1:15:54"}, lanes},
        {{"lane_params", "dev6:3:54"}, lanes}, {{"lane_params", "dev1:16:49"}, "(absent)"},
        {{"lane_params", "dev1:0:55"}, "(absent)"}},
       kSettling},
      {"lanes-eleven-values", "", "",
       {{{"lane_params", "dev1:0:49"}, "[ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 ]"},
        {{"lane_params", "dev6:0:49"}, "[ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 ]"},
        {{"lane_params", "dev1:1:49"}, "(absent)"}},
       kSettling},
      {"all-ones=00:01.0", "00:01", "\"00:01\" is not a function BB:DD.F (bus 00..7f, device 00..1f, function 0..7)", {}, {},
       [](const Platform& p, const VariableStore&) {
         EXPECT_EQ(p.machine.all_ones, std::set<uint32_t>{Bdf(0, 1, 0)});
       }},
      {"no-ppi=hub-dmi", "smbus",
       "\"smbus\" is no platform PPI (stall, variable, hub-window, hub-dmi, dmi-tc-vc, policy)",
       {{{"boot", "hub_dmi_ppi"}, "false"}}},
      {"create-hob-fails", "", "", {{{"boot", "create_hob_fails"}, "true"}}},
      {"pool-fails", "", "", {{{"boot", "pool_fails"}, "true"}}},
      {"notify-ppi-fails", "", "", {{{"boot", "notify_ppi_fails"}, "true"}}},
      {"sa-peg-data=0102", "0g", "\"0g\" is not a string of hex bytes", {}, {},
       [](const Platform&, const VariableStore& store) {
         const auto* v = store.Get(u"SaPegData", linkforge::kSaPegDataVariableGuid);
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(*v, (std::vector<uint8_t>{1, 2}));
       }},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    const std::string name = c.fault.substr(0, c.fault.find('='));
    SCOPED_TRACE(name);
    covered.insert(name);
    const FaultInfo* info = nullptr;
    for (const auto& f : Faults()) {
      if (name == f.name) info = &f;
    }
    ASSERT_NE(info, nullptr);
    const bool takes_arg = *info->arg != '\0';
    ASSERT_EQ(takes_arg, !c.wrong.empty()) << "a case gives a wrong argument exactly when the fault takes one";
    // The argument's type: a missing, a superfluous or a wrong argument.
    Board b = testing::DefaultBoard(c.sets);
    if (takes_arg) {
      EXPECT_EQ(testing::BoardErrorOf([&] { AddFault(b, name); }), "--fault " + name + " needs =" + info->arg);
      EXPECT_EQ(testing::BoardErrorOf([&] { AddFault(b, name + "=" + c.wrong); }),
                DefaultBoardPath() + ": faults." + name + ": " + c.refused + " (from --set faults." + name + ")");
    } else {
      EXPECT_EQ(testing::BoardErrorOf([&] { AddFault(b, name + "=1"); }), "--fault " + name + " takes no argument");
    }
    EXPECT_FALSE(b.doc().contains("faults")) << "a refused fault leaves the board as it was";
    // The expansion, and what the fault applied says.
    AddFault(b, c.fault);
    std::vector<Platform::Fault> applied;
    Board expanded = ExpandFaults(b, &applied);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].name, name);
    EXPECT_EQ(applied[0].arg, takes_arg ? c.fault.substr(name.size() + 1) : "");
    EXPECT_EQ(applied[0].what, info->what);
    for (const auto& [parts, value] : c.keys) EXPECT_EQ(Toml(At(expanded, parts)), value) << parts.back();
    EXPECT_EQ(expanded.SetNote(c.keys.empty() ? "" : c.keys[0].first[0],
                               c.keys.empty() || c.keys[0].first.size() < 2 ? "" : c.keys[0].first[1]),
              c.keys.empty() ? "" : " (from the fault " + name + ")");
    // The boot meets it.
    VariableStore store;
    Boot boot = RunBoot(b, &store);
    ASSERT_EQ(boot.platform->faults.size(), 1u);
    EXPECT_TRUE(FaultReached(*boot.platform, boot.platform->faults[0]));
    if (c.built) {
      VariableStore fresh;
      auto p = BuildPlatform(b, &fresh);
      c.built(*p, fresh);
    }
  }
  for (const auto& f : Faults()) EXPECT_TRUE(covered.count(f.name)) << f.name << " has no case";
}

TEST(Faults, FaultKeysAreValidatedAndRepeatedFaultsAccumulate) {
  const std::vector<testing::Refusal<>> cases = {
      {"no-such-fault", "unknown fault"},
      {"peg-training-stuck", "needs =PORT"},
      {"peg-training-stuck=00:02.0", "is not a PEG port"},
      {"vc-negotiation-stuck=4", "expected a VC entry 0..3"},
      {"all-ones=zz", "is not a function"},
      {"no-ppi=smbus", "is no platform PPI"},
      {"sa-peg-data=xyz", "not a string of hex bytes"},
      {"pool-fails=3", "takes no argument"},
  };
  testing::ExpectRefused(cases, [](const std::string& fault) {
    Board b = testing::DefaultBoard();
    return testing::BoardErrorOf([&] { AddFault(b, fault); });
  });
  // The store holds one SaPegData: a second one is refused, never a crash
  // (a list reached the platform build as a string once).
  {
    Board b = testing::DefaultBoard();
    AddFault(b, "sa-peg-data=00");
    EXPECT_THROW(AddFault(b, "sa-peg-data=0102"), BoardError);
    EXPECT_EQ(b.doc()["faults"]["sa-peg-data"].value<std::string>(), "00");
    EXPECT_NE(testing::BoardErrorOf({"faults.sa-peg-data=[\"00\", \"0102\"]"}).find("the store holds one SaPegData"),
              std::string::npos);
  }
  Board b = testing::DefaultBoard({"policy.DmiVc2Enable=1"});
  AddFault(b, "vc-negotiation-stuck=1");
  AddFault(b, "vc-negotiation-stuck=2");
  AddFault(b, "pool-fails=false");  // a fault switched off is no fault
  VariableStore store;
  Boot boot = RunBoot(b, &store);
  ASSERT_EQ(boot.platform->faults.size(), 2u);
  ASSERT_EQ(boot.hangs.size(), 2u);
  EXPECT_EQ(boot.hangs[0].where, "dmi+0x026");
  EXPECT_EQ(boot.hangs[1].where, "dmi+0x032");
}

}  // namespace
}  // namespace sim
