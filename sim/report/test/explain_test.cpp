// The reports explain: why each PEG port is where it is, whether a boot
// started cold or warm, which PPIs were missing, and fixed timestamp IDs.
#include <gtest/gtest.h>

#include <map>

#include "sim/boot/testing.h"
#include "sim/report/report.h"
#include "sim/report/timestamps.h"

namespace sim {
namespace {

// Boots simulated boards with chosen settings and checks the wording and IDs that the reports give
// for the result. The helper here loads a board, applies the settings in order, boots it once on a
// store of its own and returns only the JSON, so its callers cannot affect one another through
// saved variables. Tests that also need the text report, or two boots on one store, call RunBoot
// themselves and keep the Boot. Most tests are tables of cases, each row pairing settings with the
// expected report fields.
nlohmann::json BootJson(const std::string& path, const std::vector<std::string>& sets) {
  // A path with a leading slash is used as it is, which lets full paths pass through; others are
  // taken from LF_SOURCE_DIR. The path must not be empty, since front() needs a character.
  Board board = Board::Load(path.front() == '/' ? path : std::string(LF_SOURCE_DIR) + "/" + path);
  for (const auto& s : sets) board.Set(s);
  VariableStore store;
  SeedVariables(board, store);
  Boot boot = RunBoot(board, &store);
  return JsonReport(boot);
}

TEST(ReportExplains, EveryPegPortHasItsReason) {
  struct Case {
    const char* board;
    std::vector<std::string> sets;
    const char* port;
    const char* reason;
    // Matched as a substring, while reason must be equal, so the sentence around this part can
    // change without breaking the row.
    const char* text;  // part of reason_text
  } cases[] = {
      {"boards/default.toml", {}, "00:01.1", "no-lanes", "no lanes under PegLaneConfig 3"},
      {"boards/default.toml", {}, "00:06.0", "no-card", "no card"},
      {"boards/dead-link.toml", {}, "00:01.0", "no-link", "card present but no link after 10 passes of register 0x11A"},
      {"boards/faults/stuck-training.toml", {}, "00:01.0", "training-stuck", "Link Training stuck"},
      {"boards/default.toml", {"faults.card-vanishes=\"00:01.0\""}, "00:01.0", "card-gone", "gone after the link wait"},
      {"boards/default.toml", {"policy.KeepPegPortsEnabled=1"}, "00:06.0", "kept", "kept by policy"},
      {"boards/default.toml", {"registers.\"00:00.0+0x54\"=0x0019"}, "00:06.0", "hidden", "was clear before the boot"},
      {"boards/default.toml", {}, "00:01.0", "active", "active at 8.0 GT/s x16"},
      {"boards/x8-x4-x4.toml", {}, "00:01.2", "active", "active at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.port);
    nlohmann::json j = BootJson(c.board, c.sets);
    // Stays null when the report has no entry for the port. The assert after the loop then ends
    // the test before the null is read as an object.
    nlohmann::json port;
    for (const auto& p : j["peg"]["ports"]) {
      if (p["port"] == c.port) port = p;
    }
    ASSERT_FALSE(port.is_null());
    EXPECT_EQ(port["reason"], c.reason);
    EXPECT_NE(port["reason_text"].get<std::string>().find(c.text), std::string::npos) << port["reason_text"];
  }
}

TEST(ReportExplains, SavedDataIsAbsentUsedOrIgnoredWithWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> first, second;  // sets of the two boots
    const char* state;
    const char* why;
    bool presets, link_wait;  // presets re-applied, link wait skipped for ports down last boot
  } cases[] = {
      {"warm", {}, {}, "used", "", true, true},
      {"revision", {}, {"policy.Revision=20"}, "ignored", "revision", false, false},
      // The saved presets go, the saved link mask stays.
      {"search changed", {}, {"policy.PegPresetSearch=0"}, "ignored", "PegPresetSearch changed", false, true},
      {"saved mask not trusted", {}, {"policy.PegUseSavedLinkState=0"}, "used", "", true, false},
      {"too long to read", {}, {"faults.sa-peg-data=\"" + std::string(50, '0') + "\""}, "ignored", "invalid", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One store serves both boots of a row and starts empty: the first boot must find nothing
    // saved, and what it leaves there is what the second one judges. A store shared between rows
    // would break the "absent" check.
    VariableStore store;
    Boot cold = RunBoot(testing::DefaultBoard(c.first), &store);
    nlohmann::json first = JsonReport(cold);
    EXPECT_EQ(first["saved_data"]["state"], "absent");
    EXPECT_FALSE(first["saved_data"].contains("why"));
    Boot warm = RunBoot(testing::DefaultBoard(c.second), &store);
    nlohmann::json s = JsonReport(warm)["saved_data"];
    EXPECT_EQ(s["state"], c.state);
    // Rows in state "used" give no reason, and for them the why field goes unchecked.
    if (*c.why) {
      EXPECT_EQ(s["why"], c.why);
    }
    // Compares "list is not empty" with the flag, so a false flag demands an empty list. In the
    // "search changed" row no preset may be listed as re-applied, yet at least one skipped link
    // wait must be.
    EXPECT_EQ(!s["reused"]["presets_reapplied"].empty(), c.presets) << s.dump();
    EXPECT_EQ(!s["reused"]["link_wait_skipped"].empty(), c.link_wait) << s.dump();
    EXPECT_NE(TextReport(warm, "t").find(std::string("saved data: ") + c.state), std::string::npos);
  }
}

// Equal totals go to the earlier candidate (7, 3, 5), and the table says so.
TEST(ReportExplains, Gen3TiesAreMarked) {
  Board board = testing::DefaultBoard({"peg.\"00:01.0\".margin.table=[5,5,5,5,5,5,5,5,5,5,5]",
                                       "peg.\"00:01.0\".margin.offset=[6,6,6,6,6,6,6,6,6,6,6]"});
  VariableStore store;
  Boot boot = RunBoot(board, &store);
  nlohmann::json g = JsonReport(boot)["gen3"];
  EXPECT_NE(g["tie_break_rule"].get<std::string>().find("order 7, 3, 5"), std::string::npos);
  // Bundle 0 has no override: all three tie. Bundle 1's preset 3 wins alone.
  EXPECT_EQ(g["bundles"][0]["winner"], 7);
  // The tied list leaves out the winner and keeps candidate order. With 7, 3 and 5 level, 7 wins
  // and the list is 3, 5; JSON arrays compare by order, so 5, 3 would fail.
  EXPECT_EQ(g["bundles"][0]["tied"], nlohmann::json::array({3, 5}));
  EXPECT_EQ(g["bundles"][1]["winner"], 3);
  EXPECT_TRUE(g["bundles"][1]["tied"].empty());
  EXPECT_NE(TextReport(boot, "t").find("7 (tie with 3 5)"), std::string::npos);
}

// A phase that returns a status shows it; one that returns nothing shows none.
TEST(ReportExplains, PhasesShowTheirStatus) {
  struct Case {
    std::vector<std::string> sets;
    const char* phase;
    // Held as JSON, not as a string, so a row can expect null for a phase that returns nothing.
    nlohmann::json status;
  } cases[] = {
      {{}, "InitPegPorts", "EFI_SUCCESS"},
      {{}, "EarlyHostBridgeSetup", nullptr},
      {{}, "MemoryDiscoveredCallback", "EFI_SUCCESS"},
      {{"faults.no-ppi=\"stall\""}, "InitPegPorts", "EFI_NOT_FOUND"},
      {{"faults.no-ppi=\"stall\""}, "LinkForgeEntry", "EFI_SUCCESS"},  // the entry ignores it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    nlohmann::json j = BootJson("boards/default.toml", c.sets);
    nlohmann::json phase;
    for (const auto& p : j["phases"]) {
      if (p["name"] == c.phase) phase = p;
    }
    ASSERT_FALSE(phase.is_null());
    EXPECT_EQ(phase["status"], c.status);
  }
}

TEST(ReportExplains, MissingPpisAreNamed) {
  nlohmann::json quiet = BootJson("boards/default.toml", {});
  EXPECT_TRUE(quiet["missing_ppis"].empty()) << quiet["missing_ppis"];
  nlohmann::json j = BootJson("boards/default.toml", {"faults.no-ppi=\"stall\""});
  // Exactly one entry: the fault must not be listed twice or bring other names with it. Stopping
  // here also keeps the index below within the list.
  ASSERT_EQ(j["missing_ppis"].size(), 1u) << j["missing_ppis"];
  EXPECT_EQ(j["missing_ppis"][0], "Stall");
}

// One event, one ID, on every shipped board; a stuck poll is HANG.
TEST(ReportExplains, TimestampIdsAreFixedPerEvent) {
  // Maps each description to the first ID met for it, across all the boards in the loop.
  std::map<std::string, unsigned> seen;
  bool hang = false;
  for (const auto& path : ShippedBoardPaths(ShippedSet::kBoardsAndFaults)) {
    nlohmann::json j = BootJson(path, {});
    for (const auto& t : j["timestamps"]) {
      std::string d = t["description"];
      // True only when the description begins with HANG. These entries share ID 900 and skip the
      // map, so it holds only the other events.
      if (d.rfind("HANG", 0) == 0) {
        hang = true;
        EXPECT_EQ(t["id"], 900u);
        continue;
      }
      EXPECT_NE(t["id"], 999u) << path << ": " << d;
      // emplace leaves an existing entry alone, so it->second is the ID seen first. If one board
      // gives "start of InitPegPorts" 30 and a later one gave 31, the next check would fail and
      // name the later board.
      auto [it, fresh] = seen.emplace(d, t["id"].get<unsigned>());
      EXPECT_EQ(it->second, t["id"].get<unsigned>()) << path << ": " << d;
    }
  }
  // Without at least one stuck poll among the shipped boards, the check for 900 would never have
  // run.
  EXPECT_TRUE(hang);
  EXPECT_EQ(seen.at("start of InitPegPorts"), 30u);
  // The settling scan's halt ends the table.
  nlohmann::json halted = BootJson("boards/default.toml", {"faults.lanes-eleven-values=true", "policy.PegRxCalibration=1",
                                                           "registers.\"00:01.0+0x214\"=0x00070001"});
  ASSERT_FALSE(halted["halt"].is_null());
  EXPECT_EQ(halted["timestamps"].back()["id"], 901u);
  // The halt entry carries the boot's end time, so no virtual time may pass between the halt and
  // the end.
  EXPECT_EQ(halted["timestamps"].back()["us"], halted["end_us"]);
}

}  // namespace
}  // namespace sim
