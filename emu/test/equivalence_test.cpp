// The real image on the emulated processor does exactly what the host build
// does: same trace (hardware accesses, stalls, PEI service calls) and same
// report, boot by boot, for every scenario. The scenarios are the built-in
// set over boards/, or the JSON list named by LF_EQUIVALENCE_SCENARIOS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "emu/equivalence.h"

namespace {

// LF_EQUIVALENCE_SHARD=K/N keeps every N-th scenario from the K-th (0-based),
// so a long list (a whole matrix) runs in N processes at once.
std::vector<emu::Scenario> Shard(std::vector<emu::Scenario> all) {
  const char* shard = std::getenv("LF_EQUIVALENCE_SHARD");
  unsigned k = 0, n = 1;
  if (shard == nullptr || std::sscanf(shard, "%u/%u", &k, &n) != 2 || n == 0 || k >= n) return all;
  std::vector<emu::Scenario> mine;
  for (size_t i = k; i < all.size(); i += n) mine.push_back(all[i]);
  return mine;
}

std::vector<emu::Scenario> Scenarios() {
  if (const char* file = std::getenv("LF_EQUIVALENCE_SCENARIOS")) {
    std::string error;
    auto list = emu::LoadScenarios(file, &error);
    if (!list) throw std::runtime_error(error);
    return Shard(*list);
  }
  return Shard(emu::BuiltInScenarios());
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

TEST(Equivalence, ScenarioListFileIsValidated) {
  std::string error;
  EXPECT_FALSE(emu::LoadScenarios("/nonexistent/scenarios.json", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
