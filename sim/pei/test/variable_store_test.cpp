// The variable store's file keeps what the model does not interpret and
// refuses what it cannot represent.
#include "sim/pei/variable_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sim {
namespace {

// Exercises VariableStore and the UTF conversions beneath it, through text alone and through files
// on disk. One table of malformed stores, built by MalformedStores, drives both the Parse and the
// Load test, so a new bad input added there is checked by both. Each of those cases starts from a
// fresh store holding one variable and requires that variable to survive the refusal. The
// round-trip tests instead write with one store, read with a second, and compare the two.
constexpr const char* kGuid = "C4975200-64F1-4FB6-9773-F6A9F89D985E";

std::string Temp(const std::string& name) {
  // The process id in the name keeps test programs running at the same time from writing over each
  // other's files.
  return ::testing::TempDir() + "/store-" + std::to_string(getpid()) + "-" + name;
}

// Names in UTF-8 (two-, three- and four-byte forms) come back as written;
// fields of the store and of each variable that the model does not use are
// written back.
TEST(VariableStore, RoundTripsNamesAndFieldsItDoesNotInterpret) {
  // The two variables share a GUID and differ only in name, and only the first has an extra field,
  // so kept fields must stay with their own variable.
  std::string text = std::string(R"({"comment": "kept", "variables": [)") +
                     R"({"name": "Größe€😀", "guid": ")" + kGuid + R"(", "data": "0102", "attributes": 7},)" +
                     R"({"name": "SaPegData", "guid": ")" + kGuid + R"(", "data": "ff"}]})";
  VariableStore a;
  ASSERT_FALSE(a.Parse(text, "in.json").has_value());
  std::u16string name = u"Größe€😀";
  EFI_GUID guid = *ParseGuid(kGuid);
  // The fatal check comes first because Get returns null for an unknown variable and the next line
  // dereferences the result.
  ASSERT_NE(a.Get(name, guid), nullptr);
  EXPECT_EQ(*a.Get(name, guid), (std::vector<uint8_t>{1, 2}));

  std::string path = Temp("rt.json");
  ASSERT_FALSE(a.Save(path).has_value());
  VariableStore b;
  ASSERT_FALSE(b.Load(path).has_value());
  // Compares the whole text, so a lost or altered field anywhere in the file fails here; the
  // checks below then show that the kept values were there at all.
  EXPECT_EQ(b.Serialize(), a.Serialize());
  nlohmann::json saved = nlohmann::json::parse(b.Serialize());
  EXPECT_EQ(saved["comment"], "kept");
  bool found = false;
  // Looks the variable up by name since Serialize lists variables in key order, not in the order
  // of the input.
  for (const auto& v : saved["variables"]) {
    if (v["name"] == "Größe€😀") {
      found = true;
      EXPECT_EQ(v["attributes"], 7);
    }
  }
  EXPECT_TRUE(found);
}

// Every malformed store file, and the problem it is refused with: the JSON,
// then the shape, then each variable's fields.
struct Malformed {
  // expect is a fragment searched for within the message, so the rest of the wording may change
  // freely.
  std::string text, expect;
};
std::vector<Malformed> MalformedStores() {
  // A complete, valid entry; listed twice in the last case, it makes the second copy the only
  // fault, reported at index 1.
  std::string var = std::string(R"({"name": "A", "guid": ")") + kGuid + R"(", "data": "00"})";
  return {
      {"{", "not valid JSON"},
      {R"({"variables": []} trailing)", "not valid JSON at byte"},
      {R"({"variables": [], "x": 1e999})", "not valid JSON"},  // no double holds it
      {R"(88888888888838888888888888e888{"variables": []})", "not valid JSON"},
      {R"({"variables": []}{"variables": []})", "not valid JSON"},
      {std::string(R"({"variables": [{"name": ")") + "\xC3\x28" + R"(", "guid": ")" + kGuid + R"(", "data": ""}]})",
       "not valid JSON"},  // the parser itself refuses malformed UTF-8
      {std::string(R"({"variables": [{"name": "\ud800", "guid": ")") + kGuid + R"(", "data": ""}]})",
       "not valid JSON"},  // a lone surrogate is no character
      {R"({"variables": [], "x": )" + std::string(100, '[') + std::string(100, ']') + "}", "nested deeper than"},
      {"[]", "expected an object with a \"variables\" list"},
      {R"({"variables": [{"name": "SaPegData"}]})", "variables[0]: needs string fields"},
      {R"({"variables": [{"name": "A", "guid": "xyz", "data": "00"}]})", "guid is not of the form"},
      {std::string(R"({"variables": [{"name": "A", "guid": ")") + kGuid + R"(", "data": "0g"}]})",
       "data is not a string of hex bytes"},
      {std::string(R"({"variables": [{"name": "", "guid": ")") + kGuid + R"(", "data": ""}]})", "name is empty"},
      {R"({"variables": [)" + var + "," + var + "]}", "variables[1]: a second variable with this name and guid"},
  };
}

TEST(VariableStore, MalformedStoresAreRefusedAndLeaveItUnchanged) {
  for (const auto& c : MalformedStores()) {
    VariableStore store;
    // Seeds a variable that a Parse which cleared or filled the store before finishing its checks
    // would lose.
    store.Set(u"Keep", EFI_GUID{}, {1});
    auto problem = store.Parse(c.text, "bad.json");
    ASSERT_TRUE(problem.has_value()) << c.text;
    EXPECT_NE(problem->find("bad.json: " + std::string()), std::string::npos) << *problem;
    EXPECT_NE(problem->find(c.expect), std::string::npos) << *problem;
    EXPECT_NE(store.Get(u"Keep", EFI_GUID{}), nullptr);
  }
}

// The same files read from disk.
TEST(VariableStoreFile, MalformedFilesAreErrorsAndLeaveTheStoreUnchanged) {
  std::string path = Temp("malformed.json");
  for (const auto& c : MalformedStores()) {
    // The stream is a temporary, closed and flushed at the end of this statement, before Load
    // opens the file; trunc removes the previous case's text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    VariableStore store;
    store.Set(u"Keep", EFI_GUID{}, {1, 2, 3});
    auto problem = store.Load(path);
    ASSERT_TRUE(problem.has_value()) << c.text;
    EXPECT_NE(problem->find(path + ": "), std::string::npos) << *problem;
    EXPECT_NE(problem->find(c.expect), std::string::npos) << *problem;
    EXPECT_NE(store.Get(u"Keep", EFI_GUID{}), nullptr);
  }
}

TEST(VariableStoreFile, RoundTrips) {
  std::string path = Temp("round-trip.json");
  VariableStore a;
  EFI_GUID g = *ParseGuid("C4975200-64F1-4FB6-9773-F6A9F89D985E");
  // Zero and bytes above 0x7F would show up a conversion that stops at NUL or extends the sign.
  a.Set(u"SaPegData", g, {0, 1, 0xFE, 0xFF});
  ASSERT_FALSE(a.Save(path).has_value());
  VariableStore b;
  ASSERT_FALSE(b.Load(path).has_value());
  ASSERT_NE(b.Get(u"SaPegData", g), nullptr);
  EXPECT_EQ(*b.Get(u"SaPegData", g), (std::vector<uint8_t>{0, 1, 0xFE, 0xFF}));
}

TEST(VariableStore, Utf8ConversionRefusesWhatIsNotUtf8) {
  // In order: two overlong forms, the surrogate U+D800, a value past U+10FFFF, a sequence cut
  // short, a lone continuation byte, and a byte no sequence may begin with.
  const char* bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"};
  for (const char* s : bad) EXPECT_FALSE(FromUtf8(s).has_value()) << s;
  EXPECT_EQ(*FromUtf8("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"Aé€😀");
  EXPECT_EQ(ToUtf8(u"Aé€😀"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ToUtf8(std::u16string(1, (char16_t)0xD800)), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace sim
