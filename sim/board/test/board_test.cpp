// Board files and --set: every malformed input is an error naming file, key
// and problem; nothing crashes.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/board/boot.h"
#include "sim/board/testing.h"

namespace sim {
namespace {

std::string ErrorOf(const std::string& text) {
  try {
    Board b = Board::Parse(text, "bad.toml");
    BuildPlatform(b, nullptr);
  } catch (const BoardError& e) {
    return e.what();
  }
  return "";
}

TEST(BoardFile, MalformedFilesNameFileKeyAndProblem) {
  struct Case {
    const char* text;
    const char* expect;  // substring of the message
  } cases[] = {
      {"[cpu]\nstepping = 16\n", "bad.toml: cpu.stepping: 16 is out of range 0..15"},
      {"[cpu]\nstepping = \"four\"\n", "bad.toml: cpu.stepping: expected an integer"},
      {"[cpu]\nsteping = 4\n", "bad.toml: cpu.steping: unknown key"},
      {"[gpu]\nx = 1\n", "bad.toml: gpu: unknown section"},
      {"cpu = 3\n", "bad.toml: cpu: expected a table"},
      {"[policy]\nRevision = 256\n", "bad.toml: policy.Revision: 256 is out of range 0..255"},
      {"[policy]\nRevision = -1\n", "policy.Revision: -1 is out of range"},
      {"[policy]\nPegMaxLinkSpeed = [1, 2]\n", "policy.PegMaxLinkSpeed: expected 4 elements, found 2"},
      {"[policy]\nPegMaxLinkSpeed = [1, 2, 3, 999]\n", "policy.PegMaxLinkSpeed: element 3: 999 is out of range"},
      {"[policy]\nPegMaxLinkSpeed = 3\n", "policy.PegMaxLinkSpeed: expected an array of 4 integers"},
      {"[policy]\nMchWindowBase = 0x100000000\n", "policy.MchWindowBase: 4294967296 is out of range"},
      {"[policy]\nRevision = 1.5\n", "expected an integer, found a float"},
      {"[boot]\nagent_policy = 1\n", "bad.toml: boot.agent_policy: expected true or false"},
      {"[registers]\n\"00:00.0+0xe5\" = 1\n", "registers.00:00.0+0xe5: offset 0xe5 must be a dword offset"},
      {"[registers]\n\"00:20.0+0x0\" = 1\n", "is not a function BB:DD.F"},
      {"[registers]\n\"mch+0x8000\" = 1\n", "registers.mch+0x8000: offset 0x8000 must be a dword offset below"},
      {"[registers]\n\"nowhere\" = 1\n", "location must be"},
      {"[registers]\n\"dmi+0x84\" = 0x1FFFFFFFF\n", "registers.dmi+0x84: expected a 32-bit value"},
      {"[registers]\n\"00:05.0+0x0\" = 1\n", "registers.00:05.0+0x0: the function is not present"},
      {"[pci]\nfunctions = [\"zz\"]\n", "pci.functions: element zz is not a function"},
      {"[pci]\nfunctions = 7\n", "pci.functions: expected an array"},
      {"[cpu\nstepping = 4\n", "bad.toml: line 1:"},
      {"[cpu]\nstepping = 4\nstepping = 5\n", "bad.toml: line 3:"},
      {"[timing]\nio_ns = -5\n", "timing.io_ns: -5 is out of range"},
  };
  for (const auto& c : cases) {
    std::string msg = ErrorOf(c.text);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << "input:\n" << c.text << "message: " << msg;
  }
}

TEST(BoardFile, SetOverridesAndIsValidatedLikeTheFile) {
  Board b = testing::DefaultBoard();
  b.Set("policy.Revision=19");
  b.Set("registers.\"00:00.0+0xe4\"=0x400");
  EXPECT_EQ(b.Int("policy", "Revision", 0), 19);
  // A rejected override changes nothing.
  EXPECT_THROW(b.Set("'registers.\"00:00.0+0xe4\"'=0"), BoardError);
  EXPECT_THROW(b.Set("policy.Revision=1000"), BoardError);
  EXPECT_EQ(b.Int("policy", "Revision", 0), 19);
  EXPECT_EQ(b.doc()["registers"]["00:00.0+0xe4"].value<int64_t>(), 0x400);
  EXPECT_FALSE(b.doc().contains("'registers"));
}

TEST(BoardFile, SetErrors) {
  struct Case {
    const char* set;
    const char* expect;
  } cases[] = {
      {"policy.Revision", "expected KEY=VALUE"},
      {"policy.Revision=300", "policy.Revision: 300 is out of range 0..255 (from --set policy.Revision)"},
      {"policy.Nope=1", "policy.Nope: unknown key"},
      {"policy.Revision=[1", "value is not TOML"},
      {"policy..Revision=1", "empty part in key path"},
      {"registers.\"00:00.0+0xe4=1", "unterminated quote"},
      {"cpu.stepping.x=1", "stepping is not a table"},
      {"policy.PegMaxLinkSpeed=[3,0,0]", "expected 4 elements, found 3"},
  };
  for (const auto& c : cases) {
    Board b = testing::DefaultBoard();
    try {
      b.Set(c.set);
      ADD_FAILURE() << c.set << " was accepted";
    } catch (const BoardError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.set << ": " << e.what();
    }
  }
}

TEST(BoardFile, ShippedBoardsLoad) {
  for (const char* name : {"default.toml"}) {
    EXPECT_NO_THROW(Board::Load(std::string(LF_SOURCE_DIR) + "/boards/" + name)) << name;
  }
  EXPECT_THROW(Board::Load("/nonexistent/board.toml"), BoardError);
}

TEST(VariableStoreFile, MalformedFilesAreErrorsAndLeaveTheStoreUnchanged) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "expected an object with a \"variables\" list"},
      {"{\"variables\": [{\"name\": \"SaPegData\"}]}", "variables[0]: needs string fields"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"xyz\", \"data\": \"00\"}]}", "guid is not of the form"},
      {"{\"variables\": [{\"name\": \"A\", \"guid\": \"C4975200-64F1-4FB6-9773-F6A9F89D985E\", \"data\": \"0g\"}]}",
       "data is not a string of hex bytes"},
  };
  std::string path = ::testing::TempDir() + "/vars.json";
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    VariableStore store;
    store.Set(u"Keep", EFI_GUID{}, {1, 2, 3});
    auto problem = store.Load(path);
    ASSERT_TRUE(problem.has_value()) << c.text;
    EXPECT_NE(problem->find(c.expect), std::string::npos) << *problem;
    EXPECT_NE(store.Get(u"Keep", EFI_GUID{}), nullptr);
  }
}

TEST(VariableStoreFile, RoundTrips) {
  std::string path = ::testing::TempDir() + "/vars-rt.json";
  VariableStore a;
  EFI_GUID g = *GuidFromString("C4975200-64F1-4FB6-9773-F6A9F89D985E");
  a.Set(u"SaPegData", g, {0, 1, 0xFE, 0xFF});
  ASSERT_FALSE(a.Save(path).has_value());
  VariableStore b;
  ASSERT_FALSE(b.Load(path).has_value());
  ASSERT_NE(b.Get(u"SaPegData", g), nullptr);
  EXPECT_EQ(*b.Get(u"SaPegData", g), (std::vector<uint8_t>{0, 1, 0xFE, 0xFF}));
}

}  // namespace
}  // namespace sim
