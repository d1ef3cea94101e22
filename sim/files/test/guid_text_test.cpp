// GUID text both ways: the fields in the UEFI layout's order, and every
// malformed spelling refused rather than read in part.
#include "sim/files/guid_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr EFI_GUID kGuid = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr const char* kText = "0123ABCD-4567-89EF-0123-456789ABCDEF";

bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(GuidText, WritesUppercaseFieldsAndReadsThemBack) {
  EXPECT_EQ(sim::GuidText(kGuid), kText);
  EXPECT_EQ(sim::GuidText(EFI_GUID{}), "00000000-0000-0000-0000-000000000000");
  constexpr EFI_GUID kMax = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  EXPECT_EQ(sim::GuidText(kMax), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  for (const char* text : {kText, "0123abcd-4567-89ef-0123-456789abcdef"}) {
    auto g = sim::ParseGuid(text);
    ASSERT_TRUE(g) << text;
    EXPECT_TRUE(Same(*g, kGuid)) << text;
  }
}

TEST(GuidText, RefusesEverySpellingButTheOne) {
  for (const char* text : {
           "",
           "0123ABCD-4567-89EF-0123-456789ABCDE",     // one digit short
           "0123ABCD-4567-89EF-0123-456789ABCDEF0",   // one too many
           "0123ABCD4567-89EF-0123-456789ABCDEF-",    // a dash moved
           "0123ABCD-4567-89EF-0123-4567-9ABCDEF",    // a fifth dash in the last group
           "0123ABCD-4567-89EF-0123-456789ABCDEG",    // not a hex digit
           "+123ABCD-4567-89EF-0123-456789ABCDEF",    // a sign where a digit goes
           "{123ABCD-4567-89EF-0123-456789ABCDE}",
       }) {
    EXPECT_FALSE(sim::ParseGuid(text)) << '"' << text << '"';
  }
}

}  // namespace
