// Causes: each board, --set and --fault below gives its word for what
// bounded a PEG link, why no preset was searched or some never tried, what
// set the DMI link, what became of the saved data and which row MmioSize
// stands in.
#include <gtest/gtest.h>

#include "sim/boot/testing.h"
#include "sim/report/report.h"

namespace sim {
namespace {

// Runs whole simulated boots and checks the words and sentences that the JSON report gives for
// their outcome. A Scenario names a board file plus the settings and faults laid over it; BoardOf
// turns it into a Board, and ReportOf boots that board and renders the report. Each test walks a
// table of scenarios, comparing the stable word exactly and the sentence by a part of it. Every
// ReportOf call starts from its own variable store, so no case sees what another one saved.
struct Scenario {
  std::string board = "boards/default.toml";
  std::vector<std::string> sets, faults;
};
// The path is relative to the source tree, since BoardOf puts LF_SOURCE_DIR in front of it.
// Settings and faults stay empty.
Scenario OnBoard(const char* board) {
  Scenario s;
  s.board = board;
  return s;
}
// Keeps the default board from Scenario, so a case built this way differs from the plain boot only
// by what it lists.
Scenario Sets(std::vector<std::string> sets, std::vector<std::string> faults = {}) {
  Scenario s;
  s.sets = std::move(sets);
  s.faults = std::move(faults);
  return s;
}
Scenario Faults(std::vector<std::string> faults) { return Sets({}, std::move(faults)); }

// Settings go into the change list ahead of faults, each in the order the case gives them, and the
// whole list is applied in one call.
Board BoardOf(const Scenario& run) {
  Board board = Board::Load(std::string(LF_SOURCE_DIR) + "/" + run.board);
  std::vector<BoardChange> changes;
  for (const auto& s : run.sets) changes.push_back(BoardChange::Set(s));
  for (const auto& f : run.faults) changes.push_back(BoardChange::Fault(f));
  board.Apply(changes);
  return board;
}

// The report of one boot (of a second one on the first's store when `warm`).
nlohmann::json ReportOf(const Scenario& run, bool warm = false) {
  // Seeding happens once, before any boot. A warm run therefore starts its second boot from
  // whatever the first left in the store, with the same board, settings and faults in force for
  // both boots.
  Board board = BoardOf(run);
  VariableStore store;
  SeedVariables(board, store);
  // Only this boot's effect on the store matters, so its result is dropped.
  if (warm) RunBoot(board, &store);
  Boot boot = RunBoot(board, &store);
  return JsonReport(boot);
}

// Finds the port by its name rather than its position, and gives a JSON null when the report has
// no such port. Callers assert on that null before they read the port's fields.
nlohmann::json PortOf(const nlohmann::json& report, const std::string& name) {
  for (const auto& p : report["peg"]["ports"]) {
    if (p["port"] == name) return p;
  }
  return nullptr;
}

// The type is tested first because get on a null or a number would throw and end the test, where a
// plain false lets the expectation fail and print the value.
bool Has(const nlohmann::json& text, const std::string& part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

const std::string kDefaultCardD6 = "peg.\"00:06.0\".endpoint_id=0x7D827E57";

// The last case uses the board that loses lanes in the width test below, yet expects "none" here:
// speed and width are bounded independently, and a narrow link can still run at full speed.
TEST(Causes, WhatBoundsEachLinksSpeed) {
  struct Case {
    const char* name;
    Scenario run;
    const char* port;
    const char* word;
    const char* text;  // part of speed_limit_text
  } cases[] = {
      {"highest", Scenario(), "00:01.0", "none", "8.0 GT/s"},
      {"5 GT/s card", OnBoard("boards/gen2-card.toml"), "00:01.0", "card", "card advertises at most 5.0 GT/s"},
      {"older part", OnBoard("boards/older-gen.toml"), "00:01.0", "part", "generation byte 0x40"},
      {"8 GT/s fuse", Sets({"registers.\"00:00.0+0xe8\"=0x00100000"}), "00:01.0", "fuse", "0xe8 bit 20"},
      {"policy", Sets({"policy.PegMaxLinkSpeed=[1,0,0,0]"}), "00:01.0", "policy", "PegMaxLinkSpeed[0] = 1"},
      {"the port's own capability", Sets({"peg.\"00:01.0\".max_link_speed=2"}), "00:01.0", "port", "5.0 GT/s"},
      {"target left at 5 GT/s",
       Sets({"peg.\"00:06.0\".present=true", kDefaultCardD6, "policy.PegRxCalibration=1"}),
       "00:06.0",
       "gen3-off",
       "Link Control 2"},
      {"narrow card at full speed", OnBoard("boards/stepping0-narrow.toml"), "00:01.0", "none", "highest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT returns from the whole test function, so a missing port also skips the cases after
    // it, while the EXPECT lines let the loop go on.
    nlohmann::json port = PortOf(ReportOf(c.run), c.port);
    ASSERT_FALSE(port.is_null());
    EXPECT_EQ(port["speed_limit"], c.word) << port.dump();
    EXPECT_TRUE(Has(port["speed_limit_text"], c.text)) << port["speed_limit_text"];
  }
  // A port without a trained link has no limit.
  EXPECT_TRUE(PortOf(ReportOf(Scenario()), "00:06.0")["speed_limit"].is_null());
}

TEST(Causes, WhatBoundsEachLinksWidth) {
  struct Case {
    const char* name;
    Scenario run;
    const char* port;
    const char* word;
    const char* text;
    // The exact contents of lanes_lost, order included. It is empty when something other than a
    // lane fault narrows the link: an x8 card loses no lanes.
    std::vector<unsigned> lost;
  } cases[] = {
      {"all lanes", Scenario(), "00:01.0", "none", "x16", {}},
      // Lane 8 reports a fault: the x16 card trains at x8.
      {"lane fault", OnBoard("boards/stepping0-narrow.toml"), "00:01.0", "lane-fault", "lane 8 reports a fault",
       {8, 9, 10, 11, 12, 13, 14, 15}},
      {"x8 card", Sets({"peg.\"00:01.0\".endpoint_width=8"}), "00:01.0", "card", "the card is x8", {}},
      {"lane configuration", OnBoard("boards/x8-x8.toml"), "00:01.0", "lane-config", "PegLaneConfig 2", {}},
      {"second port of x8 x8", OnBoard("boards/x8-x8.toml"), "00:01.1", "none", "x8", {}},
      {"Link Status narrower", Sets({"peg.\"00:01.0\".status_width=4"}), "00:01.0", "training", "x4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json port = PortOf(ReportOf(c.run), c.port);
    ASSERT_FALSE(port.is_null());
    EXPECT_EQ(port["width_limit"], c.word) << port.dump();
    EXPECT_TRUE(Has(port["width_limit_text"], c.text)) << port["width_limit_text"];
    // An empty vector becomes an empty JSON array, so the report must carry the list even when no
    // lane was lost; a null would not match.
    EXPECT_EQ(port["lanes_lost"], nlohmann::json(c.lost));
  }
}

TEST(Causes, WhyNoPresetWasSearched) {
  struct Case {
    const char* name;
    Scenario run;
    const char* word;  // "" when presets were searched
    const char* text;
    bool warm = false;  // the second boot on the first's store
  } cases[] = {
      {"searched", Scenario(), "", ""},
      {"older part", OnBoard("boards/older-gen.toml"), "part", "older-generation"},
      {"stepping 0", OnBoard("boards/stepping0-narrow.toml"), "part", "stepping 0"},
      {"8 GT/s fuse", Sets({"registers.\"00:00.0+0xe8\"=0x00100000"}), "fuse", "0xe8 bit 20"},
      {"speed policy", Sets({"policy.PegMaxLinkSpeed=[1,0,0,0]"}), "policy", "PegMaxLinkSpeed"},
      {"search off", Sets({"policy.PegPresetSearch=0"}), "policy", "PegPresetSearch = 0"},
      {"5 GT/s card", OnBoard("boards/gen2-card.toml"), "no-8gt-port", "00:01.0 card"},
      {"no card", OnBoard("boards/no-card.toml"), "no-8gt-port", "00:01.0 no link"},
      {"no Stall PPI", Faults({"no-ppi=stall"}), "no-stall", "Stall PPI is missing"},
      {"no policy", Faults({"no-ppi=policy"}), "no-peg", "did not run"},
      // The warm boot searches again, and the link at 8 GT/s is still training.
      {"stuck training, warm", OnBoard("boards/faults/stuck-training.toml"), "training", "00:01.0 still training at 8.0 GT/s",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index yields a reference into the temporary report, so the section is copied into a
    // value here. Binding it to a reference would leave it dangling after this statement.
    nlohmann::json g = ReportOf(c.run, c.warm)["gen3"];
    // An empty word means that some bundle was searched, so the limit must be null and there is no
    // sentence to look for.
    if (!*c.word) {
      EXPECT_TRUE(g["search_limit"].is_null()) << g["search_limit"];
      continue;
    }
    EXPECT_EQ(g["search_limit"], c.word);
    EXPECT_TRUE(Has(g["search_limit_text"], c.text)) << g["search_limit_text"];
  }
}

// A link that never finishes training after the first candidate's tests:
// presets 3 and 5 are never tried, and the report says so.
TEST(Causes, WhyPresetsWereNeverTried) {
  nlohmann::json g = ReportOf(OnBoard("boards/faults/stuck-training.toml"))["gen3"];
  // Without this check an empty bundle list would pass, because the loop below would have nothing
  // to compare.
  ASSERT_FALSE(g["bundles"].empty());
  for (const auto& b : g["bundles"]) {
    EXPECT_EQ(b["untried"], nlohmann::json({3, 5})) << b.dump();
    EXPECT_EQ(b["untried_why"], "training");
    EXPECT_TRUE(Has(b["untried_text"], "00:01.0+0x0b2"));
  }
  // The report needs a name of its own: looping directly over a part of the temporary would not
  // keep the whole report alive under the language rules before C++23.
  const nlohmann::json searched = ReportOf(Scenario());
  for (const auto& b : searched["gen3"]["bundles"]) EXPECT_TRUE(b["untried"].empty());
}

TEST(Causes, WhatDecidedTheDmiLink) {
  struct Case {
    const char* name;
    Scenario run;
    // The link speed code as PCI Express numbers it: 1 is 2.5 GT/s and 2 is 5 GT/s.
    unsigned speed;
    std::vector<std::string> why;  // parts of why-lines, each in one of them
  } cases[] = {
      {"raised", Scenario(), 2, {"DmiGen2Enable 1 raised the link", "entry 2 off: policy DmiVc2Enable = 0"}},
      {"no hub window", Faults({"no-ppi=hub-window"}), 1, {"HubWindowPpi is missing, so DmiGen2Enable stayed 2"}},
      {"no hub DMI", Faults({"no-ppi=hub-dmi"}), 1, {"every entry off: HubDmiPpi is missing", "HubDmiPpi is missing"}},
      {"Gen2 off", OnBoard("boards/stepping0-narrow.toml"), 1, {"DmiGen2Enable 0 keeps the link at 2.5 GT/s"}},
      {"second VC on", Sets({"policy.DmiVc2Enable=1"}), 2, {"entry 3 off: policy DmiVc3Enable = 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json d = ReportOf(c.run)["dmi"];
    EXPECT_EQ(d["link_speed"], c.speed);
    for (const auto& part : c.why) {
      // Each expected part may turn up in any of the lines, so their order is free and further
      // lines are allowed.
      bool found = false;
      for (const auto& line : d["why"]) found |= Has(line, part);
      EXPECT_TRUE(found) << part << "\n" << d["why"].dump();
    }
  }
}

// A changed PegPresetSearch is the one ignored state for which SavedDataOutcomeOf does not return
// early. It goes on to list the skipped link waits, which is why that case expects "ignored"
// together with ports that were still skipped.
TEST(Causes, WhatBecameOfTheSavedData) {
  // 48 hex digits make 24 bytes, the full length. Appending 00 gives the 25 bytes of the too long
  // case, while 0102 is 2 bytes and so 24 - 2 = 22 short. Mask 0xfe has bit 0 clear and bits 1 to
  // 3 set, so 00:01.0 is still waited for and the other three ports are skipped.
  const std::string full = "577e807d000000000000000005030705050503050201fe00";  // setting 2, mask 0xfe
  struct Case {
    const char* name;
    Scenario run;
    bool warm;  // a second boot on the first one's store
    const char* state;
    const char* why;     // "" none
    const char* detail;  // part of a detail line, "" none
    std::optional<unsigned> short_by;
  } cases[] = {
      {"cold", Scenario(), false, "absent", "", "", std::nullopt},
      {"warm", Scenario(), true, "used", "", "", std::nullopt},
      {"variable PPI missing", Faults({"no-ppi=variable"}), false, "not-read", "variable PPI missing",
       "held no SaPegData", std::nullopt},
      {"variable PPI missing, a variable stored", Faults({"no-ppi=variable", "sa-peg-data=" + full}), false,
       "not-read", "variable PPI missing", "of 24 bytes; the boot never read it", std::nullopt},
      {"pool fails", Faults({"pool-fails"}), false, "not-read", "pool failed", "", std::nullopt},
      {"pool fails warm", Faults({"pool-fails"}), true, "not-read", "pool failed", "never read it", std::nullopt},
      {"short", Faults({"sa-peg-data=0102"}), false, "used", "", "2 bytes, 22 short of 24", 22u},
      {"search changed, link wait still skipped",
       Sets({"policy.PegPresetSearch=0"}, {"sa-peg-data=" + full}),
       false,
       "ignored",
       "PegPresetSearch changed",
       "from 2 to 0: the saved identities and presets were dropped, yet the saved LinkDownMask still skipped the link "
       "wait for 00:01.1 00:01.2 00:06.0",
       std::nullopt},
      {"too long", Faults({"sa-peg-data=" + full + "00"}), false, "ignored", "invalid", "25 bytes, more than 24",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json s = ReportOf(c.run, c.warm)["saved_data"];
    EXPECT_EQ(s["state"], c.state) << s.dump();
    if (*c.why) {
      EXPECT_EQ(s["why"], c.why);
    }
    // Starts out true when the case expects no detail, as the report may then have no lines at
    // all.
    bool found = !*c.detail;
    for (const auto& line : s["detail"]) found |= Has(line, c.detail);
    EXPECT_TRUE(found) << s["detail"].dump();
    // Both branches are spelled as JSON values because the conditional needs one common type; a
    // case without a number expects null.
    EXPECT_EQ(s["short_by"], c.short_by ? nlohmann::json(*c.short_by) : nlohmann::json(nullptr));
    // Data that was never read cannot have marked a port down, even when the store held some.
    if (std::string(c.state) == "not-read") {
      EXPECT_TRUE(s["reused"]["link_wait_skipped"].empty());
    }
  }
  // Partial use said part by part.
  nlohmann::json s = ReportOf(Sets({"policy.PegPresetSearch=0"}, {"sa-peg-data=" + full}))["saved_data"];
  // Whole lists are compared here, so an extra part or a different order fails too.
  EXPECT_EQ(s["used_parts"], nlohmann::json({"LinkDownMask"}));
  EXPECT_EQ(s["dropped_parts"], nlohmann::json({"EndpointId", "BundlePreset"}));
}

TEST(Causes, WhyNoPegDataHob) {
  struct Case {
    const char* name;
    Scenario run;
    const char* word;  // "" when the HOB was created
    const char* text;
  } cases[] = {
      {"created", Scenario(), "", ""},
      {"policy revision", Sets({"policy.Revision=1"}), "revision", "Revision 1 is below 21"},
      {"CreateHob fails", Faults({"create-hob-fails"}), "create-hob-failed", "EFI_OUT_OF_RESOURCES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = ReportOf(c.run);
    // The HOB must be null exactly when the case names a reason, which checks both directions in
    // one line.
    EXPECT_EQ(j["peg_data_hob"].is_null(), *c.word != 0);
    if (!*c.word) {
      EXPECT_TRUE(j["saved_data"]["hob_missing"].is_null());
      continue;
    }
    EXPECT_EQ(j["saved_data"]["hob_missing"], c.word);
    EXPECT_TRUE(Has(j["saved_data"]["hob_missing_text"], c.text)) << j["saved_data"]["hob_missing_text"];
    // The text report is rendered from the Boot itself, which ReportOf does not hand out, so the
    // scenario is booted again, this time on a store that was not seeded.
    Board board = BoardOf(c.run);
    VariableStore store;
    Boot boot = RunBoot(board, &store);
    // The text must give the same word as the JSON, straight after the fixed opening.
    EXPECT_NE(TextReport(boot, "t").find(std::string("(not created this boot: ") + c.word), std::string::npos);
  }
}

// Each further 0x10000000 of sized memory moves MmioSize up by 256: the row from 0x30000000 is
// three steps above the lowest, so 1024 + 3 * 256 = 1792.
TEST(Causes, MmioSizeNamesItsRow) {
  struct Case {
    const char* board;
    unsigned mmio;
    const char* row;
  } cases[] = {
      {"boards/mmio-1024.toml", 1024, "row total below 0x10000000"},
      {"boards/mmio-1280.toml", 1280, "row total >= 0x10000000"},
      {"boards/mmio-1536.toml", 1536, "row total >= 0x20000000"},
      {"boards/mmio-1792.toml", 1792, "row total >= 0x30000000"},
      {"boards/mmio-2048.toml", 2048, "row total >= 0x40000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    nlohmann::json z = ReportOf(OnBoard(c.board))["sizing"];
    EXPECT_EQ(z["MmioSize"], c.mmio);
    EXPECT_TRUE(Has(z["mmio_row"], c.row)) << z["mmio_row"];
  }
  // With the policy set to keep the size, the row names that policy instead of a threshold.
  nlohmann::json kept = ReportOf(Sets({"policy.KeepMmioSize=1"}))["sizing"];
  EXPECT_TRUE(Has(kept["mmio_row"], "KeepMmioSize")) << kept["mmio_row"];
}

}  // namespace
}  // namespace sim
