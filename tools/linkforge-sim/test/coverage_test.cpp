// linkforge-sim --coverage: refused where there are no counters; in the
// coverage build the matrix's report is one run's whatever the workers and
// shards that made it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/linkforge_sim_run.h"

namespace {

namespace fs = std::filesystem;

std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "/" + std::to_string(getpid()) + "-coverage-" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small matrix of the default board: 16 boot groups of two boots each.
const std::string kMatrix = std::string(LF_SOURCE_DIR) +
                            "/boards/default.toml --axis cpu.stepping=3,4 --axis peg.lane_config=0,1 "
                            "--axis policy.Revision=19,28";
constexpr int kBoots = 2 * 2 * 2 * 2 * 2;  // generation x stepping x lane config x revision, then the 2nd boot

// Per module file and line, what gcovr's JSON report counted.
struct Counts {
  std::map<std::string, std::map<int, long>> lines;
  std::map<std::string, long> functions;  // by name
};
Counts Read(const std::string& report) {
  Counts c;
  nlohmann::json j = nlohmann::json::parse(ReadFile(report + "/coverage.json"));
  for (const auto& f : j["files"]) {
    for (const auto& l : f["lines"]) {
      if (!l["gcovr/noncode"].get<bool>()) c.lines[f["file"]][l["line_number"]] = l["count"];
    }
    for (const auto& fn : f["functions"]) c.functions[fn["name"]] += fn["execution_count"].get<long>();
  }
  return c;
}

TEST(Coverage, RefusedWhereNothingCounts) {
  // The host matrix needs the counters of the coverage build.
  if (!LF_COVERAGE_BUILD) {
    std::string dir = Temp("refused");
    Outcome r = Sim("matrix " + kMatrix + " --coverage " + dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("linkforge-sim matrix: --coverage needs the coverage build"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir));
  }
  // A folder of something else is never cleared or written into.
  if (LF_COVERAGE_BUILD) {
    std::string dir = Temp("occupied");
    fs::create_directories(dir);
    std::ofstream(dir + "/notes.txt") << "mine\n";
    Outcome r = Sim("matrix " + kMatrix + " --coverage " + dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("holds files of something else"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir + "/notes.txt"), "mine\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
  }
}

// Workers write their counts as they end and gcov merges them: one worker,
// three workers and two shards merged by the script count the same, and
// the entry runs once per boot (the parent's counts are not copied into
// each worker, nor a worker's lost).
TEST(Coverage, MatrixCountsAreOneRunsWhateverTheWorkersAndShards) {
  if (!LF_COVERAGE_BUILD) GTEST_SKIP() << "needs the coverage build";
  std::string one = Temp("one"), three = Temp("three"), s0 = Temp("s0"), s1 = Temp("s1"), merged = Temp("merged");
  ASSERT_EQ(Sim("matrix " + kMatrix + " --jobs 1 --coverage " + one).status, 0);
  ASSERT_EQ(Sim("matrix " + kMatrix + " --jobs 3 --coverage " + three).status, 0);
  ASSERT_EQ(Sim("matrix " + kMatrix + " --jobs 2 --shard 0/2 --coverage " + s0).status, 0);
  // A second run into the same folder starts from zero.
  ASSERT_EQ(Sim("matrix " + kMatrix + " --jobs 2 --shard 1/2 --coverage " + s1).status, 0);
  Outcome again = Sim("matrix " + kMatrix + " --jobs 2 --shard 1/2 --coverage " + s1);
  ASSERT_EQ(again.status, 0) << again.err;
  std::string merge = std::string(LF_SOURCE_DIR) + "/scripts/coverage merge " + merged + " " + s0 + " " + s1 +
                      " > /dev/null 2>&1";
  ASSERT_EQ(std::system(merge.c_str()), 0);

  Counts a = Read(one);
  EXPECT_EQ(a.functions["linkforge::LinkForgeEntry(void*, EFI_PEI_SERVICES const**)"], kBoots);
  EXPECT_GT(a.lines["linkforge/peg/init_peg_ports.cpp"].size(), 10u);
  for (const auto& [name, other] : {std::pair{"three workers", Read(three)}, {"merged shards", Read(merged)}}) {
    EXPECT_EQ(other.lines, a.lines) << name;
    EXPECT_EQ(other.functions, a.functions) << name;
  }
  // The report's other forms are there and name the module's sources.
  EXPECT_NE(ReadFile(one + "/cobertura.xml").find("filename=\"linkforge/peg/init_peg_ports.cpp\""), std::string::npos);
  EXPECT_NE(ReadFile(one + "/coverage.info").find("SF:" + std::string(LF_SOURCE_DIR) + "/linkforge/peg/init_peg_ports.cpp"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(one + "/index.html"));
  for (const auto& d : {one, three, s0, s1, merged}) fs::remove_all(d);
}

}  // namespace
