// Board files and --set: every malformed input is an error naming file, key
// and problem; nothing crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sim/board/test/refusals.h"
#include "sim/boot/boot.h"
#include "sim/boot/testing.h"

namespace sim {
namespace {

// Parses the text as "bad.toml" and then builds a platform from it, and returns the message of the
// BoardError either step throws, or "" when both succeed. The cases below spell that file name out
// in the messages they expect.
std::string ErrorOf(const std::string& text) {
  return testing::BoardErrorOf([&] {
    Board b = Board::Parse(text, "bad.toml");
    // The build stays inside the lambda so that a problem only BuildPlatform finds is reported in
    // the same way as one found by Parse.
    BuildPlatform(b, nullptr);
  });
}

// The message `b.Set(set)` is refused with, or "" when it is accepted.
std::string SetErrorOf(Board& b, const std::string& set) {
  // The board is taken by reference: an accepted set stays in it, and after a refused one the
  // caller can check that nothing changed.
  return testing::BoardErrorOf([&] { b.Set(set); });
}

// The same on a fresh default board.
std::string DefaultSetErrorOf(const std::string& set) {
  // Each call starts from its own board, so an accepted row in a table of cases cannot change the
  // outcome of the row after it.
  Board b = testing::DefaultBoard();
  return SetErrorOf(b, set);
}

TEST(BoardFile, MalformedFilesNameFileKeyAndProblem) {
  const std::vector<testing::Refusal<>> cases = {
      {"[cpu]\nstepping = 16\n", "bad.toml: cpu.stepping: 16 is out of range 0..15"},
      {"[cpu]\nstepping = \"four\"\n", "bad.toml: cpu.stepping: expected an integer"},
      {"[cpu]\nsteping = 4\n", "bad.toml: cpu.steping: unknown key"},
      {"[gpu]\nx = 1\n", "bad.toml: gpu: unknown section"},
      {"cpu = 3\n", "bad.toml: cpu: expected a table"},
      {"[policy]\nRevision = 256\n", "bad.toml: policy.Revision: 256 is out of range 0..255"},
      {"[policy]\nRevision = -1\n", "policy.Revision: -1 is out of range"},
      {"[policy]\nPegMaxLinkSpeed = [1, 2]\n", "policy.PegMaxLinkSpeed: expected 4 elements, found 2"},
      {"[policy]\nPegMaxLinkSpeed = [1, 2, 3, 999]\n", "policy.PegMaxLinkSpeed: element 3: 999 is out of range"},
      {"[policy]\nPegMaxLinkSpeed = 3\n", "policy.PegMaxLinkSpeed: expected an array of 4 integers"},
      {"[policy]\nMchWindowBase = 0x100000000\n", "policy.MchWindowBase: 4294967296 is out of range"},
      {"[policy]\nRevision = 1.5\n", "expected an integer 0..255, found a float"},
      {"[boot]\nagent_policy = 1\n", "bad.toml: boot.agent_policy: expected true or false"},
      {"[registers]\n\"00:00.0+0xe5\" = 1\n", "registers.00:00.0+0xe5: offset 0xe5 must be a dword offset"},
      {"[registers]\n\"00:20.0+0x0\" = 1\n", "is not a function BB:DD.F"},
      {"[registers]\n\"mch+0x8000\" = 1\n", "registers.mch+0x8000: offset 0x8000 must be a dword offset below"},
      {"[registers]\n\"nowhere\" = 1\n", "location must be"},
      {"[registers]\n\"dmi+0x84\" = 0x1FFFFFFFF\n", "registers.dmi+0x84: expected a 32-bit value"},
      {"[registers]\n\"00:05.0+0x0\" = 1\n", "registers.00:05.0+0x0: the function is not present"},
      {"[pci]\nfunctions = [\"zz\"]\n", "pci.functions: element zz is not a function"},
      {"[pci]\nfunctions = 7\n", "pci.functions: expected an array"},
      {"[cpu\nstepping = 4\n", "bad.toml: line 1:"},
      {"[cpu]\nstepping = 4\nstepping = 5\n", "bad.toml: line 3:"},
      {"[timing]\nio_ns = -5\n", "timing.io_ns: -5 is out of range"},
  };
  // Several rows give only a part of the message; the prefix passed here is the name under which
  // ErrorOf parses, so the two have to change together.
  testing::ExpectRefused(cases, ErrorOf, "bad.toml: ");
}

TEST(BoardFile, SetOverridesAndIsValidatedLikeTheFile) {
  Board b = testing::DefaultBoard();
  b.Set("policy.Revision=19");
  // The inner quotes make the location one key part. Without them the dot in 00:00.0 would split
  // it into two.
  b.Set("registers.\"00:00.0+0xe4\"=0x400");
  EXPECT_EQ(b.Int("policy", "Revision", 0), 19);
  // A rejected override changes nothing.
  EXPECT_THROW(b.Set("'registers.\"00:00.0+0xe4\"'=0"), BoardError);
  // 1000 is outside 0..255. The 19 read back afterwards, not the default 28, shows that a refused
  // Set keeps the changes accepted before it.
  EXPECT_THROW(b.Set("policy.Revision=1000"), BoardError);
  EXPECT_EQ(b.Int("policy", "Revision", 0), 19);
  EXPECT_EQ(b.doc()["registers"]["00:00.0+0xe4"].value<int64_t>(), 0x400);
  // The refused key began with a single quote, so its first dotted part would be 'registers with
  // the quote in it. No section of that name may be left behind in the document.
  EXPECT_FALSE(b.doc().contains("'registers"));
}

// Each row breaks another step of a set: finding the equals sign, splitting the key, walking to
// its table, parsing the value, and checking it against the key's type and range. In the row with
// the unterminated quote, the equals sign itself lies inside the open quote. In cpu.stepping.x,
// stepping holds an integer and so cannot have a key below it.
TEST(BoardFile, SetErrors) {
  const std::vector<testing::Refusal<>> cases = {
      {"policy.Revision", "expected KEY=VALUE"},
      {"policy.Revision=300", "policy.Revision: 300 is out of range 0..255 (from --set policy.Revision)"},
      {"policy.Nope=1", "policy.Nope: unknown key"},
      {"policy.Revision=[1", "value is not TOML"},
      {"policy..Revision=1", "empty part in key path"},
      {"registers.\"00:00.0+0xe4=1", "unterminated quote"},
      {"cpu.stepping.x=1", "stepping is not a table"},
      {"policy.PegMaxLinkSpeed=[3,0,0]", "expected 4 elements, found 3"},
  };
  testing::ExpectRefused(cases, DefaultSetErrorOf);
}

TEST(BoardFile, ShippedBoardsLoad) {
  for (const char* name : {"default.toml"}) {
    EXPECT_NO_THROW(Board::Load(std::string(LF_SOURCE_DIR) + "/boards/" + name)) << name;
  }
  // A path that cannot be opened has to throw the same BoardError as bad contents, so callers need
  // only one handler.
  EXPECT_THROW(Board::Load("/nonexistent/board.toml"), BoardError);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Locations have one spelling each: offsets 0x... or decimal (never octal,
// no sign, no spaces), functions exactly BB:DD.F.
TEST(BoardLocations, OneStrictSyntax) {
  // Space and offset are compared only where ok is true; the refused rows fill them with
  // placeholders. The accepted decimal rows check the conversion: 228 is 0xE4 and 1072 is 0x430.
  struct Case {
    const char* key;
    bool ok;
    Location::Space space;
    uint32_t offset;
  } cases[] = {
      {"00:00.0+0xe4", true, Location::Space::Config, 0xE4},
      {"00:00.0+0xE4", true, Location::Space::Config, 0xE4},
      {"00:00.0+228", true, Location::Space::Config, 0xE4},
      {"00:1F.0+0x40", true, Location::Space::Config, 0x40},
      {"mch+0x5d14", true, Location::Space::Mch, 0x5D14},
      {"io+1072", true, Location::Space::Io, 0x430},
      {"00:00.0+0", true, Location::Space::Config, 0},
      {"00:00.0+0344", false, {}, 0},  // octal would be 0xe4
      {"00:00.0++0xe4", false, {}, 0},
      {"00:00.0+-4", false, {}, 0},
      {"00:00.0+ 0xe4", false, {}, 0},
      {"00:00.0+0X e4", false, {}, 0},
      {"00:00.0+0x", false, {}, 0},
      {"00:00.0+0x1_0", false, {}, 0},
      {"00:00.0+0x100000000", false, {}, 0},
      {" 00:00.0+0xe4", false, {}, 0},
      {"0:0.0+0xe4", false, {}, 0},
      {"00:+1.0+0xe4", false, {}, 0},
      {"00:0x.0+0xe4", false, {}, 0},
      {"00:00.8+0xe4", false, {}, 0},
      {"80:00.0+0xe4", false, {}, 0},
      {"mch +0x10", false, {}, 0},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto loc = ParseLocation(c.key, &problem);
    EXPECT_EQ(loc.has_value(), c.ok) << c.key << ": " << problem;
    // Both conditions are needed: a refused key leaves no location to read, and a key accepted by
    // mistake has already failed the check above, so its placeholder values are not compared.
    if (loc && c.ok) {
      EXPECT_EQ(loc->space, c.space) << c.key;
      EXPECT_EQ(loc->offset, c.offset) << c.key;
    }
  }
  // The octal spelling is refused by the board, not written to 0xe4.
  EXPECT_NE(ErrorOf("[registers]\n\"00:00.0+0344\" = 5\n").find("is not a number"), std::string::npos);
}

// The list takes bare functions, so a location such as mch or 00:01.0+0 is refused here although
// the first part of it may be valid under [registers]. The text of the refusal has to name the
// element, not just the key.
TEST(BoardLocations, FunctionsListedOnlyAsBdf) {
  for (const char* f : {"mch", "io", "00:01.0+0", "0:1.0", "00:01.0 ", "00:0x.0", "00:+1.0", "00:01.9"}) {
    std::string text = std::string("[pci]\nfunctions = [\"") + f + "\"]\n";
    EXPECT_NE(ErrorOf(text).find("pci.functions: element"), std::string::npos) << f << ": " << ErrorOf(text);
  }
  // Hex digits may be in either case, and both entries here pass the parse and the build.
  EXPECT_EQ(ErrorOf("[pci]\nfunctions = [\"00:1F.0\", \"00:1f.7\"]\n"), "");
  // Well formed, but buses below bus 0 exist only behind bridges.
  EXPECT_NE(ErrorOf("[pci]\nfunctions = [\"7f:1f.7\"]\n").find("only bus 0"), std::string::npos);
}

// One register spelled two ways in a file is an error; --set wins over the
// file whatever spelling either uses.
TEST(BoardLocations, TwoSpellingsOfOneRegister) {
  // To TOML these are two different keys, so its own check for duplicates does not see them. They
  // clash only once both are read as locations: 228 is 0xE4, and 0x010 is 0x10.
  EXPECT_NE(ErrorOf("[registers]\n\"00:00.0+0xe4\" = 1\n\"00:00.0+228\" = 2\n")
                .find("registers.00:00.0+228: the same register as registers.00:00.0+0xe4"),
            std::string::npos);
  EXPECT_NE(ErrorOf("[registers]\n\"mch+0x10\" = 1\n\"mch+0x010\" = 2\n").find("the same register"), std::string::npos);

  // The set has to take the place of the entry spelled 0xe4. If both stayed, the board would hold
  // one register under two spellings, which is an error, and the value to build with would be
  // unclear.
  Board b = testing::DefaultBoard({"registers.\"00:00.0+228\"=0x5"});
  EXPECT_FALSE(b.doc()["registers"].as_table()->contains("00:00.0+0xe4"));
  auto p = BuildPlatform(b, nullptr);
  // Reading offset 0xE4 of the built function shows that the value given under the decimal
  // spelling reached the register.
  EXPECT_EQ(p->machine.Function(0, 0, 0)->Peek(0xE4), 0x5u);
}

// The key has 31001 parts against a limit of 16, and the values open thousands of brackets. A
// parser that recurses once per level could run out of stack on such input, so the refusal has to
// come before the TOML parser sees it.
TEST(BoardFile, NestingBeyondAnyBoardIsRefusedBeforeParsing) {
  std::string deep_key;
  for (int i = 0; i < 31000; ++i) deep_key += "a.";
  std::string deep_array = "x = " + std::string(20000, '[') + std::string(20000, ']') + "\n";
  // The braces are never closed, so the expected message also shows that the depth is refused
  // first, not the missing end.
  std::string deep_table = "x = " + std::string(5000, '{') + "\n";
  EXPECT_NE(ErrorOf(deep_key + "b = 1\n").find("bad.toml: line 1: a key of more than 16 dotted parts"),
            std::string::npos);
  EXPECT_NE(ErrorOf("[" + deep_key + "b]\n").find("a key of more than"), std::string::npos);
  EXPECT_NE(ErrorOf(deep_array).find("nested deeper than"), std::string::npos);
  EXPECT_NE(ErrorOf(deep_table).find("nested deeper than"), std::string::npos);
  // Dots inside strings and comments are no key parts.
  EXPECT_EQ(ErrorOf("# " + deep_key + "\n[variables]\nSaPegData = \"" + deep_key + "\"\n").find("dotted"),
            std::string::npos);

  Board b = testing::DefaultBoard();
  // Set takes its text from outside the file, so its key and its value each need the same limits;
  // one line tries the key, the next the value.
  EXPECT_THROW(b.Set(deep_key + "b=1"), BoardError);
  EXPECT_THROW(b.Set("policy.Revision=" + std::string(20000, '[')), BoardError);
}

// A line feed in the value could otherwise start a new section, here one that sets cpu.stepping to
// 0. A lone carriage return counts as a line break too, and a second assignment on the same line
// is refused as part of a bad value.
TEST(BoardFile, SetValueIsOneTomlValueOnOneLine) {
  const std::vector<testing::Refusal<>> cases = {
      {"policy.Revision=19\n[cpu]\nstepping=0", "--set policy.Revision: KEY=VALUE must be on one line"},
      {"policy.Revision=19\rx=1", "must be on one line"},
      {"policy.Revision=19 cpu=1", "value is not TOML"},
  };
  testing::ExpectRefused(cases, [](const std::string& set) {
    Board b = testing::DefaultBoard();
    std::string what = SetErrorOf(b, set);
    // The default board has stepping 9. The fallback of -1 makes the check fail as well if the key
    // were lost.
    EXPECT_EQ(b.Int("cpu", "stepping", -1), 9) << "the second line was not applied";
    return what;
  });
}

// A problem found while building the platform, or one only the whole board
// shows, says which --set brought it.
TEST(BoardFile, BuildErrorsFromSetSaySo) {
  // Offset 1284 is 0x504, so the third row gives the same register as the second in another
  // spelling. There the note names peg.lane_config, the later of the two sets, while the message
  // quotes the register as it was spelled.
  const std::vector<testing::Refusal<std::vector<std::string>>> cases = {
      {{"registers.\"00:05.0+0x0\"=1"},
       "the function is not present (list it in pci.functions; B0:D2:F0 is [igd]'s) (from --set "
       "registers.00:05.0+0x0)"},
      {{"registers.\"00:01.0+0x504\"=0x10000"},
       "PegLaneConfig is also set by registers.\"00:01.0+0x504\"; give it once (from --set registers.00:01.0+0x504)"},
      {{"registers.\"00:01.0+1284\"=0x10000", "peg.lane_config=2"},
       "also set by registers.\"00:01.0+1284\"; give it once (from --set peg.lane_config)"},
      {{"variables.SaPegData=\"0g\""}, "variables.SaPegData: \"0g\" is not a string of hex bytes (from --set "
                                       "variables.SaPegData)"},
  };
  testing::ExpectRefused(cases, [](const std::vector<std::string>& sets) { return testing::BoardErrorOf(sets); });
}

// 0xFED1D000 is 0x1000 past a multiple of 0x4000, so it fails the alignment. 0xFED14000 is aligned
// but lies inside 0xfed10000..0xfed17fff. The last row moves the other window instead of the
// hub's, and the overlap still has to be found.
TEST(BoardFile, HubWindowIsAlignedAndApartFromTheOtherWindows) {
  struct Case {
    const char* set;
    const char* expect;  // empty: accepted
  } cases[] = {
      {"hub.window_base=0xFED1C000", ""},
      {"hub.window_base=0xFED20000", ""},
      {"hub.window_base=0xFED1D000", "hub.window_base: 0xfed1d000 is not 16 KiB aligned"},
      {"hub.window_base=0xFED14000", "overlaps the window at policy.MchWindowBase (0xfed10000..0xfed17fff)"},
      {"hub.window_base=0xFED18000", "overlaps the window at policy.DmiWindowBase"},
      {"policy.AuxWindowBase=0xFED1F000", "overlaps the window at policy.AuxWindowBase"},
  };
  for (const auto& c : cases) {
    std::string what = DefaultSetErrorOf(c.set);
    // Accepted rows need an exact comparison: searching for an empty text succeeds in any message,
    // so a refusal would pass unnoticed.
    if (*c.expect == '\0') {
      EXPECT_EQ(what, "") << c.set;
    } else {
      EXPECT_NE(what.find(c.expect), std::string::npos)
          << c.set << " refused with: " << (what.empty() ? "(accepted)" : what);
    }
  }
}

// The model's functions carry a vendor ID no maker holds.
TEST(BoardFile, ModelFunctionsUseTheModelVendorId) {
  auto p = BuildPlatform(testing::DefaultBoard(), nullptr);
  EXPECT_EQ(p->machine.Function(0, 0, 0)->Peek(0, 2), Machine::kModelVendorId);
  EXPECT_EQ(p->machine.Function(0, 1, 0)->Peek(0, 2), Machine::kModelVendorId);
}

// Every function that any shipped board builds, down to the cards and the
// device trees behind bridges, is the model's: its vendor ID, a device ID
// from the model's blocks, and a processor of family 0, model 0.
TEST(BoardFile, EveryFunctionOfEveryShippedBoardIsTheModels) {
  const std::vector<std::string> boards = ShippedBoardPaths(ShippedSet::kBoardsAndFaults);
  // Guards the loop: with an empty list of boards its checks would pass without having looked at
  // anything.
  ASSERT_GE(boards.size(), 2u);
  size_t below_bus0 = 0;
  for (const auto& path : boards) {
    auto p = BuildPlatform(Board::Load(path), nullptr);
    size_t functions = 0;
    p->machine.pci().ForEach([&](PciNode& n) {
      ++functions;
      below_bus0 += n.parent != nullptr;
      // The first dword of PCI configuration space holds the vendor ID in bits 15:0 and the device
      // ID in bits 31:16, which is why the two are taken apart by a mask and a shift.
      uint32_t id = n.regs.Peek(0, 4);
      uint16_t device = (uint16_t)(id >> 16);
      EXPECT_EQ(id & 0xFFFF, Machine::kModelVendorId) << path << " " << n.path;
      EXPECT_TRUE((device >= 0x7D00 && device <= 0x7EFF) || device >= kDeviceTreeDeviceId)
          << path << " " << n.path << ": device ID 0x" << std::hex << device;
    });
    EXPECT_GE(functions, 2u) << path;
    // The mask drops the low byte, so any device ID from 0x7E00 to 0x7EFF passes for the host
    // bridge.
    EXPECT_EQ(p->machine.Function(0, 0, 0)->Peek(2, 2) & 0xFF00, 0x7E00u) << path << ": host bridge block";
    // Bits 3:0 are the stepping and may differ between boards; all the bits above them must be 0.
    EXPECT_EQ(p->machine.cpu.leaf1[0] & ~0xFu, 0u) << path << ": family 0, model 0";
  }
  // The count runs over all the boards together, since a single board may have nothing behind a
  // bridge.
  EXPECT_GT(below_bus0, 0u) << "the walk reaches cards and trees behind bridges";
}

// The processor's defaults are the model's: a board that names no stepping
// boots the model's (9, as the shipped boards do), whatever else it says of
// CPUID leaf 1; an MSR the board leaves out reads 0.
TEST(BoardFile, ProcessorKeysLeftOutKeepTheModels) {
  const Machine model;
  EXPECT_EQ(model.cpu.leaf1[0], kDefaultCpuid1Eax);
  EXPECT_EQ(kDefaultCpuid1Eax & 0xF, 9u);
  struct Case {
    std::string cpu;  // the board's [cpu] keys
    uint32_t eax;     // CPUID leaf 1 EAX it boots with
  } cases[] = {
      {"", kDefaultCpuid1Eax},
      {"stepping = 2\n", (kDefaultCpuid1Eax & ~0xFu) | 2},
      {"cpuid_1_eax = 0x120\n", 0x129},
      {"cpuid_1_eax = 0x123\n", 0x129},  // the stepping has bits 3:0
      {"cpuid_1_eax = 0x123\nstepping = 0\n", 0x120},
  };
  // The stepping always replaces bits 3:0 of the given EAX. For 0x123 with no stepping, the 3 is
  // dropped and the default 9 put in, giving 0x129. With stepping = 0 the result is 0x120, so a 0
  // that is written out counts as given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    auto p = BuildPlatform(Board::Parse("[cpu]\n" + c.cpu + "[policy]\nRevision = 28\n", "cpu.toml"), nullptr);
    EXPECT_EQ(p->machine.cpu.leaf1[0], c.eax);
    EXPECT_EQ(p->machine.ReadMsr(0x17), 0u);
  }
}

// /dev/zero never ends, so the limit has to stop the reading itself. The other two messages end in
// the system's own words for the error, and they keep a path that is a directory apart from one
// that does not exist.
TEST(BoardFile, DirectoriesAndEndlessInputsAreRefused) {
  const std::vector<testing::Refusal<>> cases = {
      {::testing::TempDir(), ": cannot read the board file: Is a directory"},
      {"/dev/zero", "/dev/zero: the board file is larger than the limit"},
      {"/nonexistent/board.toml", "/nonexistent/board.toml: cannot read the board file: No such file or directory"},
  };
  testing::ExpectRefused(cases, [](const std::string& path) { return testing::BoardErrorOf([&] { Board::Load(path); }); });
}

}  // namespace
}  // namespace sim
