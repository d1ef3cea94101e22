// linkforge-sim end to end: what a user and a script see.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tool with a shell-quoted argument string.
Outcome Sim(const std::string& args) {
  // Tests run in parallel processes: each keeps its own files.
  std::string err_file = ::testing::TempDir() + "/sim-stderr-" + std::to_string(getpid()) + ".txt";
  std::string cmd = std::string(LINKFORGE_SIM) + " " + args + " 2>" + err_file;
  FILE* p = popen(cmd.c_str(), "r");
  Outcome r{};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream e(err_file);
  std::stringstream s;
  s << e.rdbuf();
  r.err = s.str();
  return r;
}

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
  Outcome r = Sim("boot --json - --set cpu.device_id=0x0158 --set policy.PlatformType=0");
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["policy"]["PlatformType"], 2);
  Outcome text = Sim("boot --set cpu.device_id=0x0158");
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
      {"boot --boots 0", "--boots"},
      {"frobnicate", ""},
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
  Outcome r = Sim("boot --trace " + trace + " --timeline " + timeline);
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
  EXPECT_FALSE(j["traceEvents"].empty());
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
