// The scenario matrix: axis syntax, replacing default axes, the cross
// product, one scenario's record, boot groups and shards, records in order,
// and when the matrix as a whole fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tools/linkforge-sim/change_cache.h"
#include "tools/linkforge-sim/matrix.h"
#include "tools/linkforge-sim/matrix_records.h"
#include "sim/boot/testing.h"
#include "sim/report/report.h"

namespace sim {
namespace {

TEST(MatrixAxis, ValuesSplitOutsideBracketsAndRangesExpand) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  } cases[] = {
      {"policy.Revision=19..21", {"19", "20", "21"}},
      {"policy.MmioSize=0x10..0x12", {"0x10", "0x11", "0x12"}},
      {"policy.PegMaxLinkSpeed=[3,0,0,0], [1, 1, 1, 1]", {"[3,0,0,0]", "[1, 1, 1, 1]"}},
      {"variables.SaPegData=\"00,01\",\"ff\"", {"\"00,01\"", "\"ff\""}},
      {"dmi.link_training_reads=-1,3", {"-1", "3"}},
      {"boots=1,3", {"1", "3"}},
      {"boots=2..3", {"2", "3"}},
      {"policy.Revision=1,5..7,0x10..0x11,5", {"1", "5", "6", "7", "0x10", "0x11", "5"}},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto axis = ParseAxis(c.text, &problem);
    ASSERT_TRUE(axis) << c.text << ": " << problem;
    std::vector<std::string> values;
    for (size_t i = 0; i < axis->size(); ++i) values.push_back(axis->value(i));
    EXPECT_EQ(values, c.values) << c.text;
    for (size_t i = 0; i < values.size(); ++i) {
      // The first place a value has: a value given twice is found where it first is.
      size_t first = std::find(values.begin(), values.end(), values[i]) - values.begin();
      EXPECT_EQ(axis->find(values[i]), first) << c.text << " " << values[i];
    }
  }
}

// A range as long as the largest matrix stays one value of the axis, made
// when its scenario is dealt: memory does not grow with the scenarios.
TEST(MatrixAxis, ALongRangeIsKeptAsARange) {
  std::string problem;
  auto axis = ParseAxis("timing.io_ns=1..1000000", &problem);
  ASSERT_TRUE(axis) << problem;
  EXPECT_EQ(axis->values, std::vector<std::string>{"1..1000000"});
  EXPECT_EQ(axis->size(), 1000000u);
  EXPECT_EQ(axis->value(999999), "1000000");
  EXPECT_EQ(axis->find("500000"), 499999u);
  EXPECT_EQ(axis->find("0"), std::nullopt);
  EXPECT_EQ(axis->find("0x10"), std::nullopt);  // not a spelling the axis has
  EXPECT_EQ(ScenarioAt({0x7e40}, {*axis}, 4711).sets, std::vector<std::string>{"timing.io_ns=4712"});
  EXPECT_FALSE(ParseAxis("timing.io_ns=0..1000000", &problem));
  EXPECT_NE(problem.find("is not a range A..B of at most 1000000 integers"), std::string::npos) << problem;
}

TEST(MatrixAxis, MalformedAxesAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"policy.Revision", "expected KEY=V1,V2"},
      {"=1,2", "expected KEY=V1,V2"},
      {"policy.Revision=1,,2", "an empty value"},
      {"policy.Revision=9..3", "is not a range"},
      {"policy.Revision=1..x", "is not a range"},
      {"policy.MchWindowBase=0..0xffffffff", "is not a range"},
      {"policy..Revision=1", "empty part"},
      {"boots=0,1", "not a number of boots"},
      {"boots=two", "not a number of boots"},
      {"boots=99999999999", "not a number of boots"},  // past an int: was std::stoi's out_of_range
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_FALSE(ParseAxis(c.text, &problem)) << c.text;
    EXPECT_NE(problem.find(c.expect), std::string::npos) << c.text << ": " << problem;
  }
}

TEST(MatrixAxis, GivenAxisReplacesTheDefaultOfItsKeyHoweverQuoted) {
  std::vector<Axis> axes = MergeAxes(DefaultAxes(testing::DefaultBoard()),
                                     {{"\"policy\".Revision", {"28"}}, {"cpu.stepping", {"4"}}, {"dmi.max_link_speed", {"1", "2"}}});
  std::map<std::string, size_t> by_key;
  for (const auto& a : axes) by_key[CanonicalKey(a.key)] = a.values.size();
  EXPECT_EQ(by_key["policy.Revision"], 1u);
  EXPECT_EQ(by_key["cpu.stepping"], 1u);
  EXPECT_EQ(by_key["dmi.max_link_speed"], 2u);  // added
  EXPECT_EQ(by_key["cpu.device_id"], 2u);       // defaults kept
  EXPECT_EQ(by_key["boots"], 2u);
  EXPECT_EQ(axes.size(), 6u);
}

// Every default axis names a key the loader accepts on the shipped board, so
// the default matrix refuses nothing.
TEST(MatrixAxis, DefaultAxesAreValidBoardKeys) {
  Board board = testing::DefaultBoard();
  std::vector<Axis> axes = DefaultAxes(board);
  EXPECT_EQ(ScenarioCount(1, axes), 2u * 10 * 4 * 10 * 2);
  for (const auto& s : ExpandScenarios({0x7E50}, axes)) {
    Board b = board;
    for (const auto& set : s.sets) EXPECT_NO_THROW(b.Set(set)) << set;
  }
}

TEST(MatrixScenarios, CrossProductKeepsPlatformTypeAndCountsBoots) {
  std::vector<Axis> axes = {{"cpu.device_id", {"older", "newer"}, true}, {"policy.Revision", {"19", "28"}},
                            {kBootsAxis, {"1", "2"}}};
  // Device ID 0x7E58: platform type 2 in bits 3:2 survives both generations.
  auto s = ExpandScenarios({0x7E58, 0x7E50}, axes);
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(s[0].sets, (std::vector<std::string>{"cpu.device_id=0x7e48", "policy.Revision=19"}));
  EXPECT_EQ(s[0].boots, 1);
  EXPECT_EQ(s[1].boots, 2);  // last axis fastest
  EXPECT_EQ(s[2].sets[1], "policy.Revision=28");
  EXPECT_EQ(s[4].sets[0], "cpu.device_id=0x7e58");
  EXPECT_EQ(s[8].board, 1u);
  std::set<std::vector<std::string>> distinct;
  for (const auto& x : s) distinct.insert(x.sets);
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_EQ(ScenarioCount(3, {{"a", {}}}), 0u);
  // A number of boots is read as it was checked: decimal, leading zeros and all.
  std::string problem;
  auto axis = ParseAxis("boots=010,0x3", &problem);
  ASSERT_TRUE(axis) << problem;
  EXPECT_EQ(ScenarioAt({0x7E58}, {*axis}, 0).boots, 10);
  EXPECT_EQ(ScenarioAt({0x7E58}, {*axis}, 1).boots, 3);
}

TEST(MatrixScenarios, ReproCommandQuotesWhatTheShellWouldSplit) {
  Scenario s{0, {"policy.Revision=19", "registers.\"00:01.0+0x504\"=0x30000", "variables.SaPegData=\"it's\""}, 2};
  EXPECT_EQ(ReproCommand("build/bin/linkforge-sim", "boards/my board.toml", s),
            "build/bin/linkforge-sim boot 'boards/my board.toml' --set policy.Revision=19 "
            "--set 'registers.\"00:01.0+0x504\"=0x30000' --set 'variables.SaPegData=\"it'\\''s\"' --boots 2");
  // A control character or a byte that is not UTF-8 (a tool under such a
  // folder) as $'\xHH': the command stays one line of UTF-8, for JSON and the summary.
  Scenario plain{0, {"policy.Revision=19"}, 1};
  EXPECT_EQ(ReproCommand("/opt/t\xff/linkforge-sim", "my\tboards/it's\n.toml", plain),
            "$'/opt/t\\xff/linkforge-sim' boot $'my\\x09boards/it\\'s\\x0a.toml' --set policy.Revision=19");
}

TEST(MatrixScenarios, RecordsOutcomeOfEachKindOfBoot) {
  Board board = testing::DefaultBoard();
  struct Case {
    std::vector<std::string> sets;
    int boots;
    int exit;
    const char* outcome;
  } cases[] = {
      {{}, 1, 0, "ran"},
      {{}, 2, 0, "ran"},
      {{"dmi.link_training_reads=-1"}, 1, 1, "hang"},
      {{"boot.agent_policy=false"}, 1, 0, "ran"},
      {{"cpu.stepping=16"}, 1, 2, "refused"},
      {{"nosuch.key=1"}, 1, 2, "refused"},
      {{"policy.MchWindowBase=0xFFF08000"}, 1, 1, "fault"},
      {{"policy.MchWindowBase=0xFFF08000"}, 2, 1, "fault"},
  };
  for (const auto& c : cases) {
    nlohmann::json r = ToJson(RunScenario(board, {0, c.sets, c.boots}));
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["exit"], c.exit);
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_TRUE(r["host_us"].is_number());
    for (const char* key : {"status", "halt", "hang", "virtual_us"}) EXPECT_TRUE(r.contains(key)) << key;
    if (c.exit == 2) EXPECT_FALSE(r["error"].get<std::string>().empty());
    else EXPECT_TRUE(r["virtual_us"].is_number());
  }
  nlohmann::json hang = ToJson(RunScenario(board, {0, {"dmi.link_training_reads=-1"}, 1}));
  EXPECT_EQ(hang["hang"]["where"], "dmi+0x08a");
  EXPECT_EQ(hang["status"], "EFI_SUCCESS");
  EXPECT_TRUE(hang["fault"].is_null());
  // A store to flash: the record has the report's detail, as a hang has.
  nlohmann::json fault = ToJson(RunScenario(board, {0, {"policy.MchWindowBase=0xFFF08000"}, 2}));
  EXPECT_EQ(fault["fault"], nlohmann::json({{"access", "write"}, {"address", 0xFFF0DF00u}, {"width", 4},
                                            {"phase", "EarlyHostBridgeSetup"},
                                            {"message", "write to read-only memory (flash) at flash+0xdf00 (4 bytes)"}}));
  EXPECT_EQ(fault["error"], fault["fault"]["message"]);
}

// A halt or a hang is what the matrix is run to find: the matrix still got
// its answer. A refused board, a crash or a timeout means it did not. The
// records are those of scenarios booted for real.
TEST(MatrixScenarios, OnlyCrashesTimeoutsAndRefusalsFailTheMatrix) {
  Board board = testing::DefaultBoard();
  const nlohmann::json ran = ToJson(RunScenario(board, {0, {}, 1}));
  const nlohmann::json hang = ToJson(RunScenario(board, {0, {"dmi.link_training_reads=-1"}, 2}));
  // The settling scan sees eleven values of one lane parameter and halts.
  const nlohmann::json halt = ToJson(RunScenario(
      board, {0,
              {"policy.PegRxCalibration=1", "registers.\"00:01.0+0x214\"=0x00070001",
               "lane_params.\"dev1:0:49\"=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]",
               "lane_params.\"dev6:0:49\"=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
              1}));
  const nlohmann::json refused = ToJson(RunScenario(board, {0, {"cpu.stepping=16"}, 1}));
  const nlohmann::json crashed = ToJson(LostRecord(MatrixOutcome::kCrashed, "killed by signal 11", 5));
  const nlohmann::json timed_out = ToJson(LostRecord(MatrixOutcome::kTimedOut, "no outcome after 60 s", 5));
  ASSERT_EQ(ran["outcome"], "ran");
  ASSERT_EQ(hang["outcome"], "hang");
  ASSERT_EQ(halt["outcome"], "halt");
  ASSERT_EQ(refused["outcome"], "refused");

  struct Case {
    const char* what;
    std::vector<nlohmann::json> records;
    int exit;
  } cases[] = {
      {"all ran", {ran, ran}, 0},
      {"a hang and a halt are findings", {ran, hang, halt}, 0},
      {"a refused board", {ran, hang, refused}, 1},
      {"a crash", {ran, crashed}, 1},
      {"a timeout alone", {timed_out}, 1},
      {"a refusal last", {halt, ran, refused}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(MatrixExitStatus(c.records), c.exit) << c.what;
}

// --fail-on lets CI gate on outcomes that are no failure of the matrix itself.
TEST(MatrixScenarios, FailOnMakesThoseOutcomesFail) {
  nlohmann::json ran = {{"exit", 0}, {"outcome", "ran"}}, hang = {{"exit", 1}, {"outcome", "hang"}},
                 halt = {{"exit", 1}, {"outcome", "halt"}};
  std::string problem;
  auto fail_on = ParseFailOn("hang, refused", &problem);
  ASSERT_TRUE(fail_on) << problem;
  EXPECT_EQ(MatrixExitStatus({ran, halt}, *fail_on), 0);
  EXPECT_EQ(MatrixExitStatus({ran, hang}, *fail_on), 1);
  EXPECT_EQ(MatrixExitStatus({ran, hang}), 0);
  EXPECT_TRUE(ParseFailOn("timed out,crashed", &problem));
  EXPECT_FALSE(ParseFailOn("hang,hung", &problem));
  EXPECT_NE(problem.find("--fail-on: \"hung\" is no outcome (ran, halt, hang"), std::string::npos) << problem;
}

// A key no board file has is found before anything boots, whatever its
// values; a value the board refuses for another reason is the scenario's own.
TEST(MatrixAxis, KeysNoBoardHasAreFoundBeforeBooting) {
  Board board = testing::DefaultBoard();
  struct Case {
    std::string axis;
    const char* expect;  // null: no key problem
  } cases[] = {
      {"policy.Revison=19,28", "--axis policy.Revison: "},
      {"polcy.Revision=19", "polcy: unknown section"},
      {"cpu.stepping.low=1", "stepping is not a table"},
      {"registers.\"00:01.0+0x5o4\"=0", "--axis registers.\"00:01.0+0x5o4\""},
      {"lane_params.\"dev1:05:49\"=1", "lane \"05\""},
      {"faults.no-pp='\"stall\"'", "unknown fault"},
      {"peg.\"00:01.0\"={endpoint_idd=1}", "unknown key"},
      {"cpu.stepping=0..9,16", nullptr},
      {"policy.Revision='\"x\"'", nullptr},
      {"boots=1,2", nullptr},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto axis = ParseAxis(c.axis, &problem);
    ASSERT_TRUE(axis) << c.axis << ": " << problem;
    auto unknown = UnknownAxisKey(board, {*axis});
    if (c.expect == nullptr) {
      EXPECT_FALSE(unknown) << c.axis << ": " << *unknown;
    } else {
      ASSERT_TRUE(unknown) << c.axis;
      EXPECT_NE(unknown->find(c.expect), std::string::npos) << c.axis << ": " << *unknown;
    }
  }
  EXPECT_FALSE(UnknownAxisKey(board, DefaultAxes(board)));
}

TEST(MatrixSummary, CountsCausesAndListsEveryFailureWithItsCommand) {
  Board board = testing::DefaultBoard();
  std::vector<nlohmann::json> records;
  for (const auto& sets : std::vector<std::vector<std::string>>{
           {}, {"dmi.link_training_reads=-1"}, {"dmi.link_training_reads=-1"}, {"cpu.stepping=99"}}) {
    Scenario s{0, sets, 1};
    nlohmann::json r = ToJson(RunScenario(board, s));
    r["command"] = ReproCommand("linkforge-sim", "b.toml", s);
    records.push_back(r);
  }
  records.push_back(ToJson(LostRecord(MatrixOutcome::kCrashed, "killed by signal 11 (Segmentation fault)", 10)));
  records.back()["command"] = "linkforge-sim boot c.toml";
  std::string text = MatrixSummary(records, 2.0, 4);
  EXPECT_NE(text.find("scenarios: 5"), std::string::npos) << text;
  EXPECT_NE(text.find("0 (ran to the end) 1, 1 (halt, hang or fault) 2, 2 (refused) 1, crashed 1, timed out 0"),
            std::string::npos) << text;
  EXPECT_NE(text.find("2  poll stuck at dmi+0x08a"), std::string::npos) << text;
  EXPECT_NE(text.find("DmiLinkTuning"), std::string::npos) << text;
  EXPECT_NE(text.find("2.5 scenarios/s"), std::string::npos) << text;
  EXPECT_NE(text.find("failing scenarios (4) in 3 causes"), std::string::npos) << text;
  EXPECT_NE(text.find("  2  [hang at dmi+0x08a]"), std::string::npos) << text;
  EXPECT_NE(text.find("linkforge-sim boot b.toml --set dmi.link_training_reads=-1"), std::string::npos) << text;
  EXPECT_NE(text.find("linkforge-sim boot b.toml --set cpu.stepping=99"), std::string::npos) << text;
  EXPECT_NE(text.find("[crashed: killed by signal 11"), std::string::npos) << text;
}

// A cause shared by many scenarios shows its count and a few commands; the
// largest group comes first.
TEST(MatrixSummary, FailuresAreGroupedByCauseWithAtMostShowCommands) {
  std::vector<nlohmann::json> records;
  for (int i = 0; i < 25; ++i) {
    records.push_back(ToJson(LostRecord(MatrixOutcome::kTimedOut, "no outcome after 60 s", 1)));
    records.back()["command"] = "sim boot t" + std::to_string(i) + ".toml";
  }
  records.push_back(ToJson(LostRecord(MatrixOutcome::kCrashed, "killed by signal 11", 1)));
  records.back()["command"] = "sim boot c.toml";
  std::string text = MatrixSummary(records, 1.0, 1, 3);
  EXPECT_NE(text.find("failing scenarios (26) in 2 causes, at most 3 reproducing commands each"), std::string::npos)
      << text;
  size_t timed = text.find("  25  [timed out: no outcome after 60 s]\n"), crashed = text.find("  1  [crashed");
  ASSERT_NE(timed, std::string::npos) << text;
  EXPECT_LT(timed, crashed);
  EXPECT_NE(text.find("    sim boot t2.toml\n    ... and 22 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("t3.toml"), std::string::npos) << text;
  EXPECT_NE(text.find("    sim boot c.toml\n"), std::string::npos) << text;
  EXPECT_EQ(MatrixSummary(records, 1.0, 1, 0).find("sim boot"), std::string::npos);
}

// What the page says of where a cause lies, the summary says too: the axes
// on which it holds at only some of the values seen, with their counts.
TEST(MatrixSummary, EachCauseSaysWhereItLies) {
  auto record = [](const std::string& board, const std::string& no_ppi, const std::string& reads, bool hang) {
    nlohmann::json r = {{"board", board}, {"sets", {"faults.no-ppi=" + no_ppi, "dmi.link_training_reads=" + reads}},
                        {"boots", 1}, {"exit", hang ? 1 : 0}, {"outcome", hang ? "hang" : "ran"},
                        {"status", "EFI_SUCCESS"}, {"phases", nlohmann::json::array()}, {"virtual_us", 1.0}};
    r["hang"] = hang ? nlohmann::json{{"where", "dmi+0x08a"}} : nlohmann::json();
    return r;
  };
  std::vector<nlohmann::json> records;
  for (const char* board : {"b/one.toml", "b/two.toml"}) {
    for (const char* no_ppi : {"\"stall\"", "\"variable\""}) {
      for (const char* reads : {"3", "-1", "10"}) {
        // Hangs only at no-ppi = "variable", on every board and read count.
        records.push_back(record(board, no_ppi, reads, std::string(no_ppi) == "\"variable\""));
      }
    }
  }
  records.push_back(ToJson(LostRecord(MatrixOutcome::kCrashed, "killed by signal 11 (Segmentation fault)", 1)));
  records.back()["board"] = "b/two.toml";
  records.back()["sets"] = {"faults.no-ppi=\"stall\"", "dmi.link_training_reads=10"};
  std::string text = MatrixSummary(records, 1.0, 1, 1);
  EXPECT_NE(text.find("  6  [hang at dmi+0x08a]\n    only at faults.no-ppi = \"variable\" (6) of 2 values\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("    only at board = b/two.toml (1) of 2 values; dmi.link_training_reads = 10 (1) of 3 values; "
                      "faults.no-ppi = \"stall\" (1) of 2 values\n"),
            std::string::npos) << text;
}

// Counts stay as few however many scenarios: a long axis's values in runs
// of neighbours, the times of a phase in at most kTimeBins counts with the
// extremes exact; every scenario counted once.
TEST(MatrixSummary, CountsOfALongAxisAndManyTimesStayBounded) {
  std::string problem;
  auto axis = ParseAxis("timing.io_ns=1..20000", &problem);
  auto short_axis = ParseAxis("cpu.stepping=0..999", &problem);
  ASSERT_TRUE(axis && short_axis) << problem;
  MatrixTally tally;
  tally.Bin({*axis, *short_axis});
  for (int i = 1; i <= 20000; ++i) {
    nlohmann::json r = {{"board", "b.toml"},
                        {"sets", {"timing.io_ns=" + std::to_string(i), "cpu.stepping=" + std::to_string(i % 1000)}},
                        {"boots", 1}, {"exit", 0}, {"outcome", "ran"}, {"status", "EFI_SUCCESS"},
                        {"phases", {{{"name", "InitPegPorts"}, {"us", 0.5 * i}}}}, {"virtual_us", 1.0 * i}};
    tally.Add(r);
  }
  size_t io_values = 0, io_scenarios = 0, steppings = 0;
  for (const auto& [text, outcomes] : tally.OutcomesByValue()) {
    if (text.rfind("timing.io_ns=", 0) == 0) {
      ++io_values;
      io_scenarios += outcomes.at("ran");
    }
    if (text.rfind("cpu.stepping=", 0) == 0) ++steppings;
  }
  EXPECT_EQ(io_values, MatrixTally::kTallyBins);
  EXPECT_EQ(io_scenarios, 20000u);
  EXPECT_EQ(steppings, 1000u);  // an axis of up to kTallyValues is counted value by value
  EXPECT_EQ(tally.OutcomesByValue().count("timing.io_ns=1..80"), 1u);
  EXPECT_EQ(tally.OutcomesByValue().at("timing.io_ns=1..80").at("ran"), 80u);
  EXPECT_EQ(tally.OutcomesByValue().count("timing.io_ns=19921..20000"), 1u);

  const auto& us = tally.phases().at(0).us;
  EXPECT_LE(us.size(), MatrixTally::kTimeBins);
  EXPECT_EQ(us.begin()->first, 0.5);
  EXPECT_EQ(us.rbegin()->first, 10000.0);
  size_t boots = 0;
  for (const auto& [t, n] : us) boots += n;
  EXPECT_EQ(boots, 20000u);
  EXPECT_LE(tally.boot_us().size(), MatrixTally::kTimeBins);
  // The median read from shared counts stays near the true one (5000.25 us).
  std::string text = tally.Summary(1.0, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("InitPegPorts +20000 +0\\.500 +([0-9.]+) +10000\\.000"))) << text;
  EXPECT_NEAR(std::stod(m[1]), 5000.25, 10.0) << text;
}


// A record's times are microseconds to the nanosecond and print so: a
// phase's time is its own length, never the difference of two rounded
// values (89.10000000000218).
TEST(MatrixScenarios, TimesPrintToTheNanosecond) {
  Board board = testing::DefaultBoard({"dmi.link_training_reads=5"});
  nlohmann::json r = ToJson(RunScenario(board, {0, {}, 2}));
  ASSERT_EQ(r["outcome"], "ran") << r.dump();
  std::string text = r.dump();
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '.' || !isdigit((unsigned char)text[i - 1])) continue;
    size_t digits = 0;
    while (i + 1 + digits < text.size() && isdigit((unsigned char)text[i + 1 + digits])) ++digits;
    EXPECT_LE(digits, 3u) << text.substr(i > 30 ? i - 30 : 0, 60);
  }
  ASSERT_FALSE(r["phases"].empty());
  for (const auto& p : r["phases"]) {
    double ns = p["us"].get<double>() * 1000;
    EXPECT_EQ(ns, std::round(ns)) << p;
  }
}

// Every scenario is in exactly one shard, a boot group (the scenarios
// that differ only in boots) in one shard whole, and ShardSize counts what
// the shard holds, wherever the boots axis is and whatever N.
TEST(MatrixShards, ShardsCutTheMatrixIntoWholeBootGroups) {
  std::vector<Axis> boots_last = {{"a", {"1", "2", "3"}}, {kBootsAxis, {"1", "2"}}};
  std::vector<Axis> boots_first = {{kBootsAxis, {"1", "2", "5"}}, {"a", {"1", "2"}}, {"b", {"1", "2", "3", "4"}}};
  std::vector<Axis> no_boots = {{"a", {"1", "2", "3", "4", "5"}}};
  struct Case {
    const char* what;
    const std::vector<Axis>* axes;
    size_t boards;
  } cases[] = {{"boots last", &boots_last, 2}, {"boots first", &boots_first, 1}, {"no boots axis", &no_boots, 3}};
  for (const auto& c : cases) {
    size_t total = ScenarioCount(c.boards, *c.axes);
    std::vector<uint16_t> ids(c.boards, 0x7E50);
    for (size_t n : {1u, 2u, 3u, 7u, 100u}) {
      SCOPED_TRACE(std::string(c.what) + ", N = " + std::to_string(n));
      std::vector<size_t> in(total, 0);
      std::map<std::pair<size_t, std::vector<std::string>>, size_t> shard_of_group;
      size_t largest = 0, smallest = total;
      for (size_t k = 0; k < n; ++k) {
        size_t held = 0;
        for (size_t i = 0; i < total; ++i) {
          if (!InShard(*c.axes, i, {k, n})) continue;
          ++in[i];
          ++held;
          Scenario s = ScenarioAt(ids, *c.axes, i);
          auto [at, fresh] = shard_of_group.emplace(std::pair{s.board, s.sets}, k);
          EXPECT_EQ(at->second, k) << i << ": its boot group is in two shards";
        }
        EXPECT_EQ(ShardSize(*c.axes, total, {k, n}), held) << k;
        largest = std::max(largest, held);
        smallest = std::min(smallest, held);
      }
      for (size_t i = 0; i < total; ++i) EXPECT_EQ(in[i], 1u) << i;
      // Shards differ by at most one boot group.
      EXPECT_LE(largest - smallest, BootGroupSize(*c.axes));
    }
  }
}

TEST(MatrixShards, ShardIsKOfNCountedFromZero) {
  std::string problem;
  auto shard = ParseShard("3/4", &problem);
  ASSERT_TRUE(shard) << problem;
  EXPECT_EQ(*shard, (Shard{3, 4}));
  EXPECT_EQ(ShardName(*shard), "3/4");
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"4/4", "the shards of 4 are 0/4 to 3/4"},  // Slurm task IDs from 1
      {"1/0", "expected K/N"},
      {"2", "expected K/N"},
      {"-1/4", "expected K/N"},
      {"1/2/3", "expected K/N"},
      {"1 /2", "expected K/N"},
      {"", "expected K/N"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseShard(c.text, &problem)) << c.text;
    EXPECT_NE(problem.find(c.expect), std::string::npos) << c.text << ": " << problem;
  }
}

// Booting a boot group as one gives each of its scenarios the record it
// gets booted alone, whatever the boot ends in: the k-th boot's record is
// taken before boot k + 1 begins.
TEST(MatrixScenarios, ABootGroupBootedAsOneGivesEachScenarioItsOwnRecord) {
  Board board = testing::DefaultBoard();
  struct Case {
    const char* what;
    std::vector<std::string> sets;
  } cases[] = {
      {"a plain boot", {}},
      {"a second boot differs (the saved link-down mask)", {"peg.lane_config=3"}},
      {"a hang", {"dmi.link_training_reads=-1"}},
      {"a refused board", {"cpu.stepping=16"}},
      {"a revision the saved data does not match", {"policy.Revision=19"}},
  };
  std::vector<int> boots = {1, 2, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeCache cache;
    std::vector<nlohmann::json> together(boots.size());
    size_t calls = 0;
    RunScenarioBoots(board, c.sets, boots, cache, [&](size_t i, MatrixRecord r) {
      EXPECT_EQ(i, calls++);  // in order, as each count is reached
      together[i] = ToJson(r);
    });
    ASSERT_EQ(calls, boots.size());
    double host_us = 0;  // counted from the start of the first boot
    for (size_t i = 0; i < boots.size(); ++i) {
      nlohmann::json alone = ToJson(RunScenario(board, {0, c.sets, boots[i]}));
      EXPECT_GE(together[i]["host_us"].get<double>(), host_us);
      host_us = together[i]["host_us"].get<double>();
      together[i].erase("host_us");
      alone.erase("host_us");
      EXPECT_EQ(together[i], alone) << boots[i] << " boots";
    }
  }
}

// Records reach the file and the tally in position order however they
// arrive, with those that came early held in memory or, past the bound, in
// the temporary file; a stopped run's records keep their order round the gaps.
TEST(MatrixRecords, RecordsComeOutInOrderHoweverTheyArrive) {
  auto record = [](size_t i) {
    nlohmann::json r = ToJson(LostRecord(MatrixOutcome::kCrashed, "killed by signal 11", (double)i));
    r["command"] = "boot " + std::to_string(i);
    return r.dump();
  };
  constexpr size_t kRecords = 200;
  std::vector<size_t> order(kRecords);
  for (size_t i = 0; i < kRecords; ++i) order[i] = (i * 37 + 11) % kRecords;  // every position once, shuffled
  struct Case {
    const char* what;
    size_t memory_limit;
    size_t arrive;  // records that arrive; the rest is a stopped run's gap
  } cases[] = {
      {"held in memory", RecordStream::kMemoryLimit, kRecords},
      {"held in the file past a few records", 500, kRecords},
      {"nothing in memory", 0, kRecords},
      {"a stopped run, drained", 500, kRecords / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = ::testing::TempDir() + "/records-" + std::to_string(getpid()) + ".json";
    OutputFile out;
    ASSERT_FALSE(out.Open(path));
    MatrixTally tally(kRecords);
    {
      RecordStream stream(&out, nullptr, &tally, c.memory_limit);
      for (size_t i = 0; i < c.arrive; ++i) stream.Complete(order[i], record(order[i]));
      EXPECT_EQ(stream.done(), c.arrive);
      if (c.arrive < kRecords) {
        EXPECT_GT(stream.held(), 0u);
        stream.Drain();
      }
      EXPECT_EQ(stream.held(), 0u);
      stream.End({});
    }
    ASSERT_FALSE(out.Commit());
    std::vector<size_t> arrived(order.begin(), order.begin() + (long)c.arrive);
    std::sort(arrived.begin(), arrived.end());
    std::string expect = "[\n";
    for (size_t i = 0; i < arrived.size(); ++i) expect += (i ? ",\n" : "") + record(arrived[i]);
    expect += "\n]\n";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expect);
    // The tally saw them in order too: the cause's commands are the first ones.
    auto causes = tally.FailureCauses();
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].count, c.arrive);
    EXPECT_EQ(causes[0].commands.front(), "boot " + std::to_string(arrived.front()));
    EXPECT_EQ(causes[0].commands.back(), "boot " + std::to_string(arrived.back()));
    EXPECT_TRUE(std::is_sorted(causes[0].commands.begin(), causes[0].commands.end(), [](auto& a, auto& b) {
      return std::stoul(a.substr(5)) < std::stoul(b.substr(5));
    }));
  }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Every kind of record, as the matrix makes it.
std::vector<std::pair<std::string, MatrixRecord>> EveryKindOfRecord() {
  Board board = testing::DefaultBoard();
  std::vector<std::pair<std::string, MatrixRecord>> kinds = {
      {"ran", RunScenario(board, {0, {}, 2})},
      {"hang", RunScenario(board, {0, {"dmi.link_training_reads=-1"}, 1})},
      {"halt", RunScenario(board, {0,
                                   {"policy.PegRxCalibration=1", "registers.\"00:01.0+0x214\"=0x00070001",
                                    "lane_params.\"dev1:0:49\"=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]",
                                    "lane_params.\"dev6:0:49\"=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
                                   1})},
      {"store to flash", RunScenario(board, {0, {"policy.MchWindowBase=0xFFF08000"}, 1})},
      {"a fault injected", RunScenario(board, {0, {"faults.no-ppi=\"hub-window\""}, 1})},
      {"refused", RunScenario(board, {0, {"cpu.stepping=16"}, 1})},
      {"the image's fault", FaultRecord("the processor could not be set up")},
      {"crashed", LostRecord(MatrixOutcome::kCrashed, "killed by signal 11 (Segmentation fault)", 12.5)},
      {"timed out", LostRecord(MatrixOutcome::kTimedOut, "no outcome after 60 s", 60000000)},
  };
  MatrixRecord bound = RecordOf(BootOutcome{}, true);
  bound.outcome = MatrixOutcome::kHang;
  bound.limit = BootLimit{"record budget", 512, std::nullopt, "", "the boot kept more than 512 MiB of records"};
  kinds.push_back({"a bound of the run", bound});
  for (auto& [what, r] : kinds) {
    r.board = "boards/default.toml";
    r.sets = {"cpu.stepping=3"};
    r.boots = 2;
    r.command = "linkforge-sim boot boards/default.toml --set cpu.stepping=3 --boots 2";
    r.source = BootSource{r.board, r.sets, {}, "", 2, 2, "", false, "linkforge-sim 1.0"};
  }
  return kinds;
}

// A record read back is the record written, byte for byte, whatever its
// kind; every kind has the same keys.
TEST(MatrixRecord, EveryKindRoundTripsThroughItsJson) {
  const std::map<std::string, MatrixOutcome> expected = {
      {"ran", MatrixOutcome::kRan},         {"hang", MatrixOutcome::kHang},
      {"halt", MatrixOutcome::kHalt},       {"store to flash", MatrixOutcome::kFault},
      {"refused", MatrixOutcome::kRefused}, {"the image's fault", MatrixOutcome::kFault},
  };
  std::set<std::string> keys_of_ran;
  for (const auto& [what, r] : EveryKindOfRecord()) {
    if (expected.count(what)) {
      EXPECT_EQ(r.outcome, expected.at(what)) << what;
    }
    if (what == "a fault injected") {
      EXPECT_FALSE(r.faults.empty());
    }
    SCOPED_TRACE(what);
    std::string text = ToJson(r).dump();
    std::string problem;
    auto back = FromJson(nlohmann::json::parse(text), &problem);
    ASSERT_TRUE(back) << problem << "\n" << text;
    EXPECT_EQ(ToJson(*back).dump(), text);
    EXPECT_EQ(back->outcome, r.outcome);
    EXPECT_EQ(back->exit, r.exit);
    std::set<std::string> keys;
    const nlohmann::json written = ToJson(r);
    for (const auto& [k, v] : written.items()) keys.insert(k);
    keys.erase("error");  // only where there is one
    if (keys_of_ran.empty()) keys_of_ran = keys;
    EXPECT_EQ(keys, keys_of_ran);
  }
}

// The pieces a record shares with the boot report have the report's form.
TEST(MatrixRecord, PiecesAreTheReportsOwn) {
  for (const auto& sets : std::vector<std::vector<std::string>>{
           {}, {"dmi.link_training_reads=-1"}, {"policy.MchWindowBase=0xFFF08000"}, {"faults.no-ppi=\"hub-window\""}}) {
    Board board = testing::DefaultBoard(sets);
    VariableStore store;
    Boot boot = RunBoot(board, &store);
    const BootOutcome o = OutcomeOf(boot);
    nlohmann::json j = ToJson(RecordOf(o, boot.stopped()));
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["halt"], HaltJson(o));
    EXPECT_EQ(j["hang"], EndingHangJson(o));
    EXPECT_EQ(j["hangs"], HangsJson(o));
    EXPECT_EQ(j["faults"], FaultsJson(o));
    EXPECT_EQ(j["fault"], FaultJson(o));
  }
}

// The matrix works out only the record's part of the outcome: on every
// shipped board, cold and warm, it makes the record the whole outcome makes.
TEST(MatrixRecord, ARecordOnlyOutcomeGivesTheSameRecord) {
  for (const auto& path : ShippedBoardPaths(ShippedSet::kBoardsAndFaults)) {
    Board board = Board::Load(path);
    VariableStore store;
    SeedVariables(board, store);
    bool stopped = false;
    for (int n = 1; n <= 2; ++n) {
      Boot boot = RunBoot(board, &store);
      stopped |= boot.stopped();
      const BootOutcome record_only = OutcomeOf(boot, OutcomeParts::kRecord);
      EXPECT_EQ(record_only.parts, OutcomeParts::kRecord);
      EXPECT_TRUE(record_only.polls.empty() && !record_only.peg && record_only.access_rate.samples.empty())
          << path << ": a record-only outcome worked out more than the record";
      EXPECT_EQ(ToJson(RecordOf(record_only, stopped)).dump(), ToJson(RecordOf(OutcomeOf(boot), stopped)).dump())
          << path << ", boot " << n;
    }
  }
}

// What a shard could hold that no run writes: each is refused with the key.
TEST(MatrixRecord, ValuesNoRunWritesAreRefused) {
  nlohmann::json good = ToJson(EveryKindOfRecord()[1].second);
  struct Case {
    const char* what;
    const char* key;
    nlohmann::json value;
    const char* problem;
  } cases[] = {
      {"an exit no boot has", "exit", -5, "exit -5 is none a boot has"},
      {"exit as text", "exit", "0", "exit: expected an integer"},
      {"an outcome no run has", "outcome", "pwned", "outcome \"pwned\" is none a run has"},
      {"no outcome", "outcome", nullptr, "no outcome"},
      {"a time as text", "virtual_us", "late", "virtual_us: expected a number"},
      {"a phase without its name", "phases", nlohmann::json::array({{{"us", 1.0}}}), "phases.name: expected text"},
      {"a phase named by a number", "phases", nlohmann::json::array({{{"name", 7}, {"us", 1.0}}}),
       "phases.name: expected text"},
      {"a stuck poll at a negative address", "hangs", nlohmann::json::array({{{"where", "x"}, {"address", -1}}}),
       "hangs.address: expected an unsigned integer"},
      {"sets not a list", "sets", "cpu.stepping=3", "sets: expected a list of text"},
      {"a halt's codes as text", "halt", {{"post80", "E1"}}, "halt.post80: expected a list of POST codes"},
      {"a fault's width negative", "fault", {{"width", -4}}, "fault.width: expected an unsigned integer"},
      {"source as text", "source", "boot", "source: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json j = good;
    j[c.key] = c.value;
    std::string problem;
    EXPECT_FALSE(FromJson(j, &problem));
    EXPECT_EQ(problem, c.problem);
  }
  std::string problem;
  EXPECT_FALSE(FromJson(nlohmann::json::array(), &problem));
  // Keys that are missing are their defaults: a tally reads partial records.
  auto partial = FromJson({{"exit", 0}, {"outcome", "ran"}}, &problem);
  ASSERT_TRUE(partial) << problem;
  EXPECT_TRUE(partial->phases.empty());
  EXPECT_FALSE(partial->virtual_us);
}

}  // namespace
}  // namespace sim
