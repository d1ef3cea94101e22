// linkforge-sim on the shipped PEG boards: every board boots to its end, the
// faults exit 1 naming the register, and the JSON peg report.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/board/board.h"
#include "tests/linkforge_sim_run.h"

namespace {

// Runs linkforge-sim as a child process on board files from the source tree and checks its exit
// status, text output and JSON peg report. The tests go through Sim, so they compare what a user
// would see on stdout. One boot with --json gives a JSON object, while --boots 2 gives an array
// indexed by boot. The last test removes its --vars file before and after use, so no board starts
// from another's saved state.
std::string Board(const std::string& name) { return std::string(LF_SOURCE_DIR) + "/boards/" + name; }

TEST(LinkforgeSimPeg, EveryShippedBoardBootsToItsEnd) {
  size_t boards = 0;
  for (const auto& path : sim::ShippedBoardPaths(sim::ShippedSet::kBoards)) {
    ++boards;
    Outcome r = Sim("boot " + path + " --json -");
    ASSERT_EQ(r.status, 0) << path;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["status"], "EFI_SUCCESS") << path;
    EXPECT_TRUE(j["hang"].is_null()) << path;
    ASSERT_TRUE(j["peg"].is_object()) << path;
  }
  // Without a floor on the count, an empty board list would skip the loop and the test would pass
  // having checked nothing.
  EXPECT_GE(boards, 8u);
}

TEST(LinkforgeSimPeg, StuckLinkTrainingIsAHangAtLinkStatus) {
  Outcome r = Sim("boot " + Board("faults/stuck-training.toml"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("HANG: poll stuck at 00:01.0+0x0b2"), std::string::npos) << r.out;
  // The exit status is 1 even though the entry status is success: the stuck poll alone makes the
  // run fail.
  EXPECT_NE(r.out.find("entry status: EFI_SUCCESS"), std::string::npos) << "the boot went on";
}

TEST(LinkforgeSimPeg, JsonPegReport) {
  Outcome r = Sim("boot " + Board("x8-x8.toml") + " --json -");
  ASSERT_EQ(r.status, 0);
  nlohmann::json peg = nlohmann::json::parse(r.out)["peg"];
  ASSERT_EQ(peg["ports"].size(), 4u);
  // The order matters: the checks below pick ports by index, so index 1 is 00:01.1 and index 3 is
  // 00:06.0.
  const char* names[] = {"00:01.0", "00:01.1", "00:01.2", "00:06.0"};
  for (size_t i = 0; i < 4; ++i) {
    for (const char* key : {"port", "present", "visited", "class", "link_disabled", "hidden", "speed", "width",
                            "width_code", "finished"}) {
      EXPECT_TRUE(peg["ports"][i].contains(key)) << key;
    }
    EXPECT_EQ(peg["ports"][i]["port"], names[i]);
  }
  EXPECT_EQ(peg["ports"][1]["class"], "active");
  EXPECT_EQ(peg["ports"][1]["width"], 8);
  EXPECT_EQ(peg["ports"][2]["class"], "not visited");
  EXPECT_EQ(peg["ports"][2]["hidden"], true);
  EXPECT_EQ(peg["ports"][3]["class"], "vacant");
  EXPECT_EQ(peg["port_disable_mask"], 3);
  EXPECT_EQ(peg["link_wait"]["passes"], 10);
  EXPECT_EQ(peg["link_wait"]["stalls"], 10);
}

// The second boot runs from the saved LinkDownMask: ports that had no link
// are not waited for.
TEST(LinkforgeSimPeg, SecondBootUsesTheSavedLinkDownMask) {
  for (const char* board : {"default.toml", "no-card.toml", "x8-x4-x4.toml"}) {
    std::string vars = ::testing::TempDir() + "/peg-vars-" + std::to_string(getpid()) + ".json";
    // The first boot must find no saved variables, or it would not show the full 10 passes.
    std::filesystem::remove(vars);
    Outcome r = Sim("boot " + Board(board) + " --vars " + vars + " --boots 2 --json -");
    ASSERT_EQ(r.status, 0) << board;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j[0]["peg"]["link_wait"]["passes"], 10) << board;
    EXPECT_EQ(j[1]["peg"]["link_wait"]["passes"], 1) << board;
    EXPECT_EQ(j[1]["peg"]["link_wait"]["stalls"], 0) << board;
    std::filesystem::remove(vars);
  }
}

}  // namespace
