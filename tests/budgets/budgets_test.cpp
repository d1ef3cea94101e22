// The built images and an emulated boot of every shipped board stay inside
// budgets.toml; the file is read strictly, and a figure over its budget is
// said with the entry's name. Sizes and stack bytes are exact figures of
// one build, so these tests cannot be flaky: only a change of code (or of
// compiler) moves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include "emu/linkforge_emulator.h"
#include "sim/board/board.h"
#include "sim/boot/boot.h"
#include "tests/budgets/budgets.h"

namespace {

const budgets::Budgets& Shipped() {
  static const budgets::Budgets b = budgets::Load(LF_BUDGETS_FILE);
  return b;
}

TEST(Budgets, BuiltImagesStayInTheirSizeBudgets) {
  for (const auto& limit : Shipped().image_bytes) {
    const std::filesystem::path file = std::filesystem::path(LF_BIN_DIR) / limit.key;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
      ADD_FAILURE() << limit.entry << ": " << file.string() << ": " << ec.message();
      continue;
    }
    std::cout << limit.entry << ": " << size << " of " << limit.value << " bytes\n";
    if (auto over = budgets::Over(limit, (double)size, "bytes")) {
      ADD_FAILURE() << "budgets.toml: " << *over << " (" << file.string() << ")";
    }
  }
}

// The cache-as-RAM stack is the only writable memory LinkForge has before
// memory is up: its deepest use over both boots (the first with no saved
// data, the second from what the first stored) of every shipped board, the
// boards that show a fault on purpose too.
TEST(Budgets, EmulatedBootsOfEveryShippedBoardStayInTheStackBudget) {
  std::string error;
  auto image = emu::LoadLinkForge(LF_FIRMWARE_VOLUME, &error);
  ASSERT_TRUE(image) << error;
  emu::LinkForgeProcessor processor(*image);
  uint32_t deepest = 0;
  std::string where;
  for (const auto& path : sim::ShippedBoardPaths(sim::ShippedSet::kBoardsAndFaults)) {
    const sim::Board board = sim::Board::Load(path);
    sim::VariableStore store;
    sim::SeedVariables(board, store);
    std::unique_ptr<emu::LinkForgeEmulator> emulator;
    const sim::EntryRunner runner = [&](sim::Platform& p) {
      emulator = std::make_unique<emu::LinkForgeEmulator>(processor, p.machine, *p.pei);
      return emulator->RunEntry();
    };
    const std::filesystem::path file(path);
    const std::string name = (file.parent_path().filename() / file.filename()).string();  // faults/stuck-training.toml
    for (int boot = 1; boot <= 2; ++boot) {
      sim::Boot run = sim::RunBoot(board, &store, runner, false);
      ASSERT_TRUE(emulator) << name << ": the boot never ran the image";
      const uint32_t used = emulator->stats().stack_high_water;
      emulator.reset();  // before the boot's machine goes
      EXPECT_GT(used, 0u) << name << ", boot " << boot << ": no stack use seen";
      if (auto over = budgets::Over(Shipped().stack_bytes, used, "bytes")) {
        ADD_FAILURE() << "budgets.toml: " << *over << " (" << name << ", boot " << boot << ")";
      }
      if (used > deepest) {
        deepest = used;
        where = name + ", boot " + std::to_string(boot);
      }
      if (run.stopped()) break;
    }
  }
  std::cout << Shipped().stack_bytes.entry << ": " << deepest << " of " << Shipped().stack_bytes.value
            << " bytes (deepest: " << where << ")\n";
  EXPECT_LE(Shipped().stack_bytes.value, emu::kCarStackSize) << "a budget larger than the stack holds nothing";
}

constexpr const char* kBudgets = R"(
[image_bytes]
"LinkForge.efi" = 100
[stack_bytes]
linkforge = 64
[suite]
cores = 2
preset = "default"
[suite.whole]
ctest_arguments = ""
wall_seconds = 300
cpu_seconds = 400.5
[suite.quick]
ctest_arguments = "-LE slow"
wall_seconds = 60
cpu_seconds = 300
)";

std::string Replaced(const std::string& from, const std::string& to) {
  std::string text = kBudgets;
  size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in the fixture");
  return text.replace(at, from.size(), to);
}

// Each fault of a budgets file is refused with its entry (and line), never
// read as a missing or zero budget.
TEST(Budgets, MalformedFilesAreRefusedNamingTheEntry) {
  const budgets::Budgets b = budgets::Parse(kBudgets, "fixture.toml");
  ASSERT_EQ(b.image_bytes.size(), 1u);
  EXPECT_EQ(b.image_bytes[0].entry, "image_bytes.\"LinkForge.efi\"");
  EXPECT_EQ(b.stack_bytes.value, 64);
  ASSERT_EQ(b.suites.size(), 2u);
  for (const auto& s : b.suites) {
    if (s.entry == "suite.whole") {
      EXPECT_EQ(s.cpu_seconds.value, 400.5);
    }
  }

  const struct {
    std::string text, problem;
  } cases[] = {
      {Replaced("linkforge = 64", "linkforge = 0"), "line 5: stack_bytes.linkforge must be a positive whole number"},
      {Replaced("linkforge = 64", "linkforge = 64.5"), "stack_bytes.linkforge must be a positive whole number"},
      {Replaced("linkforge = 64", "linkforge = \"64\""), "stack_bytes.linkforge must be a positive whole number"},
      {Replaced("linkforge = 64", "linkfrog = 64"), "stack_bytes.linkfrog is not a known entry"},
      {Replaced("linkforge = 64", ""), "no stack_bytes.linkforge"},
      {Replaced("\"LinkForge.efi\" = 100", "\"LinkForge.efi\" = -1"), "image_bytes.\"LinkForge.efi\" must be"},
      {Replaced("\"LinkForge.efi\" = 100", "\"../LinkForge.efi\" = 100"), "not a file name"},
      {Replaced("\"LinkForge.efi\" = 100", ""), "[image_bytes] names no image"},
      {Replaced("wall_seconds = 60", "wall_seconds = nan"), "suite.quick.wall_seconds must be a positive number"},
      {Replaced("wall_seconds = 60", "wall_second = 60"), "suite.quick.wall_second is not a known entry"},
      {Replaced("\"-LE slow\"", "\"\""), ": a second budget for ctest arguments \"\""},
      {Replaced("preset = \"default\"", "preset = 1"), "suite.preset must be a preset's name"},
      {Replaced("[stack_bytes]", "[stak_bytes]"), "stak_bytes is not a known entry"},
      {Replaced("cores = 2", "cores = 2\ncores = 3"), "line 8:"},
  };
  for (const auto& c : cases) {
    try {
      budgets::Parse(c.text, "fixture.toml");
      ADD_FAILURE() << "accepted; expected: " << c.problem;
    } catch (const budgets::BudgetError& e) {
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what() << "\nexpected: " << c.problem;
      EXPECT_EQ(std::string(e.what()).rfind("fixture.toml: ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(budgets::Load("/nonexistent/budgets.toml"), budgets::BudgetError);
}

// A record of scripts/suite-time finds the budget of its own run (preset,
// cores, ctest arguments), and a figure over it is said with its entry.
TEST(Budgets, SuiteRecordIsHeldToTheBudgetOfItsRun) {
  const budgets::Budgets b = budgets::Parse(kBudgets, "fixture.toml");
  auto record = [](const std::string& cores, const std::string& args, const std::string& wall) {
    return "date: 2026-12-30T10:00:00Z\ncommit: 1234567\npreset: default\nctest arguments: " + args +
           "\ncores: " + cores + " of 15\nload average at start: 0.10 0.20 0.30\ntests: 700\nfailed: 0\nwall s: " +
           wall + "\ncpu s: 250.0\nlongest tests (s):\n  90.1 emu_matrix_equivalence_3\n";
  };
  const struct {
    std::string record, entry, over;  // entry "" when no budget holds the run
  } cases[] = {
      {record("2", "", "151.20"), "suite.whole", ""},
      {record("2", "", "300.01"), "suite.whole", "suite.whole.wall_seconds: 300.01 s is over its budget of 300 s"},
      {record("2", "-LE slow", "61"), "suite.quick", "suite.quick.wall_seconds: 61 s is over its budget of 60 s"},
      {record("4", "", "500"), "", ""},
      {record("2", "-R emu_", "500"), "", ""},
  };
  for (const auto& c : cases) {
    const budgets::SuiteTimes t = budgets::ParseSuiteTimes(c.record, "suite-time.txt");
    EXPECT_EQ(t.tests, 700u);
    EXPECT_EQ(t.load_average, "0.10 0.20 0.30");
    const budgets::SuiteBudget* s = budgets::SuiteBudgetOf(b, t);
    ASSERT_EQ(s != nullptr, !c.entry.empty()) << c.record;
    if (!s) continue;
    EXPECT_EQ(s->entry, c.entry);
    auto over = budgets::Over(s->wall_seconds, t.wall_seconds, "s");
    EXPECT_EQ(over.value_or(""), c.over);
    EXPECT_FALSE(budgets::Over(s->cpu_seconds, t.cpu_seconds, "s")) << c.record;
  }
  for (const auto& [text, problem] : std::vector<std::pair<std::string, std::string>>{
           {record("2", "", "1x"), "line 9: wall s is not seconds: \"1x\""},
           {record("two", "", "1"), "line 5: cores is not a count: \"two\""},
           {"preset: default\n", "no \"ctest arguments:\" line"},
           {"preset default\n", "line 1: not \"key: value\""},
       }) {
    try {
      budgets::ParseSuiteTimes(text, "suite-time.txt");
      ADD_FAILURE() << "accepted; expected: " << problem;
    } catch (const budgets::BudgetError& e) {
      EXPECT_NE(std::string(e.what()).find("suite-time.txt: " + problem), std::string::npos) << e.what();
    }
  }
}

}  // namespace
