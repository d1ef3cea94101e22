// The real image on the emulated processor does exactly what the host build
// does: same trace (hardware accesses, stalls, PEI service calls) and same
// report, boot by boot, for every scenario. The scenarios are the built-in
// set over boards/, or the JSON list named by LF_EQUIVALENCE_SCENARIOS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "emu/equivalence.h"

namespace {

// LF_EQUIVALENCE_SHARD=K/N keeps the K-th (0-based) of N equal shares, so a
// long list (a whole matrix) runs in N processes at once. The list is
// scrambled by a fixed hash of each position before it is dealt: axis values
// repeat with short periods, and every N-th run would give one shard all the
// heavy values of an axis.
std::vector<emu::Scenario> Shard(std::vector<emu::Scenario> all) {
  const char* shard = std::getenv("LF_EQUIVALENCE_SHARD");
  unsigned k = 0, n = 1;
  if (shard == nullptr || std::sscanf(shard, "%u/%u", &k, &n) != 2 || n == 0 || k >= n) return all;
  auto mix = [](uint64_t x) {  // splitmix64's finalizer
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return mix(a) < mix(b); });
  std::vector<emu::Scenario> mine;
  for (size_t i = k; i < order.size(); i += n) mine.push_back(std::move(all[order[i]]));
  return mine;
}

std::vector<emu::Scenario> Scenarios() {
  if (const char* file = std::getenv("LF_EQUIVALENCE_SCENARIOS")) {
    std::string error;
    auto list = emu::LoadScenarios(file, &error);
    if (!list) throw std::runtime_error(error);
    return Shard(emu::CombineBootCounts(*list));
  }
  return Shard(emu::CombineBootCounts(emu::BuiltInScenarios()));
}

void ExpectEquivalent(const std::string& image_path) {
  std::string error;
  auto image = emu::LoadLinkForge(image_path, &error);
  ASSERT_TRUE(image) << error;
  ASSERT_TRUE(image->phase_marker_rva) << "no linker map beside " << image_path;
  auto scenarios = Scenarios();
  ASSERT_FALSE(scenarios.empty());
  emu::LinkForgeProcessor processor(*image);
  for (const auto& s : scenarios) {
    emu::Comparison c = emu::CompareScenario(s, *image, &processor);
    for (const auto& d : c.differences) {
      ADD_FAILURE() << s.name << ", boot " << d.boot << ": " << d.what << "\n  host:  " << d.host
                    << "\n  image: " << d.image;
    }
    ASSERT_EQ(c.stats.size(), (size_t)s.boots) << s.name;
    for (const auto& st : c.stats) EXPECT_GT(st.instructions, 0u) << s.name;
  }
}

TEST(Equivalence, VolumeImageMatchesHostBuildOnEveryScenario) { ExpectEquivalent(LF_FIRMWARE_VOLUME); }

TEST(Equivalence, BareImageMatchesHostBuildOnTheDefaultBoard) {
  std::string error;
  auto image = emu::LoadLinkForge(LF_IMAGE_LINKFORGE, &error);
  ASSERT_TRUE(image) << error;
  emu::Scenario s{"default", LF_SOURCE_DIR "/boards/default.toml", {}, {}, 2};
  emu::Comparison c = emu::CompareScenario(s, *image);
  EXPECT_TRUE(c.differences.empty()) << c.differences.front().what;
}

// Both builds decode one address map: the flash over the top megabyte.
// A window placed there is hidden by the flash, and the module's first
// store to it ends the boot the same way in both (it once booted on the
// host and aborted only under the image).
TEST(Equivalence, FlashEndsTheBootTheSameWayInBothBuilds) {
  for (const char* path : {LF_FIRMWARE_VOLUME, LF_IMAGE_LINKFORGE}) {
    std::string error;
    auto image = emu::LoadLinkForge(path, &error);
    ASSERT_TRUE(image) << error;
    emu::Scenario s{"MCH window in the flash", LF_SOURCE_DIR "/boards/default.toml", {"policy.MchWindowBase=0xFFF08000"},
                    {}, 1};
    emu::Comparison c = emu::CompareScenario(s, *image);
    EXPECT_TRUE(c.differences.empty()) << path << ": " << c.differences.front().what << "\n  host: "
                                       << c.differences.front().host << "\n  image: " << c.differences.front().image;
  }
}

// A kept processor carries nothing from one boot to the next: after boots
// that halted, wrote to flash or ran a second boot, the default board's boot
// on it matches the host build and runs the same instructions, with the same
// stack use, as on a processor of its own.
TEST(Equivalence, KeptProcessorStartsEveryBootAfresh) {
  std::string error;
  auto image = emu::LoadLinkForge(LF_FIRMWARE_VOLUME, &error);
  ASSERT_TRUE(image) << error;
  const std::string board = LF_SOURCE_DIR "/boards/default.toml";
  std::vector<emu::Scenario> before;
  for (const auto& s : emu::BuiltInScenarios()) {
    if (s.name == "default, settling halt") before.push_back(s);
  }
  ASSERT_EQ(before.size(), 1u);
  before.push_back({"MCH window in the flash", board, {"policy.MchWindowBase=0xFFF08000"}, {}, 1});
  before.push_back({"two boots", board, {}, {}, 2});
  emu::LinkForgeProcessor processor(*image);
  for (const auto& s : before) {
    emu::Comparison c = emu::CompareScenario(s, *image, &processor);
    EXPECT_TRUE(c.differences.empty()) << s.name << ": " << c.differences.front().what;
  }
  emu::Scenario s{"default", board, {}, {}, 1};
  emu::Comparison kept = emu::CompareScenario(s, *image, &processor);
  emu::Comparison fresh = emu::CompareScenario(s, *image);
  EXPECT_TRUE(kept.differences.empty()) << kept.differences.front().what;
  ASSERT_EQ(kept.stats.size(), 1u);
  ASSERT_EQ(fresh.stats.size(), 1u);
  EXPECT_EQ(kept.stats[0].instructions, fresh.stats[0].instructions);
  EXPECT_EQ(kept.stats[0].stack_high_water, fresh.stats[0].stack_high_water);
}

// The comparison itself sees a divergence: an image whose phase marker is
// not watched leaves the phases out of its report.
TEST(Equivalence, ComparisonReportsADivergence) {
  std::string error;
  auto image = emu::LoadLinkForge(LF_FIRMWARE_VOLUME, &error);
  ASSERT_TRUE(image) << error;
  image->phase_marker_rva.reset();
  emu::Scenario s{"default", LF_SOURCE_DIR "/boards/default.toml", {}, {}, 1};
  emu::Comparison c = emu::CompareScenario(s, *image);
  ASSERT_FALSE(c.differences.empty());
  bool phases = false;
  for (const auto& d : c.differences) phases = phases || d.what.find("phases") != std::string::npos;
  EXPECT_TRUE(phases) << c.differences.front().what;
}

// Matrix records load as scenarios (their results, which hold keys of the
// same names deeper down, are not part of one), and scenarios that differ
// only in boots run once with the most boots; any other difference keeps
// them apart.
TEST(Equivalence, MatrixRecordsLoadAndShareBootRuns) {
  const std::string path = ::testing::TempDir() + "scenarios-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(path);
    out << R"([
      {"board": "a.toml", "boots": 1, "command": "boot a.toml", "sets": ["x=1"], "faults": [],
       "phases": [{"name": "Entry", "board": "b.toml", "us": 1}], "exit": 0},
      {"board": "a.toml", "boots": 3, "command": "boot a.toml --boots 3", "sets": ["x=1"], "faults": []},
      {"board": "a.toml", "boots": 2, "command": "boot a.toml --boots 2", "sets": ["x=1"], "faults": []},
      {"board": "a.toml", "boots": 1, "sets": ["x=2"]},
      {"board": "a.toml", "boots": 1, "sets": ["x=1"], "faults": ["no-card"]},
      {"name": "listed", "board": "b.toml", "set": ["y=1", "z=2"]}
    ])";
  }
  std::string error;
  auto list = emu::LoadScenarios(path, &error);
  std::remove(path.c_str());
  ASSERT_TRUE(list) << error;
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ((*list)[0].name, "boot a.toml");
  EXPECT_EQ((*list)[0].sets, std::vector<std::string>{"x=1"});
  EXPECT_EQ((*list)[5].name, "listed");
  EXPECT_EQ((*list)[5].boots, 2);
  EXPECT_EQ((*list)[5].sets, (std::vector<std::string>{"y=1", "z=2"}));

  auto runs = emu::CombineBootCounts(*list);
  struct Expected {
    std::string board, name;
    int boots;
    size_t sets, faults;
  };
  const std::vector<Expected> expected = {
      {"a.toml", "boot a.toml --boots 3", 3, 1, 0},
      {"a.toml", "a.toml", 1, 1, 0},
      {"a.toml", "a.toml", 1, 1, 1},
      {"b.toml", "listed", 2, 2, 0},
  };
  ASSERT_EQ(runs.size(), expected.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].board, expected[i].board) << i;
    EXPECT_EQ(runs[i].name, expected[i].name) << i;
    EXPECT_EQ(runs[i].boots, expected[i].boots) << i;
    EXPECT_EQ(runs[i].sets.size(), expected[i].sets) << i;
    EXPECT_EQ(runs[i].faults.size(), expected[i].faults) << i;
  }
  EXPECT_EQ(runs[1].sets, std::vector<std::string>{"x=2"});
}

TEST(Equivalence, ScenarioListFileIsValidated) {
  std::string error;
  EXPECT_FALSE(emu::LoadScenarios("/nonexistent/scenarios.json", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
