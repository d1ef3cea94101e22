// linkforge-sim matrix as a script drives it: shards and their merge, the
// records in scenario order whatever the job count, lost workers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fstream>
#include <functional>
#include <map>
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
  ASSERT_EQ(nlohmann::json::parse(whole_records).size(), kScenarios);

  for (size_t n : {1u, 3u, 5u, 30u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::string merge_args = "matrix merge --show 2";
    size_t records = 0;
    std::map<std::string, size_t> shard_of_sets;
    // Given in any order.
    for (size_t k = n; k-- > 0;) {
      std::string shard = Temp("shard-" + std::to_string(k) + ".json");
      Outcome r = Sim(kMatrix + " --jobs " + std::to_string(1 + k % 3) + " --shard " + std::to_string(k) + "/" +
                      std::to_string(n) + " --json " + shard);
      ASSERT_LE(r.status, 1) << r.err;
      EXPECT_NE(r.out.find("matrix: shard " + std::to_string(k) + "/" + std::to_string(n) + ": "), std::string::npos)
          << r.out;
      nlohmann::json j = nlohmann::json::parse(ReadFile(shard));
      // The scenarios that differ only in boots (the same sets) boot
      // together: a shard has all of them or none.
      for (const auto& rec : j["records"]) {
        auto [at, fresh] = shard_of_sets.emplace(rec["sets"].dump(), k);
        EXPECT_EQ(at->second, k) << rec["sets"].dump() << " is in two shards";
      }
      size_t groups = kScenarios / 2;
      EXPECT_EQ(j["records"].size(), 2 * (groups / n + (k < groups % n)));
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

// The process IDs of a process's children, from each process's parent in /proc.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile("/proc/" + name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == pid) out.push_back((pid_t)std::stoi(name));
  }
  return out;
}

// A worker that crashes or passes --timeout costs only the scenario it was
// booting: that one is recorded as crashed or timed out, what the worker had
// queued boots on its replacement, and every other record is as it would be.
TEST(MatrixWorkers, ALostWorkerCostsOnlyItsScenario) {
  // Each stepping once fast (a hung link, one boot) and once slow (a
  // thousand hung boots, a minute): the slow ones pass --timeout.
  std::string json = Temp("lost.json"), out = Temp("lost.out"), err = Temp("lost.err");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(99);
    execl(LINKFORGE_SIM, LINKFORGE_SIM, "matrix", LF_SOURCE_DIR "/boards/default.toml", "--jobs", "2", "--timeout",
          "2", "--axis", "cpu.device_id=0x7e50", "--axis", "cpu.stepping=0..2", "--axis", "peg.lane_config=3",
          "--axis", "policy.Revision=28", "--axis", "boots=1,1000", "--set", "dmi.link_training_reads=-1", "--json",
          json.c_str(), (char*)nullptr);
    _exit(98);
  }
  // Both workers started and into their slow scenarios: one is lost. SIGKILL,
  // since a sanitizer build turns a SIGSEGV into an exit with status 1.
  std::vector<pid_t> workers;
  for (int i = 0; i < 100 && workers.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers = Children(pid);
  }
  ASSERT_EQ(workers.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(workers[0], SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // crashes and timeouts fail the matrix

  nlohmann::json records = nlohmann::json::parse(ReadFile(json));
  ASSERT_EQ(records.size(), 6u);
  size_t crashed = 0, timed_out = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& r = records[i];
    SCOPED_TRACE(r.dump());
    // In scenario order, the stepping the slower axis.
    EXPECT_EQ(r["sets"][1], "cpu.stepping=" + std::to_string(i / 2));
    EXPECT_EQ(r["boots"], i % 2 ? 1000 : 1);
    if (r["outcome"] == "crashed") {
      ++crashed;
      EXPECT_NE(r["error"].get<std::string>().find("killed by signal 9"), std::string::npos);
    } else if (r["outcome"] == "timed out") {
      ++timed_out;
      EXPECT_EQ(r["boots"], 1000);
      EXPECT_EQ(r["error"], "no outcome after 2 s");
      EXPECT_GE(r["host_us"].get<double>(), 2e6);
    } else {
      EXPECT_EQ(r["outcome"], "hang");
      EXPECT_EQ(r["boots"], 1);
    }
    EXPECT_TRUE(r["command"].is_string());
  }
  EXPECT_EQ(crashed, 1u);
  EXPECT_GE(timed_out, 2u);  // the third slow one, if it was not the one killed
  std::string text = ReadFile(out);
  EXPECT_NE(text.find(", crashed 1, timed out " + std::to_string(timed_out) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[timed out: no outcome after 2 s]"), std::string::npos) << text;
}

}  // namespace
