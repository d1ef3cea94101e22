// Hex text at its edges: widths below and past the value's own digits, zero,
// the largest value, both cases, and the parses that must refuse.
#include "sim/files/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, FormatsAtTheirEdges) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"zero, no width", sim::Hex(0), "0x0"},
      {"zero, width 8", sim::Hex(0, 8), "0x00000000"},
      {"width below the digits", sim::Hex(0x12345, 2), "0x12345"},
      {"width exactly the digits", sim::HexDigits(0xabc, 3), "abc"},
      {"max, no width", sim::Hex(UINT64_MAX), "0xffffffffffffffff"},
      {"max, width 16", sim::HexDigits(UINT64_MAX, 16), "ffffffffffffffff"},
      {"past 16 digits", sim::HexDigits(1, 20), "00000000000000000001"},
      {"upper, byte", sim::HexUpper(0x1b, 2), "0x1B"},
      {"upper, zero, width 8", sim::HexDigitsUpper(0, 8), "00000000"},
      {"upper, max", sim::HexUpper(UINT64_MAX), "0xFFFFFFFFFFFFFFFF"},
      {"bytes, none", sim::HexBytes(std::vector<uint8_t>{}), ""},
      {"bytes, edges", sim::HexBytes(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Hex, NumbersParseWholeOrNotAtAll) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"aBcD", 0xabcd},
      {"ffffffffffffffff", UINT64_MAX},
      {"0000000000000001", 1},
      {"", std::nullopt},
      {"10000000000000000", std::nullopt},  // 17 digits would wrap
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::ParseHexNumber(c.text), c.value) << '"' << c.text << '"';
}

// Board files and the store may space their bytes; a debugger packet may not.
TEST(Hex, BytesParseWithAndWithoutSeparators) {
  using Bytes = std::optional<std::vector<uint8_t>>;
  struct Case {
    const char* text;
    Bytes spaced, exact;
  } cases[] = {
      {"", std::vector<uint8_t>{}, std::vector<uint8_t>{}},
      {"00ff0A", Bytes{{0x00, 0xff, 0x0a}}, Bytes{{0x00, 0xff, 0x0a}}},
      {"de ad:be_ef", Bytes{{0xde, 0xad, 0xbe, 0xef}}, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"a b", Bytes{{0xab}}, std::nullopt},  // a pair may straddle a separator
      {"0g", std::nullopt, std::nullopt},
      {"0x00", std::nullopt, std::nullopt},
      {"00-11", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::ParseHexBytes(c.text), c.spaced) << '"' << c.text << '"';
    EXPECT_EQ(sim::ParseHexBytesExact(c.text), c.exact) << '"' << c.text << '"';
  }
}

}  // namespace
