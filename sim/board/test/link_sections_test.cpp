// Board keys of the link hardware: validation messages, what they build, and
// the DMI section of the boot report.
#include <gtest/gtest.h>

#include "sim/board/test/refusals.h"
#include "sim/boot/testing.h"
#include "sim/report/report.h"
#include "sim/hw/lane_param_access.h"

namespace sim {
namespace {

// Follows the board keys for DMI, the hub and per-lane parameters from refusal to visible effect.
// Malformed keys run through a table of settings and expected message parts. Accepted lane
// parameters are read back from the built hardware, while the DMI settings are followed through a
// whole boot into the text and JSON reports. Each test builds its own board, so no state passes
// between them.
TEST(LinkSections, BadKeysNameFileKeyAndProblem) {
  const std::vector<testing::Refusal<>> cases = {
      {"dmi.link_training_reads=-2", "dmi.link_training_reads: -2 is out of range -1..10000000"},
      {"dmi.vc_negotiation_reads=[1,2,3]", "dmi.vc_negotiation_reads: expected 4 elements, found 3"},
      {"dmi.max_link_speed=\"fast\"", "dmi.max_link_speed: expected an integer 0..15, found \"fast\""},
      {"boot.hub_dmi_ppi=1", "boot.hub_dmi_ppi: expected true or false, found 1"},
      {"hub.speed=2", "hub.speed: unknown key"},
      {"dmi_tc_vc.VcEnable=[1,0,0,256]", "dmi_tc_vc.VcEnable: element 3: 256 is out of range 0..255"},
      {"lane_params.\"dev6:4:49\"=1", "lane_params.dev6:4:49: lane 4 is out of range 0..3"},
      {"lane_params.\"dmi:0:64\"=1", "lane_params.dmi:0:64: parameter index 64 is out of range 0..63"},
      {"lane_params.\"dev1:0:49\"=16384", "lane_params.dev1:0:49: expected a 14-bit value 0..16383, found 16384"},
      {"lane_params.\"dev1-0-49\"=1", "lane_params.dev1-0-49: expected \"IFACE:LANE:INDEX\""},
      // One spelling per parameter: "dev1:0:49" and "dev1:0:049" would be one register twice.
      {"lane_params.\"dev1:05:49\"=1", "lane \"05\" is not a decimal number without sign or leading zeros"},
      {"lane_params.\"dev1:+5:49\"=1", "lane \"+5\" is not a decimal number"},
      {"lane_params.\"dev1:5:049\"=1", "parameter index \"049\" is not a decimal number"},
      {"lane_params.\"dev1:5: 49\"=1", "parameter index \" 49\" is not a decimal number"},
      {"lane_params.\"dev1:-1:49\"=1", "lane \"-1\" is not a decimal number"},
      {"lane_params.\"dev1:1:2:3\"=1", "expected \"IFACE:LANE:INDEX\""},
  };
  // Each case is a single setting, so it is wrapped in a one-element list. The last argument
  // requires every message to name the board file as well as the problem.
  testing::ExpectRefused(cases, [](const std::string& set) { return testing::BoardErrorOf({set}); }, "default.toml: ");
}

TEST(LinkSections, LaneParametersNeedTheirPort) {
  // The key is well formed and fails only because the function list leaves out 00:06.0. An
  // accepted board gives an empty message, which fails the search below too.
  std::string what = testing::BoardErrorOf({"pci.functions=[\"00:01.0\"]", "lane_params.\"dev6:0:49\"=5"});
  EXPECT_NE(what.find("lane_params.dev6:0:49: the port's function is not present"), std::string::npos)
      << "built without 00:06.0, or refused with: " << what;
}

TEST(LinkSections, LaneParametersReachEachInterface) {
  testing::PlatformFixture f({"lane_params.\"dmi:3:47\"=64", "lane_params.\"dev1:15:49\"=0x3FFF",
                              "lane_params.\"dev6:0:50\"=7"});
  EXPECT_EQ(PeekLaneParam(f.machine().dmi(), 3, 47), 64);
  // Lane 2 was not set, so a value written to the wrong lane, or to all of them, shows up here.
  EXPECT_EQ(PeekLaneParam(f.machine().dmi(), 2, 47), 0);
  // 0x3FFF is 16383, the largest 14-bit value and one below the 16384 refused above.
  EXPECT_EQ(PeekLaneParam(f.function(0, 1, 0), 15, 49), 0x3FFF);
  EXPECT_EQ(PeekLaneParam(f.function(0, 6, 0), 0, 50), 7);
}

TEST(LinkSections, ReportShowsTheDmiOutcome) {
  Boot boot = RunBoot(testing::DefaultBoard(), nullptr);
  std::string text = TextReport(boot, "default");
  EXPECT_NE(text.find("DmiGen2Enable: 1 (resolved from 2)"), std::string::npos) << text;
  EXPECT_NE(text.find("link: 5.0 GT/s x4"), std::string::npos) << text;
  EXPECT_NE(text.find("entry 1: VC1, TCs 7"), std::string::npos) << text;
  nlohmann::json j = JsonReport(boot);
  EXPECT_EQ(j["dmi"]["link_speed"], 2);
  EXPECT_EQ(j["dmi"]["retrains"], 2);
  // Traffic class 7 alone is 1 << 7 = 0x80, the mapping the text report prints as "TCs 7".
  EXPECT_EQ(j["dmi"]["vc"][1]["tc_map"], 0x80);
  EXPECT_EQ(j["hang"], nullptr);

  // With hub.dmi_speed at 1 both the link and its reported capability read 1, where the default
  // board's link reads 2.
  Boot slow = RunBoot(testing::DefaultBoard({"hub.dmi_speed=1"}), nullptr);
  EXPECT_EQ(JsonReport(slow)["dmi"]["link_speed"], 1);
  EXPECT_EQ(JsonReport(slow)["dmi"]["link_capabilities_speed"], 1);
}

}  // namespace
}  // namespace sim
