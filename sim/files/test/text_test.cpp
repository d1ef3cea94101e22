// UTF-8 checks and control-character escapes: what JSON refuses is found
// before it throws, and what a terminal acts on never reaches it raw.
#include "sim/files/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// Each case against the JSON library too: whatever it would refuse to
// write, FirstNonUtf8 finds, and nothing else.
TEST(Text, FirstNonUtf8FindsWhatJsonRefuses) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> bad;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"ASCII with controls", "a\tb\nc\x1b[2J\x7f", std::nullopt},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"the highest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"C1 control U+009B", "\xC2\x9B", std::nullopt},
      {"a lone 0xFF", "ab\xFF", 2},
      {"a stray continuation byte", "\x80", 0},
      {"overlong slash", "x\xC0\xAF", 1},
      {"overlong three bytes", "\xE0\x80\xAF", 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"a surrogate", "\xED\xA0\x80", 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"cut at the end", "ok\xE2\x82", 2},
      {"cut by an ASCII byte", "\xE2\x82" "a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sim::FirstNonUtf8(c.text), c.bad);
    bool json_takes = true;
    try {
      (void)nlohmann::json(c.text).dump();
    } catch (const nlohmann::json::exception&) {
      json_takes = false;
    }
    EXPECT_EQ(json_takes, !c.bad.has_value());
  }
  EXPECT_EQ(sim::NotUtf8Problem("--set", "policy.Revision=\xFF"),
            "--set policy.Revision=\\xFF: byte 0xFF at offset 16 is not UTF-8 text");
  EXPECT_EQ(sim::NotUtf8Problem("--set", "policy.Revision=\"\xC3\xA9\""), std::nullopt);
}

TEST(Text, EscapeControlsLeavesNothingATerminalActsOn) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"00:01.0", "00:01.0"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J\x07", "\\u001b[2J\\u0007"},
      {"del\x7f", "del\\u007f"},
      {"csi\xC2\x9B" "31m", "csi\\u009b31m"},  // the one-byte CSI of C1
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},  // a JSON dump's escapes pass through
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::EscapeControls(c.text), c.shown) << c.text;
    EXPECT_EQ(sim::FirstNonUtf8(sim::EscapeControls(c.text)), std::nullopt) << c.text;
  }
}

}  // namespace
