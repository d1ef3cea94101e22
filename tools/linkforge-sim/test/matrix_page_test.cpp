// The matrix page from a tally of records: quantiles of the phase times,
// outcomes per axis value, failures clustered by cause, an empty matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tools/linkforge-sim/matrix_page.h"

namespace sim {
namespace {

using nlohmann::json;

// A record as `matrix --json` writes it; `outcome` decides exit and cause fields.
json Record(const std::string& board, int stepping, int boots, const std::string& outcome, double init_us = 10) {
  json r = {{"board", board},
            {"sets", {"cpu.stepping=" + std::to_string(stepping)}},
            {"boots", boots},
            {"outcome", outcome},
            {"exit", outcome == "ran" ? 0 : 1},
            {"halt", nullptr},
            {"hang", nullptr},
            {"virtual_us", init_us + 5},
            {"phases", {{{"name", "EarlyHostBridgeSetup"}, {"us", 5.0}}, {{"name", "InitPegPorts"}, {"us", init_us}}}},
            {"command", "linkforge-sim boot " + board + " --set cpu.stepping=" + std::to_string(stepping)}};
  if (outcome == "halt") r["halt"] = {{"post80", {0xE1}}, {"post84", {0x3}}};
  if (outcome == "hang") r["hang"] = {{"where", "00:01.0+0x11a"}};
  return r;
}

// The page of a matrix whose tally was fed `records`.
std::string Page(const std::vector<json>& records, size_t show = 10, const std::vector<std::string>& axes = {}) {
  MatrixTally tally(show);
  for (const auto& r : records) tally.Add(r);
  MatrixInfo info;
  for (const auto& key : axes) info.axes.push_back({key, {}});
  info.scenarios = records.size();
  return MatrixPageHtml(info, tally, "");
}

// The number in data-count of the bar segment of one axis value and outcome
// (-1 when the page has no such segment).
long SegmentCount(const std::string& page, const std::string& axis, const std::string& value,
                  const std::string& outcome) {
  std::string head = "data-axis=\"" + axis + "\" data-value=\"" + value + "\">";
  size_t at = page.find(head);
  if (at == std::string::npos) return -1;
  size_t end = page.find("</g>", at);
  std::string group = page.substr(at, end - at);
  std::smatch m;
  std::regex seg("data-outcome=\"" + outcome + "\" data-count=\"([0-9]+)\"");
  return std::regex_search(group, m, seg) ? std::stol(m[1]) : -1;
}

TEST(MatrixPage, QuantilesOfAHistogramEqualThoseOfTheSortedList) {
  struct Case {
    std::vector<double> values;
  } cases[] = {
      {{7}},                          // one boot
      {{1, 2, 3, 4}},                 // even count: median between the middle two
      {{5, 5, 5, 7}},                 // repeated values share one bucket
      {{100, 1, 3, 2, 4}},            // order of arrival does not matter
      {{0, 0, 0.5, 100172.5, 1e6}},   // zero and seconds in one phase
      {{2, 2, 2, 2, 2, 2, 9, 9, 9}},  // a quartile inside a repeated value
  };
  for (const auto& c : cases) {
    std::map<double, size_t> h;
    for (double v : c.values) ++h[v];
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    for (double q : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      double p = q * static_cast<double>(sorted.size() - 1);
      size_t i = static_cast<size_t>(p);
      double expect = i + 1 < sorted.size() ? sorted[i] + (sorted[i + 1] - sorted[i]) * (p - static_cast<double>(i))
                                            : sorted[i];
      EXPECT_DOUBLE_EQ(HistogramQuantile(h, q), expect) << "q " << q << " of " << ::testing::PrintToString(c.values);
    }
  }
  EXPECT_EQ(HistogramQuantile({}, 0.5), 0);
}

TEST(MatrixPage, EachRecordCountsOnceUnderEveryAxisValueItHas) {
  std::vector<json> records;
  for (int s : {0, 2, 10}) {
    for (int boots : {1, 2}) {
      records.push_back(Record("/w/boards/default.toml", s, boots, s == 0 ? "halt" : "ran"));
      records.push_back(Record("/w/boards/x8-x8.toml", s, boots, s == 10 && boots == 2 ? "hang" : "ran"));
    }
  }
  // The axes in the matrix's order, the boards first.
  std::string html = Page(records, 10, {"boots", "cpu.stepping"});
  EXPECT_LT(html.find("data-axis=\"board\""), html.find("data-axis=\"boots\""));
  EXPECT_LT(html.find("data-axis=\"boots\""), html.find("data-axis=\"cpu.stepping\""));
  EXPECT_EQ(SegmentCount(html, "cpu.stepping", "0", "halt"), 2);
  EXPECT_EQ(SegmentCount(html, "cpu.stepping", "0", "ran"), 2);
  EXPECT_EQ(SegmentCount(html, "cpu.stepping", "10", "hang"), 1);
  EXPECT_EQ(SegmentCount(html, "cpu.stepping", "2", "halt"), -1);
  EXPECT_EQ(SegmentCount(html, "boots", "2", "ran"), 4);
  EXPECT_EQ(SegmentCount(html, "board", "/w/boards/default.toml", "halt"), 2);
  EXPECT_EQ(SegmentCount(html, "board", "/w/boards/x8-x8.toml", "ran"), 5);
  // Numbers in numeric order (10 after 2), boards by file name under their folder.
  EXPECT_LT(html.find("data-value=\"2\""), html.find("data-value=\"10\""));
  EXPECT_NE(html.find(">x8-x8.toml<title>"), std::string::npos);
  EXPECT_NE(html.find("boards in /w/boards/"), std::string::npos);
}

TEST(MatrixPage, FailuresClusterByCauseLargestFirstWithAFewCommands) {
  std::vector<json> records = {Record("b.toml", 4, 1, "hang")};
  for (int i = 0; i < 3; ++i) records.push_back(Record("b.toml", 0, 1 + i, "halt"));
  records.push_back(Record("b.toml", 5, 1, "ran"));
  json refused = {{"board", "b.toml"}, {"sets", {"registers.\"00:01.0+0x504\"=7"}}, {"boots", 1},
                  {"outcome", "refused"}, {"exit", 2}, {"phases", json::array()}, {"virtual_us", nullptr},
                  {"error", "<probe>: 7 is out of range"},
                  {"command", "linkforge-sim boot b.toml --set 'registers.\"00:01.0+0x504\"=7'"}};
  records.push_back(refused);
  std::string html = Page(records, /*show=*/2);

  size_t halt = html.find("#1 halt, POST 0x80 = 0xe1, 0x84 = 0x3");
  size_t hang = html.find("#2 hang at 00:01.0+0x11a");
  ASSERT_NE(halt, std::string::npos);
  ASSERT_NE(hang, std::string::npos);
  EXPECT_LT(halt, hang);
  // The halt cluster: two commands of three, and where it lies.
  std::string cluster = html.substr(html.find("id=\"cause-1\""), html.find("id=\"cause-2\"") - html.find("id=\"cause-1\""));
  EXPECT_NE(cluster.find("3 scenarios"), std::string::npos);
  EXPECT_NE(cluster.find("linkforge-sim boot b.toml --set cpu.stepping=0\nlinkforge-sim boot b.toml --set cpu.stepping=0\n"),
            std::string::npos);
  EXPECT_NE(cluster.find("and 1 more"), std::string::npos);
  EXPECT_NE(cluster.find("<code>cpu.stepping</code>: 0 (3) of 3 values"), std::string::npos) << cluster;
  // Errors and commands are text, not markup.
  EXPECT_NE(html.find("refused: &lt;probe&gt;: 7 is out of range"), std::string::npos);
  EXPECT_NE(html.find("--set &#39;registers.&quot;00:01.0+0x504&quot;=7&#39;"), std::string::npos);
  EXPECT_EQ(html.find("<probe>"), std::string::npos);
  EXPECT_NE(html.find("5 failing in 3 causes"), std::string::npos);
}

TEST(MatrixPage, PhaseBoxesSpanEveryRecordedBoot) {
  std::vector<json> records;
  for (double us : {1.0, 2.0, 3.0, 4.0, 100000.0}) records.push_back(Record("b.toml", 4, 1, "ran", us));
  std::string html = Page(records);
  EXPECT_NE(html.find("InitPegPorts: min 1.000, q1 2.000, median 3.000, q3 4.000, max 100000.000 us (5 boots)"),
            std::string::npos);
  EXPECT_NE(html.find("whole boot: min 6.000, q1 7.000, median 8.000"), std::string::npos);
  // The axis runs over whole decades from 1 us to 100 ms.
  EXPECT_NE(html.find(">1 us</text>"), std::string::npos);
  EXPECT_NE(html.find(">100 ms</text>"), std::string::npos);
  EXPECT_LT(html.find("data-phase=\"EarlyHostBridgeSetup\""), html.find("data-phase=\"InitPegPorts\""));
}

TEST(MatrixPage, AnEmptyMatrixStillMakesAPage) {
  MatrixTally tally;
  std::string none = MatrixPageHtml(MatrixInfo{}, tally, "scenarios: 0\n");
  EXPECT_NE(none.find("0 scenarios: 0 ran to the end"), std::string::npos);
  EXPECT_NE(none.find("No boot reached a phase."), std::string::npos);
  EXPECT_NE(none.find("Every scenario's boot ran to its end."), std::string::npos);
  EXPECT_NE(none.find("<pre class=\"summary\">scenarios: 0"), std::string::npos);
}

}  // namespace
}  // namespace sim
