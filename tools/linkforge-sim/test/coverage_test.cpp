// linkforge-sim --coverage: refused where there are no counters; in the
// coverage build the matrix's report is one run's whatever the workers and
// shards that made it; the image's tracefile names the lines it ran.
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

#ifdef LF_IMAGE_LINKFORGE
// Per source file and line, the counts of an lcov tracefile.
std::map<std::string, std::map<int, long>> TraceLines(const std::string& path) {
  std::map<std::string, std::map<int, long>> out;
  std::istringstream in(ReadFile(path));
  std::string line, file;
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) file = line.substr(3);
    int n;
    long count;
    if (std::sscanf(line.c_str(), "DA:%d,%ld", &n, &count) == 2) out[file][n] += count;
  }
  return out;
}

// The number of the first line of `file` that holds `text`.
int LineOf(const std::string& file, const std::string& text) {
  std::istringstream in(ReadFile(file));
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find(text) != std::string::npos) return n;
  }
  return 0;
}

const std::string kImage = LF_IMAGE_LINKFORGE;
const std::string kSource = LF_SOURCE_DIR;

// A boot of the real image: its lines hit, lines of a step the board never
// takes counted 0 (and hit on a board that takes it), paths the host
// build's tracefile uses, and a file genhtml renders.
TEST(ImageCoverage, BootNamesTheLinesTheImageRan) {
  std::string plain = Temp("boot.info"), settled = Temp("settled.info");
  Outcome r = Sim("boot --image " + kImage + " --coverage " + plain + " --json /dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  // The settling scan runs when the policy asks and the port allows it.
  Outcome s = Sim("boot --image " + kImage + " --coverage " + settled +
                  " --set policy.PegRxCalibration=1 --set 'registers.\"00:01.0+0x214\"=0x00070001' --json /dev/null");
  ASSERT_EQ(s.status, 0) << s.err;
  auto lines = TraceLines(plain), with_settling = TraceLines(settled);

  std::string init = kSource + "/linkforge/peg/init_peg_ports.cpp";
  ASSERT_TRUE(lines.count(init)) << ReadFile(plain).substr(0, 400);
  int wait = LineOf(init, "WaitPegLinks(");  // the link wait, which every boot of the board runs
  ASSERT_GT(wait, 0);
  EXPECT_GT(lines[init][wait], 0) << "line " << wait;

  std::string settling = kSource + "/linkforge/gen3/lane_settling.cpp";
  long plain_hits = 0, settled_hits = 0;
  for (const auto& [n, count] : lines[settling]) plain_hits += count;
  for (const auto& [n, count] : with_settling[settling]) settled_hits += count;
  EXPECT_FALSE(lines[settling].empty());
  EXPECT_EQ(plain_hits, 0);
  EXPECT_GT(settled_hits, 0);
  // The target instance of the access layer is the image's alone; no file
  // outside the modules is named.
  EXPECT_TRUE(lines.count(kSource + "/linkforge/core/access_target.cpp"));
  for (const auto& [file, _] : lines) {
    EXPECT_TRUE(file.rfind(kSource + "/linkforge/", 0) == 0) << file;
  }

  std::string html = Temp("html");
  std::string genhtml = "genhtml --quiet " + plain + " -o " + html + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(genhtml.c_str()), 0);
  EXPECT_TRUE(fs::exists(html + "/index.html"));
  for (const auto& f : {plain, settled, html}) fs::remove_all(f);
}

// Workers leave their blocks, the parent adds them: two workers give one's
// tracefile, byte for byte.
TEST(ImageCoverage, MatrixWorkersAddUp) {
  std::string one = Temp("image-one"), two = Temp("image-two");
  Outcome a = Sim("matrix " + kMatrix + " --image " + kImage + " --jobs 1 --coverage " + one);
  ASSERT_EQ(a.status, 0) << a.err;
  Outcome b = Sim("matrix " + kMatrix + " --image " + kImage + " --jobs 2 --coverage " + two);
  ASSERT_EQ(b.status, 0) << b.err;
  std::string trace = ReadFile(one + "/image.info");
  EXPECT_NE(trace.find("SF:" + kSource + "/linkforge/peg/init_peg_ports.cpp"), std::string::npos);
  EXPECT_EQ(ReadFile(two + "/image.info"), trace);
  // The host build's tracefile of the same matrix and the image's merge
  // into one record per source file: the same paths.
  if (LF_COVERAGE_BUILD) {
    std::string host = Temp("image-host"), both = Temp("both.info");
    ASSERT_EQ(Sim("matrix " + kMatrix + " --jobs 2 --coverage " + host).status, 0);
    std::string add = "lcov --quiet -a " + host + "/coverage.info -a " + one + "/image.info -o " + both + " 2>&1";
    ASSERT_EQ(std::system(add.c_str()), 0);
    std::string merged = ReadFile(both), file = "SF:" + kSource + "/linkforge/peg/init_peg_ports.cpp\n";
    size_t first = merged.find(file);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(merged.find(file, first + 1), std::string::npos) << "two records of one file";
    fs::remove_all(host);
    fs::remove(both);
  }
  fs::remove_all(one);
  fs::remove_all(two);
}

// What --coverage needs, refused before anything boots, nothing written.
TEST(ImageCoverage, Refusals) {
  std::string dir = Temp("refusals");
  fs::create_directories(dir);
  // An image beside the debug file of another image, and one with none.
  fs::copy_file(kImage, dir + "/LinkForge.efi");
  fs::copy_file(fs::path(kImage).replace_filename("ImageWarden.debug"), dir + "/LinkForge.debug");
  fs::create_directories(dir + "/bare");
  fs::copy_file(kImage, dir + "/bare/LinkForge.efi");
  struct Case {
    const char* name;
    std::string args, says;
  };
  std::string out = dir + "/out.info";
  for (const Case& c : std::vector<Case>{
           {"no image", "boot --coverage " + out, "--coverage FILE records the lines the image runs: give --image"},
           {"another image's debug file", "boot --image " + dir + "/LinkForge.efi --coverage " + out,
            "not the debug file of this image"},
           {"no debug file", "boot --image " + dir + "/bare/LinkForge.efi --coverage " + out, "LinkForge.debug"},
           {"matrix, another image's debug file",
            "matrix " + kMatrix + " --image " + dir + "/LinkForge.efi --coverage " + dir + "/m",
            "not the debug file of this image"},
       }) {
    Outcome r = Sim(c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line: " << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
