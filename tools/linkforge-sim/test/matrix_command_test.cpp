// linkforge-sim matrix as a script drives it: shards and their merge, the
// records in scenario order whatever the job count, lost workers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// (causes, commands, phases, statuses) has something in it. Each value alone
// is one the board takes (a run refuses any other before booting); the hub
// window moved onto the moved Aux window is refused as a scenario of its own.
const std::string kMatrix = "matrix " LF_SOURCE_DIR "/boards/default.toml --axis cpu.stepping=3,9 "
                            "--axis dmi.link_training_reads=3,-1 --axis policy.Revision=28 --axis peg.lane_config=3 "
                            "--axis hub.window_base=0xFED1C000,0xFED20000 --axis policy.AuxWindowBase=0xFED20000 "
                            "--show 2";
constexpr size_t kScenarios = 2 * 2 * 2 * 2 * 2;

// The shards' records, merged, give what the unsharded run gives: the same
// text and the same records in the same order, however the matrix is cut
// (evenly, unevenly, into more shards than scenarios) and however many jobs
// each shard ran with.
TEST(MatrixShards, MergedShardsEqualTheWholeRun) {
  std::string whole_json = Temp("whole.json");
  Outcome whole = Sim(kMatrix + " --jobs 2 --json " + whole_json);
  ASSERT_EQ(whole.status, 1) << whole.err;  // the refused overlap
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
    EXPECT_EQ(r.err.rfind("linkforge-sim: matrix --shard: ", 0), 0u) << shard << ": " << r.err;
    EXPECT_EQ(r.out, "") << shard;
  }
}

// Hostile shard files and arguments: each is refused with exit 2 and one
// line saying what is wrong, never an abort (which would be status 134 or a
// signal) or an allocation the size of a number the file holds.
TEST(MatrixShards, HostileShardsAndArgumentsAreOneLineAndExitTwo) {
  std::string shard0 = Temp("hostile-0.json"), shard1 = Temp("hostile-1.json");
  ASSERT_LE(Sim(kMatrix + " --jobs 2 --shard 0/2 --json " + shard0).status, 1);
  ASSERT_LE(Sim(kMatrix + " --jobs 2 --shard 1/2 --json " + shard1).status, 1);
  ASSERT_EQ(Sim("matrix merge " + shard0 + " " + shard1).status, 1);  // the two halves do make one matrix
  // Line `n` of shard 0 replaced by what `edit` makes of it; line 0, the
  // matrix's description, in both shards, so that they still make one matrix.
  auto edited = [&](const std::string& name, size_t n, std::function<std::string(const std::string&)> edit) {
    std::string paths;
    for (const std::string& shard : {shard0, shard1}) {
      std::vector<std::string> l = Lines(ReadFile(shard));
      std::string path = Temp("hostile-" + name + "-" + std::to_string(paths.size()) + ".json");
      if (n == 0 || shard == shard0) l[n] = edit(l[n]);
      WriteFile(path, JoinLines(l));
      paths += (paths.empty() ? "" : " ") + path;
    }
    return paths;
  };
  auto replaced = [&](const std::string& name, const std::string& what, const std::string& with, size_t n = 0) {
    return edited(name, n, [&](const std::string& line) {
      size_t at = line.find(what);
      EXPECT_NE(at, std::string::npos) << name << ": the fixture has no " << what;
      return at == std::string::npos ? line : line.substr(0, at) + with + line.substr(at + what.size());
    });
  };
  std::string million = "\"values\":[\"0\"";  // the stepping axis, as many values as the largest matrix
  for (int i = 1; i < 1000000; ++i) million += ",\"" + std::to_string(i) + "\"";
  std::string folder = Temp("hostile-folder");
  std::filesystem::create_directories(folder);
  std::string odd_board = Temp("hostile-\xff.toml");
  std::filesystem::copy_file(LF_SOURCE_DIR "/boards/default.toml", odd_board,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string boots = "\"values\":[\"1\",\"2\"]";

  struct Case {
    std::string what, args, expect;
  } cases[] = {
      // The axes as `matrix --axis` takes them.
      {"boots axis \"x\"", "matrix merge " + replaced("boots-x", boots, "\"values\":[\"x\",\"2\"]"),
       "--axis boots: x is not a number of boots 1..1000"},
      {"boots past int", "matrix merge " + replaced("boots-big", boots, "\"values\":[\"99999999999\",\"2\"]"),
       "--axis boots: 99999999999 is not a number"},
      {"boots 0", "matrix merge " + replaced("boots-0", boots, "\"values\":[\"0\",\"2\"]"), "is not a number of boots"},
      {"an empty value", "matrix merge " + replaced("empty-value", boots, "\"values\":[\"\",\"2\"]"), "an empty value"},
      {"no values", "matrix merge " + replaced("no-values", boots, "\"values\":[]"), "an empty value"},
      {"a key that is no key path", "matrix merge " + replaced("bad-key", "\"key\":\"policy.Revision\"", "\"key\":\"policy..Revision\""),
       "--axis policy..Revision: "},
      // Counts that would be allocated.
      {"2^62 shards", "matrix merge " + replaced("count-2e62", "\"count\":2", "\"count\":4611686018427387904"),
       "shard 0/4611686018427387904: not a shard K/N with K < N <= 999999999"},
      {"10^9 shards", "matrix merge " + replaced("count-1e9", "\"count\":2", "\"count\":1000000000"), "not a shard K/N"},
      {"every shard but one missing", "matrix merge " + Temp("hostile-count-999.json"),
       "missing shards 1/999999999, 2/999999999, 3/999999999, 4/999999999, 5/999999999, 6/999999999, 7/999999999, "
       "8/999999999, 9/999999999, 10/999999999 and 999999988 more"},
      {"no shards", "matrix merge " + replaced("count-0", "\"count\":2", "\"count\":0"), "not a shard K/N"},
      {"scenarios past any matrix",
       "matrix merge " + edited("scenarios", 0, [&](const std::string& l) {
         return std::regex_replace(std::regex_replace(l, std::regex("\"scenarios\":32"), "\"scenarios\":16000000"),
                                   std::regex("\"values\":\\[\"3\",\"9\"\\]"), million + "]");
       }),
       "16000000 scenarios: more than 1000000"},
      // Types and signs.
      {"a negative index", "matrix merge " + replaced("index-neg", "\"index\":", "\"index\":-1,\"was\":"), "not described"},
      {"an index as text", "matrix merge " + replaced("index-text", "\"index\":", "\"index\":\"0\",\"was\":"), "not described"},
      {"a board as a number", "matrix merge " + replaced("board-number", "\"boards\":[", "\"boards\":[7,"), "not described"},
      {"a device ID past 16 bits", "matrix merge " + replaced("device-id", "\"device_ids\":[", "\"device_ids\":[70000,"),
       "not described"},
      {"the matrix a list", "matrix merge " + replaced("matrix-list", "{\"matrix\":{", "{\"matrix\":[{"), "line 1 is not JSON"},
      {"nested without end", "matrix merge " + replaced("deep-head", "\"faults\":[]", "\"faults\":" + std::string(100000, '[') +
                                                         std::string(100000, ']')), "not described"},
      {"not UTF-8 in the file", "matrix merge " + replaced("utf8", "\"faults\":[]", "\"faults\":[\"\xff\"]"), "line 1 is not JSON"},
      // Records.
      {"a record nested without end",
       "matrix merge " + edited("deep-record", 1, [](const std::string&) {
         return std::string(100000, '[') + std::string(100000, ']') + ",";
       }), "line 2: not a record"},
      {"an exit no boot has", "matrix merge " + replaced("exit", "\"exit\":", "\"exit\":-5,\"was\":", 1),
       "record 0 is not a matrix record"},
      {"an outcome no run has", "matrix merge " + replaced("outcome", "\"outcome\":", "\"outcome\":\"pwned\",\"was\":", 1),
       "record 0 is not a matrix record"},
      {"boots as text", "matrix merge " + replaced("record-boots", "\"boots\":1,", "\"boots\":\"1\",", 1),
       "record 0 is not scenario 0"},
      // Files that are no shard's.
      {"an endless file", "matrix merge /dev/zero", "/dev/zero: line 1 is longer than any shard's (64 MiB)"},
      {"a directory", "matrix merge " + folder, folder + ": a directory"},
      {"an empty file", "matrix merge /dev/null", "/dev/null: not the records of a shard"},
      {"a name with a line break", "matrix merge '" + Temp("no\r\nsuch.json") + "'", "no\\r\\nsuch.json: cannot read"},
      // Arguments that go into the records, which are JSON.
      {"a board path not UTF-8", "matrix " + odd_board + " --axis cpu.stepping=3", "board " + Temp("hostile-\\xFF.toml") +
                                                                             ": byte 0xFF at offset"},
      {"a --set value not UTF-8", "matrix --set 'policy.Revision=\"\xff\"' --axis cpu.stepping=3",
       "--set policy.Revision=\"\\xFF\": byte 0xFF at offset 17 is not UTF-8 text"},
      {"a --fault argument not UTF-8", "matrix --fault 'no-ppi=\"\xc3\"' --axis cpu.stepping=3", "--fault no-ppi="},
      {"an --axis value not UTF-8", "matrix --axis 'policy.Revision=\"\xed\xa0\x80\"'", "--axis policy.Revision="},
  };
  // 999999999 shards, the file given the only one.
  WriteFile(Temp("hostile-count-999.json"),
            std::regex_replace(ReadFile(shard0), std::regex("\"count\":2"), "\"count\":999999999"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Sim(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("linkforge-sim matrix", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("scenarios:"), std::string::npos) << r.out;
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

// Mistakes in a matrix are the run's, found before anything boots: exit 2,
// one line on stderr (the values a rule refuses grouped, the problem said
// without its value), no records file, no summary. The count comes first
// when it is known.
TEST(MatrixChecks, MistakesAreOneLineBeforeAnythingBoots) {
  const std::string board = LF_SOURCE_DIR "/boards/default.toml", x8 = LF_SOURCE_DIR "/boards/x8-x8.toml";
  const std::string records = Temp("checks.json");
  const std::string boot_missing = Sim("boot " + Temp("nothere.toml")).err;  // what `boot` says
  ASSERT_EQ(boot_missing.rfind("linkforge-sim: ", 0), 0u) << boot_missing;
  struct Case {
    std::string what, args, header, err;
  } cases[] = {
      {"a value that is not TOML", board + " --axis faults.no-ppi=stall", "matrix: 1600 scenarios = 1 board x ",
       "linkforge-sim matrix: --axis faults.no-ppi: stall (1 of 1 value) refused by " + board +
           ": value is not TOML: Error while parsing value: could not determine value type (a TOML string is quoted: "
           "--axis 'faults.no-ppi=\"stall\"')\n"},
      {"a typo in a range, one line for its values", board + " --axis policy.Revision=19..300", "matrix: 45120 scenarios",
       "linkforge-sim matrix: --axis policy.Revision: 256..300 (45 of 282 values) refused by " + board +
           ": is out of range 0..255\n"},
      {"values refused by every board", board + " " + x8 + " --axis cpu.stepping=0..17", "matrix: 5760 scenarios",
       "linkforge-sim matrix: --axis cpu.stepping: 16..17 (2 of 18 values) refused by 2 boards: is out of range 0..15\n"},
      {"two problems, two groups", board + " --axis cpu.stepping=16,x,20", "matrix: 480 scenarios",
       "linkforge-sim matrix: --axis cpu.stepping: 16, 20 (2 of 3 values) refused by " + board +
           ": is out of range 0..15; --axis cpu.stepping: x (1 of 3 values) refused by " + board +
           ": expected an integer 0..15\n"},
      {"a board that is not there", Temp("nothere.toml"), "",
       "linkforge-sim matrix: " + boot_missing.substr(std::string("linkforge-sim: ").size())},
      {"more scenarios than the limit", "--axis policy.Revision=19..300",
       "matrix: 721920 scenarios = 16 boards x cpu.device_id (2) x cpu.stepping (10) x peg.lane_config (4) x "
       "policy.Revision (282) x boots (2)\n",
       "linkforge-sim matrix: 721920 scenarios: more than 100000 (--max-scenarios N raises the limit up to 1000000)\n"},
      {"more than a raised limit", board + " --max-scenarios 1599", "matrix: 1600 scenarios",
       "linkforge-sim matrix: 1600 scenarios: more than 1599 (--max-scenarios N raises the limit up to 1000000)\n"},
      {"more than any matrix", board + " --axis timing.io_ns=1..1000000 --max-scenarios 1000000",
       "matrix: 1600000000 scenarios", "linkforge-sim matrix: 1600000000 scenarios: more than 1000000 (the most a matrix takes)\n"},
      {"a limit past the largest", board + " --max-scenarios 1000001", "",
       "linkforge-sim: matrix --max-scenarios: 1000001 is out of range 1..1000000\n"},
      {"the raised limit checks the values", "--axis policy.Revision=19..300 --max-scenarios 721920",
       "matrix: 721920 scenarios", "linkforge-sim matrix: --axis policy.Revision: 256..300 (45 of 282 values) refused by "
       "16 boards: is out of range 0..255\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(records);
    Outcome r = Sim("matrix " + c.args + " --json " + records);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind(c.header, 0), 0u) << r.out;
    if (c.header.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.header.empty() ? 0 : 1) << r.out;  // no summary
    EXPECT_FALSE(std::filesystem::exists(records));
  }
}

// --check makes a run's checks and boots nothing; what it accepts boots.
// The header keeps each axis's own name, and the generation axis given by
// hand keeps its words.
TEST(MatrixChecks, CheckBootsNothingAndWhatItAcceptsRuns) {
  const std::string board = LF_SOURCE_DIR "/boards/default.toml", records = Temp("check.json");
  std::filesystem::remove(records);
  Outcome check = Sim("matrix " + board + " --axis cpu.device_id=older,newer --check --json " + records);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "matrix: 1600 scenarios = 1 board x cpu.device_id (2) x cpu.stepping (10) x peg.lane_config (4) x "
            "policy.Revision (10) x boots (2)\nmatrix: check: every board and axis value accepted, 1600 scenarios to "
            "boot; nothing booted\n");
  EXPECT_EQ(check.err, "");
  EXPECT_FALSE(std::filesystem::exists(records));
  Outcome shard = Sim("matrix " + board + " --check --shard 1/3");
  EXPECT_NE(shard.out.find("matrix: check: every board and axis value accepted, 534 scenarios to boot"),
            std::string::npos) << shard.out;

  // A long range is dealt one value at a time: 2000 values, a few booted.
  Outcome run = Sim("matrix " + board + " --axis cpu.stepping=0 --axis policy.Revision=28 --axis peg.lane_config=3 "
                    "--axis boots=1 --axis cpu.device_id=newer --axis timing.io_ns=1..2000 --jobs 2 --json " + records);
  EXPECT_EQ(run.status, 0) << run.err;
  nlohmann::json all = nlohmann::json::parse(ReadFile(records));
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all[1999]["sets"].back(), "timing.io_ns=2000");
  EXPECT_EQ(all[1999]["outcome"], "ran");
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
