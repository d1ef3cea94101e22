// Board files built on others (`base = "PATH"`), the warning for a board
// without a policy, and "did you mean" for a misspelt name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "sim/board/board.h"
#include "sim/boot/testing.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

class BoardBase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("board-base-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "variants");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string ErrorOf(const std::string& path) {
    return testing::BoardErrorOf([&] {
      Board b = Board::Load(path);
      BuildPlatform(b, nullptr);
    });
  }

  fs::path dir_;
};

// A board file by name, as a command line or a base gives it: from the
// naming folder first (a local file wins), then among the shipped boards;
// ".toml" may be left out; an absolute path is never looked up elsewhere.
TEST_F(BoardBase, NamesAreFoundHereFirstThenAmongTheShippedBoards) {
  const fs::path shipped = fs::path(DefaultBoardPath()).parent_path();
  const fs::path here = dir_;
  Write("x8-x8.toml", "base = \"default\"\n[policy]\nRevision = 20\n");
  struct Case {
    std::string name;
    fs::path found;
  } cases[] = {
      {"default.toml", shipped / "default.toml"},
      {"default", shipped / "default.toml"},
      {"faults/stuck-training", shipped / "faults/stuck-training.toml"},
      {"x8-x8", here / "x8-x8.toml"},
      {"x8-x8.toml", here / "x8-x8.toml"},
      {"nothere", here / "nothere"},
      {"/nonexistent/default.toml", "/nonexistent/default.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindBoardFile(c.name, here.string()), c.found.string()) << c.name;

  // Bases the same way: the shipped default under a board outside boards/,
  // and the local x8-x8 (itself on the shipped default) over the shipped one.
  const Board shipped_default = Board::Load(DefaultBoardPath());
  for (const auto& [file, text, revision] :
       {std::tuple{"on-default.toml", "base = \"default.toml\"\n[policy]\nRevision = 21\n", 21},
        {"variants/on-local.toml", "base = \"../x8-x8\"\n", 20}}) {
    Board b = Board::Load(Write(file, text));
    EXPECT_EQ(b.Int("policy", "Revision", 0), revision) << file;
    EXPECT_EQ(b.Int("cpu", "device_id", 0), shipped_default.Int("cpu", "device_id", -1)) << file;
    EXPECT_TRUE(b.warnings().empty()) << file;
  }
  EXPECT_NE(ErrorOf(Write("lost.toml", "base = \"nothere\"\n")).find((here / "nothere").string() + ": cannot read"),
            std::string::npos);
}

// `linkforge-sim boards` shows each board's first sentence.
TEST(BoardPurpose, FirstSentenceOfTheOpeningComment) {
  const std::string path = ::testing::TempDir() + "/purpose-" + std::to_string(::getpid()) + ".toml";
  struct Case {
    std::string text, purpose;
  } cases[] = {
      {"# Two cards, x8 each.\n# Keys are described elsewhere.\n", "Two cards, x8 each."},
      {"# A sentence that runs\n#   over two lines. Then more.\n", "A sentence that runs over two lines."},
      {"\n# After a blank line\n\n# not this\n", "After a blank line"},
      {"#\n# An empty comment line ends it\n", ""},
      {"[cpu]\n# too late\n", ""},
      {"# Version 1.5 is no sentence's end\n", "Version 1.5 is no sentence's end"},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    EXPECT_EQ(BoardPurpose(path), c.purpose) << c.text;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(BoardPurpose(path), "");
  EXPECT_FALSE(BoardPurpose(DefaultBoardPath()).empty());
}

// A variant names its base relative to its own folder, keeps every key it
// does not give, and its own keys win; tables merge key by key.
TEST_F(BoardBase, VariantKeepsTheBaseAndOverridesItsOwnKeys) {
  Write("base.toml", "[cpu]\ndevice_id = 0x7e50\nstepping = 9\n[policy]\nRevision = 28\nMmioSize = 1024\n"
                     "[registers]\n\"00:00.0+0xe4\" = 0x400\n");
  const std::string variant =
      Write("variants/older.toml", "base = \"../base.toml\"\n[cpu]\nstepping = 2\n[policy]\nMmioSize = 2048\n"
                                   "[registers]\n\"00:00.0+0x0e4\" = 0x500\n");
  Board b = Board::Load(variant);
  EXPECT_EQ(b.Int("cpu", "device_id", 0), 0x7e50);
  EXPECT_EQ(b.Int("cpu", "stepping", 0), 2);
  EXPECT_EQ(b.Int("policy", "Revision", 0), 28);
  EXPECT_EQ(b.Int("policy", "MmioSize", 0), 2048);
  // One location, one value: the variant's spelling replaces the base's.
  const toml::table& registers = *b.doc().get("registers")->as_table();
  EXPECT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers.get("00:00.0+0x0e4")->as_integer()->get(), 0x500);
  EXPECT_FALSE(b.doc().contains("base"));
  EXPECT_TRUE(b.warnings().empty());
}

TEST_F(BoardBase, BadBasesAreErrorsNamingTheFileAndTheBase) {
  Write("cycle-a.toml", "base = \"cycle-b.toml\"\n");
  Write("cycle-b.toml", "base = \"cycle-a.toml\"\n");
  Write("broken.toml", "[cpu]\nstepping = \"nine\"\n");
  std::string chain = "[policy]\nRevision = 28\n";
  for (int i = 0; i < 10; ++i) {
    Write("chain" + std::to_string(i) + ".toml", chain);
    chain = "base = \"chain" + std::to_string(i) + ".toml\"\n";
  }
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"base = \"missing.toml\"\n", "variant.toml: base: " + (dir_ / "missing.toml").string() + ": cannot read"},
      {"base = 3\n", "variant.toml: base: expected the path of a board file, found 3"},
      {"base = \"cycle-a.toml\"\n", "is based on this file again (a cycle)"},
      {"base = \"variant.toml\"\n", "is based on this file again (a cycle)"},
      {"base = \"broken.toml\"\n", "broken.toml: cpu.stepping: expected an integer"},
      {"base = \".\"\n", "Is a directory"},
      {chain, "more than 8 bases in a row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = ErrorOf(Write("variant.toml", c.text));
    EXPECT_NE(message.find(c.message), std::string::npos) << "got: " << message;
  }
}

// A board with no policy boots the module on an all-zero policy: valid, but
// rarely meant, so it is said; a board that leaves the policy PPI out is not.
TEST_F(BoardBase, NoPolicyKeysIsAWarning) {
  Board bare = Board::Load(Write("bare.toml", "[cpu]\ndevice_id = 0x7e50\n"));
  ASSERT_EQ(bare.warnings().size(), 1u);
  EXPECT_NE(bare.warnings()[0].find("all-zero AgentPolicy"), std::string::npos);
  EXPECT_TRUE(Board::Load(Write("no-ppi.toml", "[boot]\nagent_policy = false\n")).warnings().empty());
  EXPECT_TRUE(Board::Load(DefaultBoardPath()).warnings().empty());
}

TEST(BoardNames, UnknownNamesSuggestTheNearestKnownOne) {
  auto error_of = [](const std::string& text) {
    return testing::BoardErrorOf([&] { Board::Parse(text, "typo.toml"); });
  };
  EXPECT_EQ(error_of("[polcy]\nRevision = 28\n"), "typo.toml: polcy: unknown section (did you mean policy?)");
  EXPECT_EQ(error_of("[policy]\nRevison = 28\n"),
            "typo.toml: policy.Revison: unknown key (did you mean Revision?)");
  EXPECT_EQ(error_of("[policy]\npegmaxlinkspeed = [0, 0, 0, 0]\n"),
            "typo.toml: policy.pegmaxlinkspeed: unknown key (did you mean PegMaxLinkSpeed?)");
  EXPECT_EQ(error_of("[cpu]\nflux_capacitor = 1\n"), "typo.toml: cpu.flux_capacitor: unknown key");
}

}  // namespace
}  // namespace sim
