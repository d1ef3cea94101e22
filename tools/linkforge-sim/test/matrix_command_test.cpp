// linkforge-sim matrix as a script drives it: shards and their merge, the
// records in scenario order whatever the job count, lost workers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/linkforge_sim_run.h"

namespace {

std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "/" + std::to_string(getpid()) + "-matrix-" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What two runs of one matrix share: all but the host's time.
std::string WithoutHostTime(const std::string& text) {
  std::string s = std::regex_replace(text, std::regex("\"host_us\":[-0-9.e+]+,?"), "");
  return std::regex_replace(s, std::regex("host time: [^\n]*\n"), "");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Ran, hung, refused and two-boot scenarios, so every part of the summary
// (causes, commands, phases, statuses) has something in it.
const std::string kMatrix = "matrix " LF_SOURCE_DIR "/boards/default.toml --axis cpu.stepping=3,9,16 "
                            "--axis dmi.link_training_reads=3,-1 --axis policy.Revision=28 --axis peg.lane_config=3 "
                            "--show 2";
constexpr size_t kScenarios = 2 * 3 * 2 * 2;

// The shards' records, merged, give what the unsharded run gives: the same
// text and the same records in the same order, however the matrix is cut
// (evenly, unevenly, into more shards than scenarios) and however many jobs
// each shard ran with.
TEST(MatrixShards, MergedShardsEqualTheWholeRun) {
  std::string whole_json = Temp("whole.json");
  Outcome whole = Sim(kMatrix + " --jobs 2 --json " + whole_json);
  ASSERT_EQ(whole.status, 1) << whole.err;  // the refused stepping 16
  std::string whole_records = ReadFile(whole_json);
  nlohmann::json all = nlohmann::json::parse(whole_records);
  ASSERT_EQ(all.size(), kScenarios);

  for (size_t n : {1u, 3u, 5u, 30u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::string merge_args = "matrix merge --show 2";
    size_t records = 0;
    // Given in any order.
    for (size_t k = n; k-- > 0;) {
      std::string shard = Temp("shard-" + std::to_string(k) + ".json");
      Outcome r = Sim(kMatrix + " --jobs " + std::to_string(1 + k % 3) + " --shard " + std::to_string(k) + "/" +
                      std::to_string(n) + " --json " + shard);
      ASSERT_LE(r.status, 1) << r.err;
      EXPECT_NE(r.out.find("matrix: shard " + std::to_string(k) + "/" + std::to_string(n) + ": "), std::string::npos)
          << r.out;
      nlohmann::json j = nlohmann::json::parse(ReadFile(shard));
      // Shard K holds the scenarios K, K + N, ...
      for (size_t i = 0; i < j["records"].size(); ++i) {
        nlohmann::json rec = j["records"][i], expect = all[k + n * i];
        rec.erase("host_us");
        expect.erase("host_us");
        EXPECT_EQ(rec, expect) << i;
      }
      records += j["records"].size();
      merge_args += " " + shard;
    }
    EXPECT_EQ(records, kScenarios);
    std::string merged_json = Temp("merged.json");
    Outcome merged = Sim(merge_args + " --json " + merged_json);
    EXPECT_EQ(merged.status, whole.status) << merged.err;
    EXPECT_EQ(WithoutHostTime(merged.out), WithoutHostTime(whole.out));
    EXPECT_EQ(WithoutHostTime(ReadFile(merged_json)), WithoutHostTime(whole_records));
    EXPECT_EQ(merged.err, "");
  }
}

// Shards that do not make one whole matrix are refused with what is wrong,
// and nothing is written.
TEST(MatrixShards, MergeRefusesShardsThatAreNotOneMatrix) {
  std::vector<std::string> shards;
  for (int k = 0; k < 3; ++k) {
    shards.push_back(Temp("part-" + std::to_string(k) + ".json"));
    ASSERT_LE(Sim(kMatrix + " --jobs 2 --shard " + std::to_string(k) + "/3 --json " + shards.back()).status, 1);
  }
  std::string other = Temp("other.json"), whole = Temp("plain.json"), halves = Temp("half-0.json");
  ASSERT_LE(Sim(kMatrix + " --axis policy.Revision=27 --shard 2/3 --json " + other).status, 1);
  ASSERT_LE(Sim(kMatrix + " --json " + whole).status, 1);
  ASSERT_LE(Sim(kMatrix + " --shard 0/2 --json " + halves).status, 1);
  // A shard file changed one way: its lines edited.
  auto edited = [&](const std::string& name, std::function<void(std::vector<std::string>&)> edit) {
    std::vector<std::string> lines = Lines(ReadFile(shards[1]));
    edit(lines);
    std::string path = Temp(name);
    WriteFile(path, JoinLines(lines));
    return path;
  };
  std::string truncated = edited("truncated.json", [](auto& l) { l.resize(l.size() - 2); });
  std::string cut = edited("cut.json", [](auto& l) { l[2].resize(l[2].size() / 2); });
  std::string swapped = edited("swapped.json", [](auto& l) { std::swap(l[1], l[2]); });
  std::string stopped = edited("stopped.json", [](auto& l) {
    l.erase(l.end() - 2);
    l[l.size() - 2].pop_back();  // the new last record has no comma
    l.back() = std::regex_replace(l.back(), std::regex("\"stopped\":null"), "\"stopped\":\"SIGTERM\"");
  });
  std::string extra = edited("extra.json", [](auto& l) {
    l.insert(l.end() - 1, l[l.size() - 2]);
    l[l.size() - 3] += ",";
  });
  std::string mistyped = edited("mistyped.json", [](auto& l) {
    l[1] = std::regex_replace(l[1], std::regex("\"virtual_us\":[0-9.]+"), "\"virtual_us\":\"late\"");
    l[1] = std::regex_replace(l[1], std::regex("\"phases\":\\[[^\\]]*\\]"), "\"phases\":[{\"name\":7}]");
  });

  struct Case {
    std::string what, inputs, expect;
  } cases[] = {
      {"a shard missing", shards[0] + " " + shards[2], "missing shard 1/3"},
      {"two missing", shards[0], "missing shards 1/3, 2/3"},
      {"one given twice", shards[0] + " " + shards[1] + " " + shards[1] + " " + shards[2], "are both shard 1/3"},
      {"another matrix's shard", shards[0] + " " + shards[1] + " " + other, "different matrices: their axes differ"},
      {"cut another way", shards[0] + " " + shards[1] + " " + shards[2] + " " + halves, "one matrix is cut one way"},
      {"an unsharded run's records", whole, "not the records of a shard"},
      {"no such file", shards[0] + " " + Temp("absent.json"), "cannot read"},
      {"ends early", shards[0] + " " + truncated + " " + shards[2], "before the end of the list"},
      {"a record cut", shards[0] + " " + cut + " " + shards[2], "line 3: not a record"},
      {"records out of order", shards[0] + " " + swapped + " " + shards[2], "record 0 is not scenario 1"},
      {"a stopped shard", shards[0] + " " + stopped + " " + shards[2], "(stopped by SIGTERM)"},
      {"more records than the shard has", shards[0] + " " + extra + " " + shards[2], "more records than shard 1/3"},
      {"a value of the wrong type", shards[0] + " " + mistyped + " " + shards[2], "record 0 is not a matrix record"},
  };
  std::string out = Temp("refused.json");
  for (const auto& c : cases) {
    unlink(out.c_str());
    Outcome r = Sim("matrix merge " + c.inputs + " --json " + out);
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("linkforge-sim matrix merge: "), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.what << ": an output was written";
  }

  for (const char* shard : {"3/3", "1/0", "1", "a/2", "-1/2", "1/2/3", ""}) {
    Outcome r = Sim(kMatrix + " --shard '" + shard + "'");
    EXPECT_EQ(r.status, 2) << shard;
    EXPECT_NE(r.err.find("linkforge-sim matrix: --shard"), std::string::npos) << shard << ": " << r.err;
    EXPECT_EQ(r.out, "") << shard;
  }
}

}  // namespace
