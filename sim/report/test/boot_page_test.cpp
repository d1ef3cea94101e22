// The boot page: self-contained whatever the boot did, what it marks is
// what the boot did (the changed SaPegData bytes, the winners), and a long
// run keeps its size bounded.
#include <gtest/gtest.h>

#include <regex>

#include "linkforge/peg/peg_data_record.h"
#include "sim/board/faults.h"
#include "sim/boot/testing.h"
#include "sim/files/hex.h"
#include "sim/report/boot_page.h"

namespace sim {
namespace {

Board ShippedBoard(const std::string& name) {
  std::string path = DefaultBoardPath();
  return Board::Load(path.substr(0, path.rfind('/') + 1) + name);
}

std::optional<std::vector<uint8_t>> Saved(const VariableStore& store) {
  const auto* v = store.Get(linkforge::kSaPegDataVariableName, linkforge::kSaPegDataVariableGuid);
  return v ? std::optional<std::vector<uint8_t>>(*v) : std::nullopt;
}

// Boots the board `boots` times on one store and returns the page.
std::string PageOf(Board board, size_t boots, const std::string& title = "board.toml") {
  VariableStore store;
  SeedVariables(board, store);
  BootPage page(title, boots);
  for (size_t i = 0; i < boots; ++i) {
    auto before = Saved(store);
    Boot boot = RunBoot(board, &store);
    page.Add(boot, before);
  }
  return page.Html();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Nothing on the page reaches outside the file, whatever the boot did.
TEST(BootPage, SelfContainedForEveryKindOfBoot) {
  struct Case {
    const char* board;
    std::vector<std::string> sets, faults;
  } cases[] = {
      {"default.toml", {}, {}},
      {"x8-x4-x4.toml", {}, {}},
      {"switch-vga.toml", {}, {}},
      {"older-gen.toml", {}, {}},
      {"default.toml", {}, {"dmi-training-stuck"}},
      {"default.toml", {"policy.PegRxCalibration=1", "registers.\"00:01.0+0x214\"=0x00070001"}, {"lanes-eleven-values"}},
      {"default.toml", {"policy.Revision=20"}, {}},  // no PegDataHob
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    Board b = ShippedBoard(c.board);
    for (const auto& s : c.sets) b.Set(s);
    for (const auto& f : c.faults) AddFault(b, f);
    std::string html = PageOf(b, 1);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("href="), std::string::npos);
    EXPECT_EQ(html.find("url("), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
    // The only address on the page is the SVG namespace, which is never fetched.
    EXPECT_EQ(Count(html, "http"), Count(html, "xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_GE(Count(html, "<svg"), 5u);
    EXPECT_EQ(Count(html, "<svg"), Count(html, "</svg>"));
    EXPECT_EQ(Count(html, "<section>"), Count(html, "</section>"));
  }
}

TEST(BootPage, BoardNameIsEscaped) {
  std::string html = PageOf(testing::DefaultBoard(), 1, "dir/<b>&co\".toml");
  EXPECT_EQ(html.find("<b>&co"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&amp;co&quot;.toml"), std::string::npos);
}

// The SaPegData grid marks exactly the bytes the boot changed: every byte
// on a first boot, none on a second boot of an unchanged card, and the
// presets when the search is forced again on a changed policy.
TEST(BootPage, SaPegDataMarksTheBytesTheBootChanged) {
  struct Case {
    const char* name;
    std::vector<std::string> first_sets;
    size_t changed_in_boot2;
  } cases[] = {
      {"unchanged card: the saved presets re-applied", {}, 0},
      // The first boot saves search setting 0, no identity and no presets; the second
      // searches: the card's identity, eight presets and the setting change.
      {"search off, then on", {"policy.PegPresetSearch=0"}, 4 + 8 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board first = testing::DefaultBoard(c.first_sets);
    Board second = testing::DefaultBoard();
    VariableStore store;
    BootPage page("b", 2);
    std::optional<std::vector<uint8_t>> before[2], after[2];
    for (int i = 0; i < 2; ++i) {
      before[i] = Saved(store);
      Boot boot = RunBoot(i == 0 ? first : second, &store);
      after[i] = boot.sa_peg_data;
      page.Add(boot, before[i]);
    }
    ASSERT_TRUE(after[0] && after[1]);
    size_t differ = 0;
    for (size_t k = 0; k < 24; ++k) differ += (*after[0])[k] != (*after[1])[k];
    std::string html = page.Html();
    // A first boot from an empty store changes all 24 bytes.
    EXPECT_EQ(Count(html, "class=\"changed-byte\""), 24u + differ) << c.name;
    EXPECT_EQ(differ, c.changed_in_boot2) << HexBytes(*after[0]) << " -> " << HexBytes(*after[1]);
  }
}

// The preset search map marks one winner per searched bundle, the preset the
// boot stored for that bundle, and a tie only where totals tie.
TEST(BootPage, OneWinnerPerSearchedBundleAsStored) {
  VariableStore store;
  Board board = testing::DefaultBoard();
  BootPage page("b", 1);
  Boot boot = RunBoot(board, &store);
  page.Add(boot, std::nullopt);
  std::string html = page.Html();
  ASSERT_TRUE(boot.peg_data_hob);
  std::regex winner("data-winner=\"bundle (\\d) preset (\\d+)\"");
  std::map<unsigned, unsigned> winners;
  for (std::sregex_iterator it(html.begin(), html.end(), winner), end; it != end; ++it) {
    EXPECT_TRUE(winners.emplace(std::stoul((*it)[1]), std::stoul((*it)[2])).second) << "two winners";
  }
  ASSERT_EQ(winners.size(), 8u);
  for (const auto& [bundle, preset] : winners) EXPECT_EQ(preset, (*boot.peg_data_hob)[36 + bundle]) << bundle;
}

// A long run shows its first and last boots in full and more of them in the
// table: the page grows by a table cell per boot, not by a boot's sections,
// and stops growing past the table's ends.
TEST(BootPage, LongRunsShowTheEndsInFull) {
  Board board = testing::DefaultBoard({"policy.PegPresetSearch=0"});
  std::string eight = PageOf(board, 8), twenty = PageOf(board, 20);
  size_t columns = 2 * BootPage::kShownAtEachEnd;
  // Every section but the table of boots has a column per boot shown.
  EXPECT_EQ(Count(eight, "<p class=\"boot\">"), columns * (Count(eight, "<section>") - 1));
  EXPECT_EQ(Count(twenty, "<p class=\"boot\">"), Count(eight, "<p class=\"boot\">"));
  EXPECT_NE(twenty.find("<th>boot 20</th>"), std::string::npos);
  EXPECT_NE(twenty.find("<p class=\"boot\">boot 20</p>"), std::string::npos);
  EXPECT_EQ(twenty.find("<p class=\"boot\">boot 10</p>"), std::string::npos);
  EXPECT_LT(twenty.size(), eight.size() + 12 * 2000);
  // Past twice the table's ends, the table keeps its ends and a gap.
  std::string thirty = PageOf(board, 30);
  size_t table = 2 * BootPage::kTableAtEachEnd;
  EXPECT_EQ(Count(thirty, "<th>boot "), table);
  EXPECT_EQ(Count(thirty, "<th>...</th>"), 1u);
  EXPECT_NE(thirty.find("<th>boot 30</th>"), std::string::npos);
  EXPECT_EQ(thirty.find("<th>boot 13</th>"), std::string::npos);
}

}  // namespace
}  // namespace sim
