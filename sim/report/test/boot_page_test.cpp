// The boot page: self-contained whatever the boot did, what it marks is
// what the boot did (the changed SaPegData bytes, the winners), and a long
// run keeps its size bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <stdexcept>

#include "linkforge/peg/peg_data_record.h"
#include "sim/board/faults.h"
#include "sim/boot/testing.h"
#include "sim/files/hex.h"
#include "sim/report/boot_page.h"
#include "sim/report/html.h"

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

// Each kind of cause is a caption where its result is drawn: the outcome's
// word and sentence, escaped, inside the element marked with its kind; the
// lanes a lane fault took are marked on the lane map.
TEST(BootPage, EachCauseInItsCaption) {
  const std::string full = "577e807d000000000000000005030705050503050201fe00";  // search setting 2, mask 0xfe
  using Texts = std::vector<std::string>;
  auto port = [](const BootOutcome& o, const char* name) -> const PegPortOutcome& {
    for (const auto& p : o.peg->ports) {
      if (p.name == name) return p;
    }
    throw std::runtime_error(std::string("no port ") + name);
  };
  struct Case {
    const char* kind;  // data-cause
    const char* board;
    std::vector<std::string> sets, faults;
    std::function<Texts(const BootOutcome&)> texts;  // what its caption must hold
  } cases[] = {
      {"speed_limit", "gen2-card.toml", {}, {},
       [&](const BootOutcome& o) { return Texts{Name(port(o, "00:01.0").speed_limit), port(o, "00:01.0").speed_limit_text}; }},
      {"width_limit", "stepping0-narrow.toml", {}, {},
       [&](const BootOutcome& o) { return Texts{Name(port(o, "00:01.0").width_limit), port(o, "00:01.0").width_limit_text}; }},
      {"search_limit", "older-gen.toml", {}, {},
       [](const BootOutcome& o) { return Texts{Name(o.gen3.search_limit), o.gen3.search_limit_text}; }},
      {"untried", "faults/stuck-training.toml", {}, {},
       [](const BootOutcome& o) {
         const auto& b = o.gen3.bundles.at(0);
         return Texts{"bundles 0-7: presets 3, 5 never tried", Name(b.untried_why), b.untried_text};
       }},
      // The hub's PPI missing: the speed and the VC entries (a sentence with an apostrophe).
      {"dmi_why", "default.toml", {}, {"no-ppi=hub-dmi"}, [](const BootOutcome& o) { return o.dmi.why; }},
      {"mmio_row", "mmio-2048.toml", {}, {}, [](const BootOutcome& o) { return Texts{"2048 MB", o.sizing->mmio_row}; }},
      {"saved_data", "default.toml", {}, {"no-ppi=variable"},
       [](const BootOutcome& o) { return Texts{"<b>" + std::string(Name(o.saved_data.state)) + "</b>", Name(o.saved_data.why)}; }},
      {"saved_detail", "default.toml", {}, {"pool-fails"}, [](const BootOutcome& o) { return o.saved_data.detail; }},
      {"short_by", "default.toml", {}, {"sa-peg-data=0102"},
       [](const BootOutcome& o) { return Texts{"short by " + std::to_string(o.saved_data.short_by.value_or(0)) + " bytes"}; }},
      {"saved_parts", "default.toml", {"policy.PegPresetSearch=0"}, {"sa-peg-data=" + full},
       [](const BootOutcome& o) {
         return Texts{"used: " + o.saved_data.used_parts.at(0), "dropped: " + o.saved_data.dropped_parts.at(0) + ", " +
                                                                    o.saved_data.dropped_parts.at(1)};
       }},
      {"hob_missing", "default.toml", {"policy.Revision=1"}, {},
       [](const BootOutcome& o) { return Texts{Name(o.saved_data.hob_missing), o.saved_data.hob_missing_text}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " on " + c.board);
    Board b = ShippedBoard(c.board);
    for (const auto& s : c.sets) b.Set(s);
    for (const auto& f : c.faults) AddFault(b, f);
    VariableStore store;
    SeedVariables(b, store);
    Boot boot = RunBoot(b, &store);
    const BootOutcome o = OutcomeOf(boot);
    BootPage page("board.toml", 1);
    page.Add(o);
    const std::string html = page.Html();
    // The captions of this kind: each the element its mark is on, to its end tag.
    std::vector<std::string> captions;
    const std::string mark = std::string("data-cause=\"") + c.kind + "\"";
    for (size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
      size_t open = html.rfind('<', at);
      std::string tag = html.substr(open + 1, html.find_first_of(" >", open) - open - 1);
      size_t end = html.find("</" + tag + ">", at);
      ASSERT_NE(end, std::string::npos) << tag;
      captions.push_back(html.substr(open, end - open));
    }
    ASSERT_FALSE(captions.empty()) << "no caption " << c.kind;
    Texts texts = c.texts(o);
    ASSERT_FALSE(texts.empty());
    for (const auto& t : texts) {
      ASSERT_FALSE(t.empty()) << "the outcome has no such cause";
      // Markup the test names is taken as it is; the outcome's text is escaped.
      std::string shown = t.find('<') == 0 ? t : simreport::HtmlEscape(t);
      bool found = std::any_of(captions.begin(), captions.end(),
                               [&](const std::string& caption) { return caption.find(shown) != std::string::npos; });
      EXPECT_TRUE(found) << "\"" << shown << "\" in none of\n" << ::testing::PrintToString(captions);
    }
    // The lane map marks every lane a lane fault took, and no other.
    size_t lost = 0;
    if (o.peg) {
      for (const auto& p : o.peg->ports) lost += p.lanes_lost.size();
    }
    EXPECT_EQ(Count(html, "class=\"lost-lane\""), lost);
    if (std::string(c.kind) == "width_limit") {
      EXPECT_EQ(lost, 8u);
    }
  }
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
