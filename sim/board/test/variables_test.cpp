// [variables]: a value is refused in the same words whichever way it comes
// (the file, --set, the sa-peg-data fault), and the store is seeded with
// exactly the bytes given.
#include <gtest/gtest.h>

#include "linkforge/peg/peg_data_record.h"
#include "sim/board/faults.h"
#include "sim/board/test/refusals.h"
#include "sim/boot/testing.h"

namespace sim {
namespace {

std::string FileErrorOf(const std::string& text) {
  return testing::BoardErrorOf([&] { BuildPlatform(Board::Parse(text, "bad.toml"), nullptr); });
}

TEST(BoardVariables, OneWordingForEveryWayAValueComes) {
  const std::string file = DefaultBoardPath() + ": ";
  struct Case {
    std::string how;      // "file", "set" or "fault"
    std::string input;
    std::string message;  // the whole message
  } cases[] = {
      {"file", "[variables]\nSaPegData = 5\n", "bad.toml: variables.SaPegData: expected a string of hex bytes, found 5"},
      {"file", "[variables]\nSaPegData = \"0g\"\n", "bad.toml: variables.SaPegData: \"0g\" is not a string of hex bytes"},
      {"file", "[variables]\nSaPegData = \"012\"\n", "bad.toml: variables.SaPegData: \"012\" is not a string of hex bytes"},
      {"file", "[variables]\nOther = \"00\"\n", "bad.toml: variables.Other: unknown key (SaPegData)"},
      {"file", "variables = 3\n", "bad.toml: variables: expected a table"},
      {"set", "variables.SaPegData=5",
       file + "variables.SaPegData: expected a string of hex bytes, found 5 (from --set variables.SaPegData)"},
      {"set", "variables.SaPegData=\"0g\"",
       file + "variables.SaPegData: \"0g\" is not a string of hex bytes (from --set variables.SaPegData)"},
      {"set", "variables.SaPegData=zz",  // a bare word is checked as the text it is
       file + "variables.SaPegData: \"zz\" is not a string of hex bytes (from --set variables.SaPegData)"},
      {"fault", "sa-peg-data=0g",
       file + "faults.sa-peg-data: \"0g\" is not a string of hex bytes (from --set faults.sa-peg-data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string what;
    if (c.how == "file") {
      what = FileErrorOf(c.input);
    } else if (c.how == "set") {
      what = testing::BoardErrorOf({c.input});
    } else {
      Board b = testing::DefaultBoard();
      what = testing::BoardErrorOf([&] { AddFault(b, c.input); });
    }
    EXPECT_EQ(what, c.message);
  }
}

TEST(BoardVariables, SeedTheStoreWithTheBytesGiven) {
  struct Case {
    std::string sets;  // a --set of the variable, "" for none
    std::optional<std::vector<uint8_t>> seeded;
  } cases[] = {
      {"", std::nullopt},  // the store keeps what it holds
      {"variables.SaPegData=\"\"", std::vector<uint8_t>{}},
      {"variables.SaPegData=\"0102fe\"", std::vector<uint8_t>{0x01, 0x02, 0xFE}},
      {"variables.SaPegData=\"01 02:fe_FF\"", std::vector<uint8_t>{0x01, 0x02, 0xFE, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sets);
    Board b = testing::DefaultBoard(c.sets.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sets});
    VariableStore store;
    SeedVariables(b, store);
    const auto* v = store.Get(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid);
    ASSERT_EQ(v != nullptr, c.seeded.has_value());
    if (v != nullptr) {
      EXPECT_EQ(*v, *c.seeded);
    }
    // Building the platform leaves the store alone: the board seeds it once a
    // run, not once a boot (that is the sa-peg-data fault's).
    VariableStore untouched;
    BuildPlatform(b, &untouched);
    EXPECT_EQ(untouched.Get(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid), nullptr);
  }
}

}  // namespace
}  // namespace sim
