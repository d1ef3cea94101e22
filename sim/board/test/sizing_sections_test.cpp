// Device trees in board files: every malformed key is an error naming the
// path and the problem; valid trees build the hierarchy they describe.
#include <gtest/gtest.h>

#include <map>

#include "sim/board/device_tree.h"
#include "sim/board/test/refusals.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"
#include "sim/report/report.h"

namespace sim {
namespace {

// Takes device trees from board text to booted machine. The early tests feed malformed trees and
// BAR sizes to the parser and compare messages; the next builds a tree and looks up its nodes. The
// later ones run the resource walk and compare registers and report fields with what the board
// described. Register snapshots taken before and after a boot are the common measure for
// leftovers, and the last test plants leftovers by hand to show that the report notices them.
std::string ErrorOf(const std::vector<std::string>& sets) { return testing::BoardErrorOf(sets); }

TEST(DeviceTrees, MalformedTreesNameThePathAndTheProblem) {
  // Each case appends a TOML value to this prefix, so list positions in the messages, such as
  // devices[0].bars[0], count from the start of that value.
  const std::string d = "behind.\"00:1c.0\".devices=";
  const std::vector<testing::Refusal<>> cases = {
      {d + "[{class=0x030000, bars=[\"mem33:1M\"]}]", "behind.00:1c.0: devices[0].bars[0]: \"mem33:1M\": KIND must be"},
      {d + "[{class=0x030000, bars=[\"mem32:3M\"]}]", "a mem32 BAR is a power of two from 16 to 2G"},
      {d + "[{class=0x030000, bars=[\"mem32:4G\"]}]", "a mem32 BAR is a power of two"},
      {d + "[{class=0x030000, bars=[\"mem64:2T\"]}]", "a mem64 BAR is a power of two from 16 to 1T"},
      {d + "[{class=0x030000, bars=[\"mem64:16777216T\"]}]", "is too large"},
      {d + "[{class=0x030000, bars=[\"io:1K\"]}]", "an io BAR"},
      {d + "[{class=0x030000, bars=[\"mem32:lots\"]}]", "is not a number like 256M"},
      {d + "[{class=0x030000, bars=[\"mem32\"]}]", "expected \"KIND:SIZE\" or \"none\""},
      {d + "[{class=0x030000, bars=[7]}]", "devices[0].bars[0]: expected a \"KIND:SIZE\" string"},
      {d + "[{class=0x030000, bars=[\"mem64:1M\",\"mem64:1M\",\"mem64:1M\",\"none\"]}]", "more BAR registers than the six"},
      {d + "[{bars=[\"mem32:1M\"]}]", "devices[0].class: missing"},
      {d + "[{class=0x1000000}]", "class: expected a 24-bit class code"},
      {d + "[{class=0x030000, colour=1}]", "devices[0].colour: unknown key"},
      {d + "[{class=0x030000, functions=9}]", "functions: a count must be 1..8"},
      {d + "[{class=0x030000, functions=[1]}]", "functions[0]: expected a table"},
      {d + "[{functions=[{bars=[]}]}]", "functions[0]: class: missing"},
      {d + "[{class=0x030000, functions=[{class=3, below=[]}]}]", "functions[0]: below: unknown key"},
      {d + "[{class=0x030000, below=[]}]", "below: only a PCI-to-PCI bridge"},
      {d + "[{below=[{class=0x020000, bars=[\"mem32:1Q\"]}]}]", "devices[0].below[0].bars[0]"},
      {d + "[{below=[], bars=[\"mem32:1M\",\"mem32:1M\",\"mem32:1M\"]}]", "a bridge has two BAR registers"},
      {d + "[{class=0x030000, device=32}]", "device: expected a device number 0..31"},
      {d + "[{class=0x030000, device=3}, {class=0x030000, device=3}]", "devices[1]: device 3 is already on this bus"},
      {d + "[7]", "devices[0]: expected a device table"},
      {d + "7", "devices: expected a list"},
      {"behind.\"00:1c.0\".stuff=[]", "behind.00:1c.0: stuff: unknown key"},
      {"behind.\"00:1c.0\"={}", "devices: missing"},
      {"behind.\"00:1d.0\".devices=[]", "expected \"00:1e.0\" (the hub's bridge) or \"00:1c.0\""},
      {"igd.present=1", "igd.present: expected true or false"},
      {"igd.bars=[\"mem64p:8\"]", "igd.bars: [0]: \"mem64p:8\": a mem64p BAR"},
      {"igd.colour=1", "igd.colour: unknown key"},
      {"peg.\"00:01.0\".device=1", "peg.00:01.0: device: unknown key"},
      {"peg.\"00:01.0\".bars=[\"mem32:0x1001\"]", "peg.00:01.0: bars[0]: \"mem32:0x1001\""},
      {"peg.\"00:01.1\".class=0x030000", "class: describes a card, but endpoint_id gives none"},
      {"pci.functions=[\"01:00.0\"]", "only bus 0 is listed here"},
  };
  // The lambda adapts ErrorOf, which takes a list of settings, to cases that hold one setting
  // each.
  testing::ExpectRefused(cases, [](const std::string& set) { return ErrorOf({set}); }, "default.toml: ");
  // Absurdly deep nesting is an error, not a crash.
  std::string deep = "{class=0x020000}";
  // Each pass wraps the tree in one more bridge, giving 40 nested bridges around a single device,
  // which is past the limit of 32.
  for (int i = 0; i < 40; ++i) deep = "{below=[" + deep + "]}";
  EXPECT_NE(ErrorOf({d + "[" + deep + "]"}).find("bridges nest at most 32 deep"), std::string::npos);
}

// Every spelling the board README names (decimal, hex, K/M/G/T) holds at each
// kind's limits: the largest size is accepted as that size, the next power of
// two (and, where it can be spelled, the largest plus one) is refused.
TEST(DeviceTrees, SizesInEverySpellingAtTheLimits) {
  struct Limit {
    // Every kind in the list is tried with both spellings, so kinds may share a row only when both
    // have the same limits.
    std::vector<const char*> kinds;
    uint64_t size;         // what `accepted` spells
    const char* accepted;
    const char* refused;
  };
  // These are the upper limits in bytes: 2G is 2^31 for mem32 and 1T is 2^40 for mem64. As a
  // worked spelling, 2097152K is 2^21 * 2^10 = 2^31.
  const uint64_t g2 = 1ull << 31, t1 = 1ull << 40;
  const std::vector<Limit> limits = {
      {{"mem32", "mem32p"}, g2, "2147483648", "2147483649"},
      {{"mem32", "mem32p"}, g2, "2147483648", "4294967296"},
      {{"mem32", "mem32p"}, g2, "0x80000000", "0x80000001"},
      {{"mem32", "mem32p"}, g2, "0X80000000", "0x100000000"},
      {{"mem32", "mem32p"}, g2, "2097152K", "4194304K"},
      {{"mem32", "mem32p"}, g2, "2048M", "2049M"},
      {{"mem32", "mem32p"}, g2, "2G", "4G"},
      {{"mem32", "mem32p"}, g2, "2g", "1T"},
      {{"mem32", "mem32p"}, 1ull << 27, "0x8000000", "0x8000001"},
      {{"mem32", "mem32p"}, 1ull << 27, "134217728", "134217729"},
      {{"mem32", "mem32p", "mem64", "mem64p"}, 16, "16", "8"},
      {{"mem32", "mem32p", "mem64", "mem64p"}, 16, "0x10", "0x8"},
      {{"mem64", "mem64p"}, t1, "1099511627776", "1099511627777"},
      {{"mem64", "mem64p"}, t1, "1099511627776", "2199023255552"},
      {{"mem64", "mem64p"}, t1, "0x10000000000", "0x10000000001"},
      {{"mem64", "mem64p"}, t1, "0x10000000000", "0x20000000000"},
      {{"mem64", "mem64p"}, t1, "1073741824K", "2147483648K"},
      {{"mem64", "mem64p"}, t1, "1048576M", "2097152M"},
      {{"mem64", "mem64p"}, t1, "1024G", "1025G"},
      {{"mem64", "mem64p"}, t1, "1T", "2T"},
      {{"mem64", "mem64p"}, 4096, "4096", "4097"},
      {{"mem64", "mem64p"}, 16384, "16K", "16385"},
      {{"mem64", "mem64p"}, 256ull << 20, "256M", "257M"},
      {{"io"}, 256, "256", "257"},
      {{"io"}, 256, "256", "512"},
      {{"io"}, 256, "0x100", "0x101"},
      {{"io"}, 256, "0x100", "1K"},
      {{"io"}, 4, "4", "2"},
      {{"io"}, 4, "0x4", "0x2"},
  };
  for (const auto& l : limits) {
    for (const char* kind : l.kinds) {
      const std::string good = std::string(kind) + ":" + l.accepted, bad = std::string(kind) + ":" + l.refused;
      BarSpec bar;
      auto error = ParseBar(good, &bar);
      // The error is dereferenced only when the expectation fails, which is exactly when it holds
      // a message.
      EXPECT_FALSE(error) << good << ": " << *error;
      if (!error) {
        // The size is compared only after a successful parse; after a failure it would say nothing
        // about the spelling.
        EXPECT_EQ(bar.size, l.size) << good;
      }
      error = ParseBar(bad, &bar);
      ASSERT_TRUE(error) << bad << " was accepted";
      // Only the wording shared by all kinds is matched. A refusal for another reason, such as an
      // unreadable number, would lack it and fail.
      EXPECT_NE(error->find(std::string("BAR is a power of two from ")), std::string::npos) << bad << ": " << *error;
    }
  }
  // The same through a board file: the path to a BAR of 2G spelled in hex.
  EXPECT_EQ(ErrorOf({"behind.\"00:1c.0\".devices=[{class=0x030000, bars=[\"mem32p:0x80000000\"]}]"}), "");
  // Only a scaling that leaves 64 bits is too large; below it the kind's limit speaks.
  BarSpec bar;
  // 16777216T is 2^24 * 2^40 = 2^64, and 17179869184G is 2^34 * 2^30 = 2^64, so both leave 64
  // bits. 16777215T is 2^64 - 2^40, which still fits and therefore gets the mem64 message.
  for (const auto& [size, message] : std::vector<std::pair<const char*, const char*>>{
           {"mem64:16777216T", "is too large"},
           {"mem64:17179869184G", "is too large"},
           {"mem64:16777215T", "a mem64 BAR is a power of two"},
           {"mem64:0xFFFFFFFFFFFFFFFF", "a mem64 BAR is a power of two"},
           {"mem64:999999999999999999", "a mem64 BAR is a power of two"}}) {
    auto error = ParseBar(size, &bar);
    ASSERT_TRUE(error) << size << " was accepted";
    EXPECT_NE(error->find(message), std::string::npos) << size << ": " << *error;
  }
}

TEST(DeviceTrees, BuildTheHierarchyTheyDescribe) {
  // The first device's function 0 gives no class of its own and takes 0x040300 from the device,
  // while function 1 overrides it. The second device is a bridge because it has `below`, and it
  // names no device number.
  testing::PlatformFixture fx(
      {"behind.\"00:1c.2\".devices=[{class=0x040300, device=4, functions=[{bars=[\"mem64:16K\"]}, "
       "{class=0x0c0330, bars=[\"mem32:64K\"]}]}, {below=[{class=0x020000, functions=2}]}]",
       "igd.present=false"});
  auto& pci = fx.machine().pci();
  PciNode* port = pci.Root(0x1c, 2);
  // Later lines dereference these nodes, so the pointers are asserted rather than merely expected.
  ASSERT_TRUE(port && port->IsBridge());
  ASSERT_TRUE(port->Find(4, 0) && port->Find(4, 1));
  // Bit 7 of the header type marks a device with several functions. The low bits are zero for an
  // ordinary, non-bridge header.
  EXPECT_EQ(port->Find(4, 0)->regs.Peek(0x0E, 1), 0x80u);  // multi-function
  // Register 0x08 holds the revision in its low byte and the 24-bit class code above it, hence the
  // shift by 8.
  EXPECT_EQ(port->Find(4, 1)->regs.Peek(0x08) >> 8, 0x0c0330u);
  EXPECT_EQ(port->Find(4, 0)->regs.Peek(0x08) >> 8, 0x040300u);
  // The unnumbered bridge is found at device 1, although the first entry sits at 4. Below it,
  // functions=2 without a device number lands on device 0, as functions 0 and 1.
  ASSERT_TRUE(port->Find(1, 0) && port->Find(1, 0)->IsBridge());
  EXPECT_TRUE(port->Find(1, 0)->Find(0, 1));
  EXPECT_EQ(pci.Root(2, 0), nullptr);
  EXPECT_EQ(fx.function(0, 0, 0).Peek(0x54) & 0x10, 0u) << "no IGD: its enable bit is clear at reset";
}

// The bus-number and BAR registers of every function, as the machine holds them.
struct SizingRegisters {
  // The key is the node's path, which tells apart bridges that sit at equal device numbers on
  // different buses.
  std::map<std::string, uint32_t> bus_numbers;                  // bridges: register 0x18
  // The key pairs the path with the register offset, so a mismatch can name the exact register.
  std::map<std::pair<std::string, uint32_t>, uint32_t> bars;    // every BAR register
};

// Visits every node once and copies register values out, so the result stays valid after the
// machine is gone.
SizingRegisters ReadSizingRegisters(Machine& m) {
  SizingRegisters r;
  m.pci().ForEach([&](PciNode& n) {
    // Bus numbers are taken before the host bridge is skipped, so the skip concerns BARs alone.
    if (n.IsBridge()) r.bus_numbers[n.path] = n.regs.Peek(0x18);
    if (n.path == "00:00.0") return;  // the host bridge keeps other registers there
    // A bridge has two BARs, at 0x10 and 0x14, and its bus numbers follow at 0x18; any other
    // function has six, at 0x10 to 0x24. Running a bridge to 0x28 would record bus numbers and
    // windows as BARs.
    for (uint32_t at = 0x10; at < (n.IsBridge() ? 0x18u : 0x28u); at += 4) r.bars[{n.path, at}] = n.regs.Peek(at);
  });
  return r;
}

// Every shipped board (the fault boards too) boots through the resource walk
// and leaves what it found: no bridge keeps a secondary or subordinate bus
// number, every BAR reads what the board built, and the report checked every
// bridge and BAR the machine has and says so.
TEST(DeviceTrees, EveryShippedBoardLeavesNoBusNumbersAndNoChangedBar) {
  const std::vector<std::string> boards = ShippedBoardPaths(ShippedSet::kBoardsAndFaults);
  // An empty list would let the loop below pass without testing anything.
  ASSERT_GE(boards.size(), 2u);
  size_t bridges_behind_ports = 0;
  for (const auto& path : boards) {
    SCOPED_TRACE(path);
    Board board = Board::Load(path);
    // A second platform is built and never booted, so it supplies the values from before the walk.
    // It is a temporary, gone after this statement, and only the copied values remain.
    SizingRegisters reset = ReadSizingRegisters(BuildPlatform(board, nullptr)->machine);
    Boot boot = RunBoot(board, nullptr);
    SizingRegisters after = ReadSizingRegisters(boot.machine());

    ASSERT_EQ(after.bus_numbers.size(), reset.bus_numbers.size());
    for (const auto& [bridge, v] : after.bus_numbers) {
      // Register 0x18 holds the primary, secondary and subordinate bus numbers in its bytes from
      // the lowest up. The mask keeps the middle two, so the primary number and the latency timer
      // do not matter.
      EXPECT_EQ(v & 0x00FFFF00, 0u) << bridge << " still holds bus numbers 0x" << std::hex << v;
      // A slash in the path marks a node below another one. The comparison adds 0 or 1 to a total
      // kept across all boards.
      bridges_behind_ports += bridge.find('/') != std::string::npos;
    }
    // The counts are compared before the loop because operator[] below inserts a zero entry for a
    // path or offset it does not know.
    ASSERT_EQ(after.bars.size(), reset.bars.size());
    for (const auto& [at, v] : after.bars) {
      EXPECT_EQ(v, reset.bars[at]) << at.first << "+0x" << std::hex << at.second << " changed";
    }

    nlohmann::json s = JsonReport(boot)["sizing"];
    // The fields below can be read only from an object, so a boot without sizing data stops here
    // with a clear message.
    ASSERT_TRUE(s.is_object()) << "the resource walk did not run";
    EXPECT_TRUE(s["bus_numbers_cleared"]) << s["bus_number_holders"].dump();
    EXPECT_TRUE(s["bars_unchanged"]) << s["bars_changed"].dump();
    // The report's count is matched against this test's own tally, so a report that skipped a
    // bridge could not pass by claiming that all is well.
    EXPECT_EQ(s["bridges_checked"], after.bus_numbers.size());
    EXPECT_EQ(s["bars_checked"], after.bars.size());
    EXPECT_GT(after.bus_numbers.size(), 0u);
    const std::string text = TextReport(boot, path);
    const std::string bridges = std::to_string(after.bus_numbers.size()), bars = std::to_string(after.bars.size());
    EXPECT_NE(text.find("temporary bus numbers: all gone (" + bridges + " bridges checked)"), std::string::npos);
    EXPECT_NE(text.find("BARs: all as found (" + bars + " registers checked)"), std::string::npos);
  }
  // This is checked over all boards together, since a single board may have no bridge below a
  // port.
  EXPECT_GT(bridges_behind_ports, 0u) << "some board has a bridge below a port for the walk to number";
}

// What the resource walk decides on the boards that vary it.
TEST(DeviceTrees, ShippedBoardsSizeMmioAndChooseTheDisplay) {
  struct Case {
    const char* board;
    // In the table, display 1 goes with a route through 00:01.0, display 2 with no route and the
    // IGD off, and display 0 with no route and the IGD on.
    unsigned mmio, display;
    const char* route;  // null: none
    bool igd;
  } cases[] = {
      {"default.toml", 1280, 1, "00:01.0", false},   {"switch-vga.toml", 1280, 1, "00:01.0", false},
      {"pch-display.toml", 1280, 2, nullptr, false}, {"no-add-in.toml", 1280, 0, nullptr, true},
      {"mmio-1024.toml", 1024, 1, "00:01.0", false}, {"mmio-1280.toml", 1280, 1, "00:01.0", false},
      {"mmio-1536.toml", 1536, 1, "00:01.0", false}, {"mmio-1792.toml", 1792, 1, "00:01.0", false},
      {"mmio-2048.toml", 2048, 1, "00:01.0", false},
  };
  for (const auto& c : cases) {
    Boot boot = RunBoot(Board::Load(std::string(LF_SOURCE_DIR) + "/boards/" + c.board), nullptr);
    // The sizing results are compared only for a boot whose entry returned. A failure here also
    // skips the boards after it.
    ASSERT_TRUE(boot.entry_returned) << c.board;
    nlohmann::json s = JsonReport(boot)["sizing"];
    EXPECT_EQ(s["MmioSize"], c.mmio) << c.board;
    EXPECT_EQ(s["DisplayFound"], c.display) << c.board;
    // The null route is turned into a JSON null explicitly, because building a JSON string from a
    // null character pointer is not valid.
    EXPECT_EQ(s["vga_route"], c.route ? nlohmann::json(c.route) : nlohmann::json(nullptr)) << c.board;
    EXPECT_EQ(s["igd"]["enabled"], c.igd) << c.board;
  }
}

// The checks themselves: a bridge left numbered and a BAR left changed are reported.
TEST(DeviceTrees, TheReportCatchesLeftoverBusNumbersAndChangedBars) {
  Boot boot = RunBoot(testing::DefaultBoard({"behind.\"00:1c.0\".devices=[{below=[]}]"}), nullptr);
  // Planted after the boot, so the walk cannot clear it: 0x00020100 means primary bus 0, secondary
  // 1 and subordinate 2.
  boot.machine().Function(0, 0x1c, 0)->Poke(0x18, 0x00020100);
  // This replaces the first BAR of 00:02.0 with a value the board did not build.
  boot.machine().Function(0, 2, 0)->Poke(0x10, 0xE0000004);
  // The report is made after both pokes and has to show the registers as they now stand.
  nlohmann::json s = JsonReport(boot)["sizing"];
  EXPECT_FALSE(s["bus_numbers_cleared"]);
  EXPECT_EQ(s["bus_number_holders"][0]["path"], "00:1c.0");
  EXPECT_FALSE(s["bars_unchanged"]);
  EXPECT_NE(TextReport(boot, "x").find("FAULT: BAR changed 00:02.0+0x10"), std::string::npos);
}

}  // namespace
}  // namespace sim
