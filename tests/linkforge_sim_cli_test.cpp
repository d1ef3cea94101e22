// linkforge-sim end to end: what a user and a script see.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/linkforge_sim_run.h"

namespace {

std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
}

TEST(LinkforgeSim, DefaultBootRunsAndReports) {
  Outcome r = Sim("boot");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("entry status: EFI_SUCCESS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EarlyHostBridgeSetup"), std::string::npos);
  EXPECT_NE(r.out.find("MemoryDiscoveredCallback"), std::string::npos);
}

TEST(LinkforgeSim, JsonCarriesTheKeysScriptsRelyOn) {
  Outcome r = Sim("boot --json -");
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  for (const char* key : {"status", "policy", "peg_data_hob", "sa_peg_data", "stall_us_total", "phases", "halt", "hang",
                          "sizing"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["policy"]["Revision"], 28);
  EXPECT_EQ(j["policy"]["PegMaxLinkSpeed"].size(), 4u);
  EXPECT_TRUE(j["halt"].is_null());
  EXPECT_TRUE(j["hang"].is_null());
  ASSERT_FALSE(j["phases"].empty());
  EXPECT_EQ(j["phases"][0]["name"], "LinkForgeEntry");
}

TEST(LinkforgeSim, SetReachesThePolicyAndTheReport) {
  Outcome r = Sim("boot --json - --set cpu.device_id=0x7E58 --set policy.PlatformType=0");
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["policy"]["PlatformType"], 2);
  Outcome text = Sim("boot --set cpu.device_id=0x7E58");
  EXPECT_NE(text.out.find("PlatformType: 0 -> 2"), std::string::npos) << text.out;
}

TEST(LinkforgeSim, BadInputExitsTwoWithAClearMessage) {
  std::string bad = Temp("bad-board.toml");
  std::ofstream(bad) << "[cpu]\nstepping = 99\n";
  std::string vars = Temp("bad-vars.json");
  std::ofstream(vars) << "{ not json";
  struct Case {
    std::string args, expect;
  } cases[] = {
      {"boot " + bad, bad + ": cpu.stepping: 99 is out of range 0..15"},
      {"boot /nonexistent.toml", "/nonexistent.toml: cannot read the board file"},
      {"boot --set policy.Bogus=1", "policy.Bogus: unknown key"},
      {"boot --set 'policy.Revision=\"x\"'", "policy.Revision: expected an integer"},
      {"boot --vars " + vars, vars + ": not valid JSON"},
      {"boot --boots 0", "--boots: 0 is out of range 1..1000"},
      {"boot --boots x", "--boots: \"x\" is not a number"},
      // The store holds one SaPegData: a second is refused (it crashed the tool once).
      {"boot --fault sa-peg-data=00 --fault sa-peg-data=0102", "--fault sa-peg-data: given twice"},
      // TOML is UTF-8; the matrix refuses such changes with the same check.
      {"boot --set 'policy.Revision=\"\xff\"'", "--set policy.Revision=\"\\xFF\": byte 0xFF at offset 17 is not UTF-8"},
      {"boot --fault 'no-ppi=\"\xc0\xaf\"'", "--fault no-ppi=\"\\xC0\\xAF\": byte 0xC0 at offset 8"},
      {"frobnicate", "unknown subcommand \"frobnicate\""},
  };
  for (const auto& c : cases) {
    Outcome r = Sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.args << "\n" << r.err;
  }
  // The malformed store is left as it was.
  std::ifstream in(vars);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{ not json");
}

TEST(LinkforgeSim, TraceAndTimelineFiles) {
  std::string trace = Temp("boot.trace"), timeline = Temp("boot.timeline.json");
  Outcome r = Sim("boot --set dmi.link_training_reads=5 --trace " + trace + " --timeline " + timeline);
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream t(trace);
  std::string line;
  bool saw_window = false, saw_pei = false;
  while (std::getline(t, line)) {
    saw_window |= line.rfind("w32 f8000048 fed10001", 0) == 0;
    saw_pei |= line.rfind("pei LocatePpi 150CE416", 0) == 0;
  }
  EXPECT_TRUE(saw_window);
  EXPECT_TRUE(saw_pei);
  std::ifstream tl(timeline);
  nlohmann::json j = nlohmann::json::parse(tl);
  ASSERT_TRUE(j["traceEvents"].is_array());
  std::set<std::string> names;
  for (const auto& e : j["traceEvents"]) {
    if (e["ph"] == "X") names.insert(e["name"].get<std::string>());
    if (e["ph"] == "C") names.insert("counter " + e["name"].get<std::string>());
  }
  for (const char* name : {"LinkForgeEntry", "DmiLinkTuning", "poll dmi+0x08a", "counter hardware accesses per ms"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_NE(r.out.find("timestamps (virtual clock)"), std::string::npos) << r.out;
}

TEST(LinkforgeSim, RepeatedBootsShareTheVariableStore) {
  std::string vars = Temp("boots.json");
  std::remove(vars.c_str());
  Outcome r = Sim("boot --boots 2 --vars " + vars + " --json -");
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j.size(), 2u);
}

}  // namespace

namespace {

// Whatever the platform leaves out, the boot runs to its end and reports.
TEST(LinkforgeSim, MissingServicesAndOddVariablesStillBoot) {
  const char* sets[] = {
      "boot.agent_policy=false",
      "boot.stall_ppi=false",
      "boot.variable_ppi=false",
      "boot.pool_fails=true",
      "boot.create_hob_fails=true",
      "boot.get_boot_mode_fails=true",
      "boot.mode=17",
      "variables.SaPegData='\"\"'",
      "variables.SaPegData='\"00112233445566778899aabbccddeeff0011223344556677889900\"'",
  };
  for (const char* s : sets) {
    Outcome r = Sim(std::string("boot --json - --set ") + s);
    EXPECT_EQ(r.status, 0) << s << "\n" << r.err;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << s;
  }
}

}  // namespace

namespace {

std::string Board() { return std::string(LF_SOURCE_DIR) + "/boards/default.toml"; }

// A store holding one variable, and the text of a store after a run that
// seeded SaPegData with `hex`.
std::string StoreWith(const std::string& path, const std::string& filler = "") {
  std::ofstream(path) << R"({"note": ")" << filler << R"(", "variables": [{"name": "Other", )"
                      << R"("guid": "C4975200-64F1-4FB6-9773-F6A9F89D985E", "data": "0102"}]})";
  return ReadFile(path);
}

// Outputs on inputs or on each other, and outputs that cannot be written, are
// refused before the boot: no report, exit 2, the store as it was.
// diff names what a change of board did, and is silent about a boot that
// replays.
TEST(LinkforgeSimDiff, WhatTwoBootsDidDifferently) {
  const std::string x16 = Temp("diff-x16.json"), x8 = Temp("diff-x8.json"), again = Temp("diff-again.json");
  const std::string two = Temp("diff-two.json"), vars = Temp("diff-vars.json");
  std::remove(vars.c_str());
  ASSERT_EQ(Sim("boot --json " + x16).status, 0);
  ASSERT_EQ(Sim("boot --json " + again).status, 0);
  ASSERT_EQ(Sim("boot --set peg.lane_config=2 --json " + x8).status, 0);
  ASSERT_EQ(Sim("boot --boots 2 --vars " + vars + " --json " + two).status, 0);

  Outcome same = Sim("diff " + x16 + " " + again);
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(same.out, "");

  Outcome split = Sim("diff " + x16 + " " + x8);
  EXPECT_EQ(split.status, 1) << split.err;
  for (const char* line : {"peg.lane_config: 3 -> 2",
                           "peg.ports[00:01.0].width: 16 -> 8 (width limit lane-config: PegLaneConfig 2 gives the port 8 lanes)",
                           "peg.ports[00:01.1].class: \"not visited\" -> \"vacant\"", "gen3.bundles[4]: only in A"}) {
    EXPECT_NE(split.out.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << split.out;
  }
  Outcome ignored = Sim("diff " + x16 + " " + x8 + " --ignore gen3 --ignore phases -q");
  EXPECT_EQ(ignored.status, 1);
  EXPECT_EQ(ignored.out, "reports " + x16 + " and " + x8 + " differ\n");

  // The first boot of a run from an empty store is the lone boot, to the byte.
  Outcome run = Sim("diff " + x16 + " " + two);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "--- " + x16 + "\n+++ " + two + "\nboots: 1 -> 2\n");

  Outcome bad = Sim("diff " + x16 + " " + vars);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("not a linkforge-sim boot report"), std::string::npos) << bad.err;
  EXPECT_EQ(Sim("diff " + x16).status, 2);
}

// A board built on the default board boots as the default board does, and
// one that overrides a key differs by that key's effects only.
TEST(LinkforgeSimBoards, BaseBoardsBootAsTheirBase) {
  const std::string base_default = std::string(LF_SOURCE_DIR) + "/boards/default.toml";
  const std::string same = Temp("same.toml"), narrowed = Temp("narrowed.toml"), bare = Temp("bare.toml");
  std::ofstream(same) << "base = \"" << base_default << "\"\n";
  std::ofstream(narrowed) << "base = \"" << base_default << "\"\n[policy]\nS3ResumeSmiValue = 0x5A\n";
  std::ofstream(bare) << "[cpu]\ndevice_id = 0x7e50\n";
  const std::string a = Temp("base-a.json"), b = Temp("base-b.json"), c = Temp("base-c.json");
  ASSERT_EQ(Sim("boot --json " + a).status, 0);
  Outcome inherited = Sim("boot " + same + " --json " + b);
  ASSERT_EQ(inherited.status, 0) << inherited.err;
  EXPECT_EQ(inherited.err, "");
  EXPECT_EQ(Sim("diff " + a + " " + b).status, 0);
  ASSERT_EQ(Sim("boot " + narrowed + " --json " + c).status, 0);
  Outcome changed = Sim("diff " + a + " " + c);
  EXPECT_EQ(changed.status, 1);
  // The SMI value reaches the policy and byte 48 of the HOB, nothing else.
  EXPECT_EQ(changed.out, "--- " + a + "\n+++ " + c + "\npeg_data_hob byte 48: a5 -> 5a\npolicy.S3ResumeSmiValue: 165 -> 90\n");

  Outcome warned = Sim("boot " + bare);
  EXPECT_EQ(warned.status, 0);
  EXPECT_NE(warned.err.find("warning: " + bare + ": no [policy] keys"), std::string::npos) << warned.err;
}

// Shipped boards by name from any folder, the same boot as by path; the
// lists of boards and faults name every one of them.
TEST(LinkforgeSimBoards, ShippedBoardsByNameAndTheListsOfBoardsAndFaults) {
  const std::string path = std::string(LF_SOURCE_DIR) + "/boards/x8-x8.toml";
  const std::string by_path = Temp("by-path.json"), by_name = Temp("by-name.json");
  ASSERT_EQ(Sim("boot " + path + " --json " + by_path).status, 0);
  for (const char* name : {"x8-x8", "x8-x8.toml"}) {
    Outcome r = Sim(std::string("boot ") + name + " --json " + by_name);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(Sim("diff " + by_path + " " + by_name).status, 0) << name;
  }

  Outcome boards = Sim("boards");
  EXPECT_EQ(boards.status, 0) << boards.err;
  for (const char* row : {"\n  default ", "\n  x8-x8 ", "\n  faults/stuck-training "}) {
    EXPECT_NE(boards.out.find(row), std::string::npos) << row << "\n" << boards.out;
  }
  EXPECT_NE(boards.out.find("Two graphics cards, x8 each: "), std::string::npos) << boards.out;

  Outcome faults = Sim("faults"), help = Sim("boot --fault help"), matrix_help = Sim("matrix --fault help");
  EXPECT_EQ(faults.status, 0);
  EXPECT_EQ(help.out, faults.out);
  EXPECT_EQ(matrix_help.out, faults.out);
  for (const char* row : {"\n  peg-training-stuck=PORT ", "\n  vc-negotiation-stuck=ENTRY ", "\n  no-ppi=NAME ",
                          "\n  pool-fails ", "\n  sa-peg-data=HEX "}) {
    EXPECT_NE(faults.out.find(row), std::string::npos) << row << "\n" << faults.out;
  }
}

// The boot page is one file written through a temporary file and renamed,
// also for a boot that stops (exit 1); it shows every boot of the run.
TEST(LinkforgeSim, HtmlPageFile) {
  std::string dir = ::testing::TempDir() + "/html-page-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> shows;
  } cases[] = {
      {"--boots 2 --vars " + dir + "/vars.json", 0, {"boot 1", "boot 2", "Boot after boot", "re-applied"}},
      {"--fault dmi-training-stuck", 1, {"HANG", "dmi+0x08a"}},
  };
  for (const auto& c : cases) {
    std::string page = dir + "/page.html";
    std::remove(page.c_str());
    Outcome r = Sim("boot " + c.args + " --html " + page);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.out.find("== "), std::string::npos) << "the text report still goes to stdout";
    std::string html = ReadFile(page);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << c.args;
    EXPECT_NE(html.find("</html>"), std::string::npos) << c.args;
    for (const auto& s : c.shows) EXPECT_NE(html.find(s), std::string::npos) << c.args << ": " << s;
  }
  // Nothing but the page and the store is left in the folder.
  Outcome ls = {0, "", ""};
  FILE* p = popen(("ls -A " + dir).c_str(), "r");
  char buf[512];
  while (fgets(buf, sizeof buf, p)) ls.out += buf;
  pclose(p);
  EXPECT_EQ(ls.out, "page.html\nvars.json\n");  // the store's lock file lives only as long as the run
}

TEST(LinkforgeSimFiles, OutputsAreCheckedBeforeTheBoot) {
  std::string vars = Temp("clash-vars.json"), out = Temp("clash-out.json");
  std::string before = StoreWith(vars);
  std::remove(out.c_str());
  struct Case {
    std::string args, expect;
  } cases[] = {
      {"--json " + vars + " --vars " + vars, "--vars " + vars + " and --json " + vars + " are the same file"},
      {"--vars " + vars + " --trace " + Board(), "board " + Board() + " and --trace"},
      {"--vars " + Board(), "board " + Board() + " and --vars"},
      {"--vars " + vars + " --json " + out + " --timeline " + out, "--json " + out + " and --timeline " + out},
      {"--vars " + vars + " --json - --trace -", "only one output can go to standard output"},
      {"--vars " + vars + " --json /nonexistent/dir/out.json", "/nonexistent/dir/out.json: cannot use the folder"},
      {"--vars " + vars + " --json " + out + " --html " + out, "--json " + out + " and --html " + out},
      {"--vars " + vars + " --html - --json -", "only one output can go to standard output"},
      {"--vars " + vars + " --html /nonexistent/dir/page.html", "/nonexistent/dir/page.html: cannot use the folder"},
      {"--vars " + vars + " --trace " + ::testing::TempDir(), "cannot write: Is a directory"},
  };
  for (const auto& c : cases) {
    Outcome r = Sim("boot " + Board() + " " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;  // nothing booted
    EXPECT_EQ(ReadFile(vars), before) << c.args;
  }
  // A link to the store is the store.
  std::string link = Temp("clash-link.json");
  std::remove(link.c_str());
  ASSERT_EQ(symlink(vars.c_str(), link.c_str()), 0);
  Outcome r = Sim("boot --vars " + vars + " --json " + link);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("are the same file"), std::string::npos) << r.err;
}

// Directories, devices and endless inputs as board or store: exit 2 naming
// the path and the reason (a directory as board once booted an empty board).
TEST(LinkforgeSimFiles, OddFilesAsBoardOrStore) {
  std::string dir = ::testing::TempDir();
  struct Case {
    std::string args, expect;
  } cases[] = {
      {"boot " + dir, dir + ": cannot read the board file: Is a directory"},
      {"boot /dev/zero", "/dev/zero: the board file is larger than the limit"},
      {"boot --vars " + dir, dir + ": cannot read the variable store: Is a directory"},
      {"boot --vars /dev/zero", "/dev/zero: the variable store is not a regular file"},
      {"boot --vars /dev/null", "/dev/null: the variable store is not a regular file"},
  };
  for (const auto& c : cases) {
    Outcome r = Sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.args << "\n" << r.err;
  }
}

// A store that cannot be read is not taken for an empty one and rewritten.
TEST(LinkforgeSimFiles, UnreadableStoreIsLeftUntouched) {
  std::string vars = Temp("unreadable.json");
  std::string before = StoreWith(vars);
  ASSERT_EQ(chmod(vars.c_str(), 0), 0);
  std::string as_user;
  if (geteuid() == 0) {
    // Root reads anything: run the tool as nobody.
    if (system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0) {
      GTEST_SKIP() << "running as root without setpriv";
    }
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  std::string cmd = as_user + LINKFORGE_SIM + " boot " + Board() + " --vars " + vars + " >/dev/null 2>" + vars + ".err";
  int rc = system(cmd.c_str());
  chmod(vars.c_str(), 0644);
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  EXPECT_NE(ReadFile(vars + ".err").find(vars + ": cannot read the variable store: Permission denied"), std::string::npos)
      << ReadFile(vars + ".err");
  EXPECT_EQ(ReadFile(vars), before);
}

// A file system that fills up while the store is written: exit 2 and the old
// store intact. The file-size limit stands in for a full disk (the store is
// smaller than a stream buffer, so a write checked only on close shows too).
TEST(LinkforgeSimFiles, FullFileSystemKeepsTheOldStore) {
  std::string vars = Temp("full.json");
  std::string before = StoreWith(vars, std::string(3000, 'n'));
  std::string cmd = "trap '' XFSZ; exec prlimit --fsize=1024 " + std::string(LINKFORGE_SIM) + " boot " + Board() +
                    " --vars " + vars + " --set 'variables.SaPegData=\"aabb\"' >/dev/null 2>" + vars + ".err";
  int rc = system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2) << ReadFile(vars + ".err");
  EXPECT_NE(ReadFile(vars + ".err").find(vars + ": cannot write: File too large"), std::string::npos)
      << ReadFile(vars + ".err");
  EXPECT_EQ(ReadFile(vars), before);
}

// Every output's write error, standard output included, is a non-zero exit,
// and such a run leaves the store as it was.
TEST(LinkforgeSimFiles, WriteErrorsOnEveryOutput) {
  std::string vars = Temp("werr.json");
  std::string before = StoreWith(vars);
  const char* redirects[] = {"--json - >/dev/full",         ">/dev/full",
                             "--json /dev/full >/dev/null", "--trace /dev/full >/dev/null",
                             "--timeline /dev/full >/dev/null", "--boots 3 --json - >/dev/full",
                             "--html /dev/full >/dev/null", "--html - >/dev/full"};
  for (const char* redirect : redirects) {
    std::string cmd = std::string(LINKFORGE_SIM) + " boot --vars " + vars +
                      " --set 'variables.SaPegData=\"aabb\"' " + redirect + " 2>/dev/null";
    int rc = system(cmd.c_str());
    EXPECT_NE(WEXITSTATUS(rc), 0) << redirect;
    EXPECT_EQ(ReadFile(vars), before) << redirect;
  }
}

TEST(LinkforgeSimFiles, SymlinkedStoreIsWrittenThroughToItsTarget) {
  std::string target = Temp("store-target.json"), link = Temp("store-link.json");
  StoreWith(target);
  std::remove(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Outcome r = Sim("boot --vars " + link + " --set 'variables.SaPegData=\"aabb\"'");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  nlohmann::json j = nlohmann::json::parse(ReadFile(target));
  EXPECT_EQ(j["variables"].size(), 2u);
  EXPECT_EQ(j["note"], "");  // fields the model does not use are kept
}

// Peak memory of one run of the tool.
long MaxRssKb(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// Each boot gives back what it mapped below 4 GiB: a thousand boots run (102
// once aborted) in the memory of a few.
TEST(LinkforgeSimFiles, ThousandBootsRunInBoundedMemory) {
  std::string vars = Temp("many.json"), json = Temp("many-report.json");
  std::remove(vars.c_str());
  long few = MaxRssKb({LINKFORGE_SIM, "boot", "--boots", "10", "--vars", vars});
  long many = MaxRssKb({LINKFORGE_SIM, "boot", "--boots", "1000", "--vars", vars, "--json", json, "--timeline",
                        Temp("many-tl.json"), "--trace", Temp("many.trace")});
  ASSERT_GT(few, 0);
  ASSERT_GT(many, 0);
  RecordProperty("max_rss_kb_10_boots", std::to_string(few));
  RecordProperty("max_rss_kb_1000_boots", std::to_string(many));
  std::printf("max RSS: 10 boots %ld KiB, 1000 boots with every output %ld KiB\n", few, many);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(many, few + 16 * 1024);  // sanitizer builds hold freed memory in quarantine
#endif
  nlohmann::json j = nlohmann::json::parse(ReadFile(json));
  EXPECT_EQ(j.size(), 1000u);
}

// Two runs on one store at once, many rounds: the store always ends as one
// run's complete file.
TEST(LinkforgeSimFiles, ConcurrentRunsNeverCorruptTheStore) {
  std::string vars = Temp("concurrent.json");
  const int kRounds = 150;
  int corrupted = 0, failed_runs = 0;
  for (int round = 0; round < kRounds; ++round) {
    StoreWith(vars);
    // No PEG record (revision 20): the store ends with the seeded value of
    // whichever run wrote last, so the two writers stay distinguishable.
    std::string run = std::string(LINKFORGE_SIM) + " boot " + Board() + " --set policy.Revision=20 --vars " + vars;
    FILE* a = popen((run + " --set 'variables.SaPegData=\"aa\"' 2>&1").c_str(), "r");
    FILE* b = popen((run + " --set 'variables.SaPegData=\"bbbb\"' 2>&1").c_str(), "r");
    char buf[4096];
    while (fread(buf, 1, sizeof buf, a) > 0) {
    }
    while (fread(buf, 1, sizeof buf, b) > 0) {
    }
    failed_runs += pclose(a) != 0;
    failed_runs += pclose(b) != 0;
    nlohmann::json j = nlohmann::json::parse(ReadFile(vars), nullptr, false);
    bool whole = !j.is_discarded() && j.contains("variables") && j["variables"].size() == 2;
    std::string data = whole ? j["variables"][1]["data"].get<std::string>() : "";
    corrupted += !(whole && (data == "aa" || data == "bbbb"));
  }
  RecordProperty("rounds", kRounds);
  RecordProperty("corrupted", corrupted);
  std::printf("concurrent store: %d rounds, %d corrupted, %d failed runs\n", kRounds, corrupted, failed_runs);
  EXPECT_EQ(corrupted, 0);
  EXPECT_EQ(failed_runs, 0);
}

}  // namespace

// The matrix boots every scenario in its own process and writes one record
// per scenario; a failing scenario's command reproduces its boot.
TEST(LinkforgeSimMatrix, RecordsEveryScenarioAndItsCommandReproducesIt) {
  std::string json = Temp("matrix.json");
  Outcome r = Sim("matrix " LF_SOURCE_DIR "/boards/default.toml --jobs 3 --axis cpu.stepping=3,9 --axis policy.Revision=28 "
                  "--axis peg.lane_config=3 "
                  "--axis dmi.link_training_reads=3,-1 --json " + json);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("scenarios: 16"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 (halt, hang or fault) 8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("8  poll stuck at dmi+0x08a"), std::string::npos) << r.out;
  std::ifstream in(json);
  nlohmann::json records = nlohmann::json::parse(in);
  ASSERT_EQ(records.size(), 16u);
  const nlohmann::json* failing = nullptr;
  for (const auto& rec : records) {
    for (const char* key : {"board", "sets", "exit", "status", "halt", "hang", "virtual_us", "host_us"}) {
      EXPECT_TRUE(rec.contains(key)) << key;
    }
    if (rec["exit"] == 1 && rec["boots"] == 2) failing = &rec;
  }
  ASSERT_NE(failing, nullptr);
  std::string command = (*failing)["command"];
  EXPECT_NE(r.out.find(command), std::string::npos);
  // The command as printed, run by the shell.
  std::string err = Temp("repro-stderr.txt");
  FILE* p = popen((command + " --json - 2>" + err).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  nlohmann::json boots = nlohmann::json::parse(out);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[1]["hang"]["where"], (*failing)["hang"]["where"]);
  EXPECT_EQ(boots[1]["end_us"], (*failing)["virtual_us"]);
  // The record names what produced it as the reproduced boot's report does.
  EXPECT_EQ((*failing)["schema"], boots[1]["schema"]);
  EXPECT_EQ((*failing)["source"], boots[1]["source"]);
}

TEST(LinkforgeSimMatrix, RefusedScenariosFailTheMatrixAndBadArgumentsAreExitTwo) {
  // Each value alone is one the board takes (any other is refused before
  // booting); the hub window moved onto the moved Aux window is not.
  Outcome refused = Sim("matrix " LF_SOURCE_DIR "/boards/default.toml --axis cpu.stepping=9 "
                        "--axis policy.Revision=28 --axis boots=1 --axis peg.lane_config=3 "
                        "--axis hub.window_base=0xFED1C000,0xFED20000 --axis policy.AuxWindowBase=0xFED20000");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("2 (refused) 2"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("hub.window_base: 0xfed20000..0xfed23fff overlaps the window at policy.AuxWindowBase"),
            std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("boot " LF_SOURCE_DIR "/boards/default.toml --set cpu.device_id=0x7e40 --set cpu.stepping=9 "
                             "--set peg.lane_config=3 --set policy.Revision=28 --set hub.window_base=0xFED20000"),
            std::string::npos) << refused.out;
  // Where the refusals lie, as the page says it.
  EXPECT_NE(refused.out.find("    only at hub.window_base = 0xFED20000 (2) of 2 values\n"), std::string::npos)
      << refused.out;
  // Plain progress lines when standard error is no terminal.
  EXPECT_NE(refused.err.find("matrix: 4/4 scenarios"), std::string::npos) << refused.err;

  // Counts are the command line's (as every tool's option mistakes); the
  // rest is the matrix's own refusal.
  struct Refusal {
    const char* args;
    const char* said;
  } refusals[] = {
      {"matrix --axis policy.Revision", "linkforge-sim matrix: --axis policy.Revision: expected KEY=V1,V2,..."},
      {"matrix --jobs 0", "linkforge-sim: matrix --jobs: 0 is out of range 1..1024"},
      {"matrix --axis boots=0", "linkforge-sim matrix: --axis boots: 0 is not a number of boots 1..1000"},
      {"matrix --show -1", "linkforge-sim: matrix --show: \"-1\" is not a number"},
      {"matrix --fail-on hung", "linkforge-sim matrix: --fail-on: \"hung\" is no outcome"},
      {"matrix --timeout x", "linkforge-sim: matrix --timeout: \"x\" is not a number"},
      {"matrix --axis cpu.stepping=0..99999 --axis policy.MmioSize=0..60000", "linkforge-sim matrix: "},
  };
  for (const auto& c : refusals) {
    Outcome r = Sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << c.args << ": " << r.err;
  }
}

// The matrix page lands in a file of its own, prepared before anything boots;
// its failure clusters carry the commands the summary prints.
TEST(LinkforgeSimMatrix, PageIsWrittenToAFileOfItsOwnWithTheFailureClusters) {
  std::string page = Temp("matrix-page.html"), board = Temp("matrix-page-board.toml");
  std::string small = " --axis cpu.stepping=4 --axis policy.Revision=28 --axis peg.lane_config=3 --axis boots=1 ";
  ASSERT_EQ(Sim("matrix " LF_SOURCE_DIR "/boards/default.toml" + small + "--axis dmi.link_training_reads=3,-1 --show 1 "
                "--html " + page).status, 0);
  std::ifstream in(page);
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("#1 hang at dmi+0x08a"), std::string::npos);
  EXPECT_NE(html.find("<code>dmi.link_training_reads</code>: -1 (2) of 2 values"), std::string::npos);
  EXPECT_NE(html.find("boot " LF_SOURCE_DIR "/boards/default.toml --set cpu.device_id="), std::string::npos);

  std::ofstream(board) << "[cpu]\nstepping = 4\n";
  for (std::string args : {std::string("--html -"), "--html " + page + " --json " + page, "--html " + board,
                           "--html " + Temp("no-such-folder") + "/matrix.html"}) {
    Outcome r = Sim("matrix " + board + small + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;  // refused before the header and any boot
  }
  std::ifstream kept(board);
  std::stringstream k;
  k << kept.rdbuf();
  EXPECT_EQ(k.str(), "[cpu]\nstepping = 4\n");
}

// A key no board file has is one error before anything boots, not a refusal
// per scenario.
TEST(LinkforgeSimMatrix, UnknownKeysAreOneErrorBeforeAnythingBoots) {
  for (const char* args : {"matrix --axis policy.Revison=19,28", "matrix --set polcy.Revision=19",
                           "matrix --fault no-such-fault", "matrix --axis 'registers.\"00:01.0+0x5o4\"=0'"}) {
    Outcome r = Sim(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << "\n" << r.err;
    EXPECT_EQ(r.err.find("scenarios"), std::string::npos) << args << "\n" << r.err;
  }
}

// Without --jobs the matrix starts a worker for each processor it may run
// on: pinned to one (as taskset or a scheduler's task pins it), one worker.
TEST(LinkforgeSimMatrix, WorkersFollowTheProcessorsTheRunMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the tool inherits it
  const std::string base = "matrix " LF_SOURCE_DIR "/boards/default.toml --axis cpu.stepping=3,9 "
                           "--axis policy.Revision=28 --axis peg.lane_config=3 --axis boots=1 --shard 0/1 --json -";
  Outcome pinned = Sim(base);
  Outcome asked = Sim(base + " --jobs 2");
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_NE(pinned.out.find("\"run\":{\"jobs\":1,"), std::string::npos) << pinned.out;
  EXPECT_NE(asked.out.find("\"run\":{\"jobs\":2,"), std::string::npos) << asked.out;
}

// --fail-on gates CI on the outcomes it names; the failing list is grouped.
TEST(LinkforgeSimMatrix, FailOnGatesOnOutcomesAndTheListIsGrouped) {
  std::string base = "matrix " LF_SOURCE_DIR "/boards/default.toml --jobs 2 --axis cpu.stepping=0..9 "
                     "--axis policy.Revision=28 --axis boots=1 --axis peg.lane_config=3 --axis dmi.link_training_reads=-1";
  Outcome plain = Sim(base);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  Outcome gated = Sim(base + " --fail-on halt,hang --show 2");
  EXPECT_EQ(gated.status, 1) << gated.out << gated.err;
  EXPECT_NE(gated.out.find("failing scenarios (20) in 1 cause, at most 2 reproducing commands each"), std::string::npos)
      << gated.out;
  EXPECT_NE(gated.out.find("  20  [hang at dmi+0x08a]"), std::string::npos) << gated.out;
  EXPECT_NE(gated.out.find("... and 18 more"), std::string::npos) << gated.out;
  EXPECT_EQ(Sim(base + " --fail-on refused").status, 0);
}

// Stopped by SIGINT or SIGTERM, the matrix ends its workers, writes the
// records it has as valid JSON and the summary so far, and exits 130.
TEST(LinkforgeSimMatrix, StopSignalsWriteWhatIsDone) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string json = Temp("stopped.json"), out = Temp("stopped.out"), err = Temp("stopped.err");
    for (const auto& f : {json, out, err}) unlink(f.c_str());  // nothing of the previous signal's run is read
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Its own process group, as a shell runs a job; SIGINT reaches only the matrix.
      setpgid(0, 0);
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(99);
      execl(LINKFORGE_SIM, LINKFORGE_SIM, "matrix", LF_SOURCE_DIR "/boards/default.toml", "--jobs", "2", "--json",
            json.c_str(), (char*)nullptr);
      _exit(98);
    }
    // Wait until some scenarios are done.
    for (int i = 0; i < 600; ++i) {
      std::ifstream e(err);
      std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
      if (text.find("matrix: 160/") != std::string::npos) break;
      usleep(50000);
    }
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 130) << sig;
    std::ifstream in(json);
    nlohmann::json records = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(records.is_array()) << sig;
    EXPECT_GE(records.size(), 160u);
    EXPECT_LT(records.size(), 1600u);
    for (const auto& r : records) {
      EXPECT_NE(r["outcome"], "crashed") << r.dump();  // the workers' last scenarios are dropped, not crashes
    }
    std::ifstream o(out);
    std::string text((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(text.find("matrix: stopped by " + name + " after " + std::to_string(records.size()) + " of 1600 scenarios"),
              std::string::npos) << text;
    EXPECT_NE(text.find("scenarios: " + std::to_string(records.size())), std::string::npos) << text;
  }
}

// The flash hides what lies under it in the host build as on the emulated
// processor (emu/test has the image's side): a store there ends the boot,
// which is reported as a hang is, every output written up to the store.
TEST(LinkforgeSim, FlashWriteEndsTheBoot) {
  std::string dir = ::testing::TempDir() + "/flash-fault-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  Outcome r = Sim("boot --set policy.MchWindowBase=0xFFF08000 --boots 2 --vars " + dir + "/vars.json --json " + dir +
                  "/r.json --timeline " + dir + "/t.json --trace " + dir + "/trace.txt --html " + dir + "/page.html");
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string what = "write to read-only memory (flash) at flash+0xdf00 (4 bytes)";
  EXPECT_NE(r.out.find("\nFAULT: " + what + " (in EarlyHostBridgeSetup)\n"), std::string::npos) << r.out;
  auto boots = nlohmann::json::parse(ReadFile(dir + "/r.json"), nullptr, false);
  ASSERT_TRUE(boots.is_array() && boots.size() == 2) << ReadFile(dir + "/r.json");
  for (const auto& j : boots) {
    EXPECT_EQ(j["fault"], nlohmann::json({{"access", "write"}, {"address", 0xFFF0DF00u}, {"width", 4},
                                          {"phase", "EarlyHostBridgeSetup"}, {"message", what}}));
    EXPECT_TRUE(j["status"].is_null());
    EXPECT_GT(j["timestamps"].size(), 2u) << "what the boot did before the store is kept";
  }
  auto timeline = nlohmann::json::parse(ReadFile(dir + "/t.json"), nullptr, false);
  ASSERT_TRUE(timeline.is_object());
  size_t instants = 0;
  for (const auto& e : timeline["traceEvents"]) {
    if (e["name"] == "FAULT") {
      ++instants;
      EXPECT_EQ(e["args"]["address"], "0xfff0df00");
      EXPECT_EQ(e["args"]["phase"], "EarlyHostBridgeSetup");
    }
  }
  EXPECT_EQ(instants, 2u);
  EXPECT_FALSE(ReadFile(dir + "/trace.txt").empty());
  EXPECT_NE(ReadFile(dir + "/page.html").find("FAULT: " + what), std::string::npos);
  EXPECT_FALSE(ReadFile(dir + "/vars.json").empty()) << "the store is written as after a hang";
}

// Each report says what produced it: the JSON's source and schema, the
// timeline's metadata and process names; a store that was not there is
// said to be new (text and JSON), and only on the run that starts it.
TEST(LinkforgeSim, ReportsNameTheirSource) {
  std::string dir = ::testing::TempDir() + "/source-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  const std::string board = Board(), vars = dir + "/vars.json";
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "new store" : "existing store");
    Outcome r = Sim("boot " + board + " --set cpu.stepping=2 --fault dmi-training-stuck --boots 2 --vars " + vars +
                    " --json " + dir + "/r.json --timeline " + dir + "/t.json");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string said = "store: " + vars + ": new store";
    EXPECT_EQ(r.out.find(said) != std::string::npos, first) << r.out;
    EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << "said once, for the boot that found no file";
    auto boots = nlohmann::json::parse(ReadFile(dir + "/r.json"), nullptr, false);
    ASSERT_TRUE(boots.is_array() && boots.size() == 2);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(boots[i]["schema"], 1);
      EXPECT_EQ(boots[i]["source"], nlohmann::json({{"board", board},
                                                    {"sets", {"cpu.stepping=2"}},
                                                    {"faults", {"dmi-training-stuck"}},
                                                    {"build", "host"},
                                                    {"image", nullptr},
                                                    {"boots", 2},
                                                    {"boot", i + 1},
                                                    {"store", {{"path", vars}, {"new", first}}},
                                                    {"tool", "linkforge-sim " LF_VERSION}}));
    }
    auto timeline = nlohmann::json::parse(ReadFile(dir + "/t.json"), nullptr, false);
    ASSERT_TRUE(timeline.is_object());
    nlohmann::json run = boots[0]["source"];
    run.erase("boot");
    EXPECT_EQ(timeline["metadata"], nlohmann::json({{"schema", 1}, {"source", run}}));
    std::set<std::string> names;
    for (const auto& e : timeline["traceEvents"]) {
      if (e["name"] == "process_name") names.insert(e["args"]["name"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"boot 1 (" + board + ")", "boot 2 (" + board + ")"}));
  }
}

// A run that ends with exit 2 leaves the store's folder and the outputs'
// as they were: no store, no output, no lock or temporary file appears.
TEST(LinkforgeSimFiles, RefusedRunsLeaveNothingBehind) {
  std::string dir = ::testing::TempDir() + "/refused-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  std::ofstream(dir + "/notes.md") << "# not a store\n";
  std::ofstream(dir + "/board.toml") << "[cpu]\nstepping = \"two\"\n";
  const std::string out = " --json " + dir + "/r.json --timeline " + dir + "/t.json --html " + dir + "/p.html";
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"the store is not JSON", "--vars " + dir + "/notes.md" + out},
      {"a store in a folder that is not there", "--vars " + dir + "/none/vars.json" + out},
      {"a board value the rules refuse", dir + "/board.toml --vars " + dir + "/vars.json" + out},
      {"an unknown --set key", "--set cpu.nothere=1 --vars " + dir + "/vars.json" + out},
      {"an unknown fault", "--fault no-such-fault --vars " + dir + "/vars.json" + out},
      {"--boots out of range", "--boots 0 --vars " + dir + "/vars.json" + out},
      {"an output on the store", "--vars " + dir + "/notes.md --json " + dir + "/notes.md"},
  };
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = listing();
  const std::string notes = ReadFile(dir + "/notes.md");
  for (const auto& c : cases) {
    Outcome r = Sim("boot " + c.args);
    EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(listing(), before) << c.what;
    EXPECT_EQ(ReadFile(dir + "/notes.md"), notes) << c.what;
  }
}
