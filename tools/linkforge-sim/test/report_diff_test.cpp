// linkforge-sim diff: differences named by what the report names, files refused with a reason.
#include "tools/linkforge-sim/report_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace {

using nlohmann::json;
using simtool::DiffOptions;
using simtool::DiffReports;

// A report cut down to the shapes the real one has: keyed lists, scalar
// lists, hex byte strings, times.
json Report() {
  // Other tests rely on these exact values. Port 00:01.1 has null for speed and width, so a case
  // can go from null to a number. The times mix whole and fractional microseconds, and the hex
  // string holds 24 bytes, with 05 03 at bytes 12 and 13 and fe at byte 22.
  return json::parse(R"({
    "status": "EFI_SUCCESS",
    "phases": [{"name": "EarlyHostBridgeSetup", "start_us": 0, "end_us": 10},
               {"name": "InitPegPorts", "start_us": 10, "end_us": 100}],
    "peg": {"ports": [{"port": "00:01.0", "speed": 3, "width": 16},
                      {"port": "00:01.1", "speed": null, "width": null}],
            "link_wait": {"passes": 10, "stalls": 10}},
    "gen3": {"bundles": [{"bundle": 0, "winner": 5}, {"bundle": 1, "winner": 3}]},
    "policy": {"PegMaxLinkSpeed": [0, 0, 0, 0], "MmioSize": 1280},
    "sa_peg_data": "577ec213000000000000000005030705050503050101fe00",
    "timestamps": [{"id": 1, "description": "start of LinkForgeEntry", "us": 0},
                   {"id": 10, "description": "start of EarlyHostBridgeSetup", "us": 5.5}]
  })");
}

// Each case edits a copy of the fixture and expects the full list of lines. Elements of keyed
// lists are named by their key's value, so the timestamp at index 1 shows as timestamps[10].
// Elements of scalar lists have no key and show their index. Times also carry the signed change:
// 5.5 to 4.25 gives -1.25 us.
TEST(ReportDiff, NamesEachDifferenceByWhatTheReportNames) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Order counts. What A has comes first and what only B has comes last, which is why
    // peg.link_wait precedes hang although hang sorts first by name. An empty list means the
    // reports count as equal.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"equal", [](json&) {}, {}},
      {"port speed and width", [](json& r) { r["peg"]["ports"][0]["speed"] = 2; r["peg"]["ports"][0]["width"] = 8; },
       {"peg.ports[00:01.0].speed: 3 -> 2", "peg.ports[00:01.0].width: 16 -> 8"}},
      {"a port trained", [](json& r) { r["peg"]["ports"][1]["speed"] = 1; },
       {"peg.ports[00:01.1].speed: null -> 1"}},
      {"phase time with its change", [](json& r) { r["phases"][1]["end_us"] = 120.5; },
       {"phases[InitPegPorts].end_us: 100 -> 120.5 (+20.5 us)"}},
      {"timestamp with its change, as a phase's", [](json& r) { r["timestamps"][1]["us"] = 4.25; },
       {"timestamps[10].us: 5.5 -> 4.25 (-1.25 us)"}},
      {"a run of bytes on one line, a lone byte on its own",
       [](json& r) { r["sa_peg_data"] = "577ec213000000000000000007070705050503050101ff00"; },
       {"sa_peg_data bytes 12..13: 0503 -> 0707", "sa_peg_data byte 22: fe -> ff"}},
      {"a scalar list element", [](json& r) { r["policy"]["PegMaxLinkSpeed"][2] = 3; },
       {"policy.PegMaxLinkSpeed[2]: 0 -> 3"}},
      {"winner of a bundle", [](json& r) { r["gen3"]["bundles"][1]["winner"] = 7; },
       {"gen3.bundles[1].winner: 3 -> 7"}},
      {"keys only on one side",
       [](json& r) { r["peg"].erase("link_wait"); r["hang"] = "00:01.0+0x0b2"; },
       {"peg.link_wait: only in A: {\"passes\":10,\"stalls\":10}", "hang: only in B: \"00:01.0+0x0b2\""}},
      {"an element only in B", [](json& r) { r["peg"]["ports"].push_back({{"port", "00:06.0"}}); },
       {"peg.ports[00:06.0]: only in B"}},
      // Lists are matched by name, not by position.
      {"reordered phases are equal",
       [](json& r) { std::swap(r["phases"][0], r["phases"][1]); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's edit can't show up in the next.
    json b = Report();
    c.change(b);
    EXPECT_EQ(DiffReports(Report(), b, {}), c.expected);
  }
}

TEST(ReportDiff, IgnoreLeavesOutAPathAndWhatIsBelowItOnly) {
  json b = Report();
  b["phases"][1]["end_us"] = 200;
  b["policy"]["MmioSize"] = 1536;
  DiffOptions options;
  // The entry "phases" also covers phases[InitPegPorts].end_us below it, while "policy.Mmio" ends
  // in the middle of a key and so leaves policy.MmioSize in the result. DiffReports accepts such
  // an entry without complaint; RunDiff is what refuses it, with status 2.
  options.ignore = {"phases", "policy.Mmio"};  // a prefix of a name is not a path
  EXPECT_EQ(DiffReports(Report(), b, options), std::vector<std::string>{"policy.MmioSize: 1280 -> 1536"});
  // An entry may name one list element, which takes its fields with it, or a single value.
  // Together these two cover both edits, so no line is left.
  options.ignore = {"phases[InitPegPorts]", "policy.MmioSize"};
  EXPECT_TRUE(DiffReports(Report(), b, options).empty());
}

// What produced a report (its source) is not what the boot did: left out
// unless asked for, also when only one side has it. The schema is compared.
TEST(ReportDiff, SourceIsLeftOutUnlessAskedForAndSchemaIsCompared) {
  json a = Report(), b = Report();
  a["schema"] = b["schema"] = 1;
  a["source"] = {{"board", "boards/default.toml"}, {"build", "host"}, {"image", nullptr}};
  // The board is the same on both sides, so only build and image can give lines when the source is
  // asked for.
  b["source"] = {{"board", "boards/default.toml"}, {"build", "image"}, {"image", "LinkForge.efi"}};
  json bare = Report();
  // The schema has to match A's here, or the case with the source only in A would report a schema
  // line as well.
  bare["schema"] = 1;
  struct Case {
    const char* name;
    json b;
    bool source;
    std::vector<std::string> expected;
  } cases[] = {
      {"other build", b, false, {}},
      {"source only in A", bare, false, {}},
      {"other build, asked for", b, true,
       {"source.build: \"host\" -> \"image\"", "source.image: null -> \"LinkForge.efi\""}},
      {"schema", [&] { json o = b; o["schema"] = 2; return o; }(), false, {"schema: 1 -> 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiffOptions options;
    options.source = c.source;
    // In the schema case the sources differ too, so its single expected line also shows that the
    // source stays out by default.
    EXPECT_EQ(DiffReports(a, c.b, options), c.expected);
  }
}

TEST(ReportDiff, BootsOfARunAreComparedInOrder) {
  json second = Report();
  second["peg"]["link_wait"]["passes"] = 1;
  const json two = json::array({Report(), second});
  // Boots are numbered from 1: the changed report is at index 1 and shows as "boot 2". The equal
  // first boot adds no line.
  EXPECT_EQ(DiffReports(two, json::array({Report(), Report()}), {}),
            std::vector<std::string>{"boot 2: peg.link_wait.passes: 1 -> 10"});
  // A bare report counts as a run of one boot. When the numbers of boots differ, the count is the
  // only line expected.
  EXPECT_EQ(DiffReports(two, Report(), {}), std::vector<std::string>{"boots: 2 -> 1"});
}

// Keys and labels may hold any character a JSON string holds; the lines
// show them escaped as JSON shows values, so no control character (C0, DEL,
// C1: U+009B is a one-character CSI) reaches the terminal raw.
TEST(ReportDiff, KeysLabelsAndValuesReachTheTerminalEscaped) {
  // The C1 label is written as two adjacent literals because a hex escape takes every hex digit
  // that follows: in one literal, the 2 of "2J" would become part of \x9B.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  } cases[] = {
      {"a key with ESC", [](json& r) { r["policy"]["\x1b[2J"] = 1; }, "policy.\\u001b[2J: only in B: 1"},
      {"a label with a line break", [](json& r) { r["phases"][1]["name"] = "Init\r\nPeg"; },
       "phases[Init\\r\\nPeg]: only in B"},
      {"a label with the C1 CSI", [](json& r) { r["peg"]["ports"][0]["port"] = "00:01.0\xC2\x9B" "2J"; },
       "peg.ports[00:01.0\\u009b2J]: only in B"},
      {"a key with DEL and quotes", [](json& r) { r["gen3"]["a\"b\x7f"] = "x"; }, "gen3.a\\\"b\\u007f: only in B: \"x\""},
      {"a value with DEL and the C1 CSI", [](json& r) { r["status"] = "EFI_\x7f\xC2\x9B"; },
       "status: \"EFI_SUCCESS\" -> \"EFI_\\u007f\\u009b\""},
      {"a value with a tab", [](json& r) { r["policy"]["MmioSize"] = "\t"; }, "policy.MmioSize: 1280 -> \"\\t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json b = Report();
    c.change(b);
    auto lines = DiffReports(Report(), b, {});
    // The expected line is searched for, not compared with the whole result, because changing a
    // label gives two lines: the old name only in A and the new one only in B.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end()) << ::testing::PrintToString(lines);
    for (const auto& line : lines) {
      for (size_t i = 0; i < line.size(); ++i) {
        // Where plain char is signed, 0xC2 would be negative and fail the range check below, so
        // the byte is made unsigned first.
        unsigned char ch = (unsigned char)line[i];
        // U+0080 to U+009F are encoded in UTF-8 as C2 followed by 80 to 9F, so C2 9B fails here
        // while C3 A9, a printable letter, passes. The bound on i + 1 keeps the look-ahead inside
        // the line.
        EXPECT_TRUE(ch >= 0x20 && ch != 0x7F && !(ch == 0xC2 && i + 1 < line.size() && (unsigned char)line[i + 1] < 0xA0))
            << line;
      }
    }
  }
}

// Long keyed lists are matched by name in one pass each: 40,000 phases (a
// quadratic search took minutes), B's in reverse order, every tenth
// changed, one only in A and one only in B. The lines keep A's order, then B's.
TEST(ReportDiff, LongKeyedListsAreMatchedByNameInAnyOrder) {
  constexpr int kPhases = 40000;
  json a = Report(), b = Report();
  a["phases"] = json::array();
  b["phases"] = json::array();
  for (int i = 0; i < kPhases; ++i) {
    a["phases"].push_back({{"name", "phase" + std::to_string(i)}, {"start_us", i}, {"end_us", i + 1}});
  }
  // The condition compares before it decrements, so i runs from 39999 down to 1 and phase0 is left
  // out of B.
  for (int i = kPhases; i-- > 1;) {
    // Multiples of ten end 1 us later than in A: phase10 ends at 12, not 11. The start times are
    // equal and give no lines.
    b["phases"].push_back({{"name", "phase" + std::to_string(i)}, {"start_us", i}, {"end_us", i + 1 + (i % 10 == 0)}});
  }
  b["phases"].push_back({{"name", "extra"}, {"start_us", 0}, {"end_us", 0}});
  std::vector<std::string> expected = {"phases[phase0]: only in A"};
  // Starts at 10 because phase0 has no partner in B. That makes 3999 changed phases, 4001 lines in
  // all with the two one-sided ones.
  for (int i = 10; i < kPhases; i += 10) {
    expected.push_back("phases[phase" + std::to_string(i) + "].end_us: " + std::to_string(i + 1) + " -> " +
                       std::to_string(i + 2) + " (+1 us)");
  }
  expected.push_back("phases[extra]: only in B");
  EXPECT_EQ(DiffReports(a, b, {}), expected);
}

// Runs the diff on real files through RunDiff and keeps both output streams, so tests can check
// the exit status, the report and the error text together.
class ReportFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    // The process id keeps test processes that run side by side from writing to each other's
    // files. Within one process, a repeated name would overwrite the earlier file.
    std::string path = ::testing::TempDir() + "/diff-" + std::to_string(getpid()) + "-" + name;
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // RunDiff opens the path.
    std::ofstream(path) << text;
    return path;
  }
  int Run(const std::string& a, const std::string& b, DiffOptions options = {}) {
    // Both streams are emptied first, so what a test reads afterwards comes from the latest run
    // alone.
    out.str("");
    err.str("");
    return simtool::RunDiff(a, b, options, out, err);
  }
  std::ostringstream out, err;
};

TEST_F(ReportFiles, ExitStatusIsDiffs) {
  const std::string a = Write("a.json", Report().dump(2));
  json changed = Report();
  changed["policy"]["MmioSize"] = 1536;
  // Written without indentation, unlike a.json, so the single difference expected below also shows
  // that layout doesn't count.
  const std::string b = Write("b.json", changed.dump());
  EXPECT_EQ(Run(a, a), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Run(a, b), 1);
  EXPECT_EQ(out.str(), "--- " + a + "\n+++ " + b + "\npolicy.MmioSize: 1280 -> 1536\n");
  DiffOptions brief;
  brief.brief = true;
  // The brief form replaces the header and the difference lines with one sentence; the status
  // stays 1.
  EXPECT_EQ(Run(a, b, brief), 1);
  EXPECT_EQ(out.str(), "reports " + a + " and " + b + " differ\n");
  // A file's name is shown on its line, escaped.
  const std::string odd = Write("odd\nname\x1b.json", changed.dump());
  EXPECT_EQ(Run(a, odd), 1);
  // The last 14 bytes of the path are the odd name itself, with the line break and ESC as one byte
  // each. The directory and the process id before it are expected unchanged.
  EXPECT_EQ(out.str(), "--- " + a + "\n+++ " + odd.substr(0, odd.size() - 14) + "odd\\nname\\u001b.json\npolicy.MmioSize: 1280 -> 1536\n");
}

// Status 2 means trouble, as distinct from 0 for equal and 1 for different. The first file is a
// good report in every case, so the refusal can only come from the second.
TEST_F(ReportFiles, WhatIsNotAReportIsTroubleWithTheReason) {
  const std::string good = Write("good.json", Report().dump());
  const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"missing", ::testing::TempDir() + "/no-such-report.json", "No such file"},
      {"directory", ::testing::TempDir(), "Is a directory"},
      {"not JSON", Write("text.json", "status: ok\n"), "not JSON"},
      {"JSON but no report", Write("other.json", R"({"records": []})"), "not a linkforge-sim boot report"},
      // A matrix record has a status and phases too.
      {"matrix records", Write("records.json", R"([{"board": "b.toml", "sets": [], "boots": 1, "exit": 0,
          "outcome": "ran", "status": "EFI_SUCCESS", "phases": [], "virtual_us": 1}])"), "matrix records (matrix --json)"},
      {"a shard's records", Write("shard.json", R"({"matrix": {}, "records": [], "run": {}})"), "matrix records"},
      {"one record", Write("record.json", R"({"sets": [], "outcome": "ran", "status": null, "phases": []})"),
       "matrix records"},
      {"empty list", Write("empty.json", "[]"), "not a linkforge-sim boot report"},
      {"nested without end", Write("deep.json", std::string(100000, '[')), "nested deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(good, c.path), 2);
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    // Nothing may reach the normal output before the refusal, not even the header lines.
    EXPECT_EQ(out.str(), "");
  }
}

// An --ignore that names no path of either report (a typo ignores nothing)
// is trouble, with the nearest path there is; a path of either is taken.
TEST_F(ReportFiles, IgnoreNamesAPathOfEitherReport) {
  const std::string a = Write("ignore-a.json", Report().dump());
  json changed = Report();
  changed["policy"]["MmioSize"] = 1536;
  changed["extra"] = 1;
  const std::string b = Write("ignore-b.json", changed.dump());
  const struct {
    std::vector<std::string> ignore;
    // 1 means the entries were accepted and differences remain, 0 that they covered both the
    // changed MmioSize and the added extra, and 2 that an entry was refused. "phases" is accepted
    // although the phases are equal: the path has to exist, not to differ.
    int status;
    const char* err;
  } cases[] = {
      {{"phases"}, 1, ""},
      {{"phases[InitPegPorts]", "peg.ports[00:01.1].speed", "timestamps[10]", "timestamps[1]"}, 1, ""},
      {{"extra"}, 1, ""},  // in B only
      {{"policy.MmioSize", "extra"}, 0, ""},
      {{"phase"}, 2, "linkforge-sim: --ignore phase: no such path in either report (did you mean phases?)\n"},
      {{"phases", "policy.Mmio"}, 2, "--ignore policy.Mmio: no such path in either report (did you mean policy.MmioSize?)"},
      {{"peg.ports[00:09.0]"}, 2, "(did you mean peg.ports[00:01.0]?)"},
      {{"timestamps[11]"}, 2, "(did you mean timestamps[1]?)"},
  };
  for (const auto& c : cases) {
    // In the refused cases the last entry is the one that names no path, so it identifies the
    // case. One valid entry before it doesn't save the run.
    SCOPED_TRACE(c.ignore.back());
    DiffOptions options;
    options.ignore = c.ignore;
    EXPECT_EQ(Run(a, b, options), c.status) << err.str();
    if (c.status == 2) {
      EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
      const std::string message = err.str();
      // The whole complaint, suggestion included, has to fit on one line.
      EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_EQ(err.str(), "");
    }
  }
}

}  // namespace
