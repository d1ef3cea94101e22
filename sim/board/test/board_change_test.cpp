// Board changes as data: a list of --set and --fault changes made once and
// applied to parsed boards, refused in order with the words of Set and
// AddFault; and a board that loads or takes its changes always builds.
#include <gtest/gtest.h>

#include "sim/board/faults.h"
#include "sim/board/test/refusals.h"
#include "sim/boot/testing.h"
#include "sim/hw/peg_port.h"

namespace sim {
namespace {

// One list of changes, made once, changes each board it is applied to and
// only that one.
TEST(BoardChange, OneListAppliesToManyBoards) {
  const std::vector<BoardChange> changes = {BoardChange::Set("policy.Revision=19"),
                                            BoardChange::Set("registers.\"00:00.0+0x0e4\"=0x400"),
                                            BoardChange::Fault("peg-training-stuck=00:01.0"),
                                            BoardChange::Fault("peg-training-stuck=00:06.0")};
  const Board base = testing::DefaultBoard();
  for (const auto& path : {DefaultBoardPath(), std::string(LF_SOURCE_DIR) + "/boards/x8-x8.toml"}) {
    SCOPED_TRACE(path);
    Board b = Board::Load(path);
    b.Apply(changes);
    EXPECT_EQ(b.Int("policy", "Revision", 0), 19);
    // The register replaced the board's own spelling of the same location.
    EXPECT_EQ(b.doc()["registers"]["00:00.0+0x0e4"].value<int64_t>(), 0x400);
    EXPECT_FALSE(b.doc()["registers"]["00:00.0+0xe4"]);
    const toml::array* ports = b.doc()["faults"]["peg-training-stuck"].as_array();
    ASSERT_NE(ports, nullptr) << "the same fault again makes a list";
    EXPECT_EQ(ports->size(), 2u);
    auto p = BuildPlatform(b, nullptr);
    ASSERT_EQ(p->faults.size(), 2u);
    for (const auto& port : p->peg_ports) {
      bool stuck = port->device() == 6 || port->function() == 0;
      EXPECT_EQ(port->setup().training_reads, stuck ? kNeverClears : PegPortSetup{}.training_reads)
          << "00:0" << int(port->device()) << "." << int(port->function());
    }
  }
  EXPECT_EQ(base.Int("policy", "Revision", 0), 28) << "the copy it came from is untouched";
}

// Changes are refused in their turn: a malformed text is only reported when
// the changes before it were good, and a refused list changes nothing.
TEST(BoardChange, RefusedInOrderAndAsAWhole) {
  const std::string file = DefaultBoardPath() + ": ";
  struct Case {
    std::vector<BoardChange> changes;
    std::string message;  // the whole message
  } cases[] = {
      {{BoardChange::Set("policy.Revision=19"), BoardChange::Set("policy.Revision=300"), BoardChange::Set("nonsense")},
       file + "policy.Revision: 300 is out of range 0..255 (from --set policy.Revision)"},
      {{BoardChange::Set("policy.Revision=19"), BoardChange::Set("nonsense"), BoardChange::Set("policy.Revision=300")},
       file + "--set nonsense: expected KEY=VALUE"},
      {{BoardChange::Fault("pool-fails=3"), BoardChange::Set("policy.Revision=[1")}, "--fault pool-fails takes no argument"},
      {{BoardChange::Set("policy.Revision=19"), BoardChange::Fault("no-such")},
       "--fault no-such: unknown fault (the faults are peg-training-stuck, dmi-training-stuck, vc-negotiation-stuck, "
       "card-vanishes, lanes-never-settle, lanes-eleven-values, all-ones, no-ppi, create-hob-fails, pool-fails, "
       "notify-ppi-fails, sa-peg-data)"},
      {{BoardChange::Fault("sa-peg-data=00"), BoardChange::Fault("sa-peg-data=01")},
       "--fault sa-peg-data: given twice; the store holds one SaPegData"},
      {{BoardChange::Fault("vc-negotiation-stuck=1"), BoardChange::Fault("vc-negotiation-stuck=4")},
       file + "faults.vc-negotiation-stuck: expected a VC entry 0..3, found 4 (from --set faults.vc-negotiation-stuck)"},
      // What building needs is checked after the list: the key that brought it is named.
      {{BoardChange::Set("policy.Revision=19"), BoardChange::Set("registers.\"00:05.0+0x0\"=1")},
       file + "registers.00:05.0+0x0: the function is not present (list it in pci.functions; B0:D2:F0 is [igd]'s) "
              "(from --set registers.00:05.0+0x0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Board b = testing::DefaultBoard();
    try {
      b.Apply(c.changes);
      ADD_FAILURE() << "accepted";
    } catch (const BoardError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(b.Int("policy", "Revision", 0), 28) << "a refused list leaves the board as it was";
    EXPECT_FALSE(b.doc().contains("faults"));
  }
}

// What building a platform needs of a board (the functions its sections use)
// is checked when it loads and when it takes changes, with the words the
// build used: a board that got this far is never refused by BuildPlatform.
TEST(BoardChange, WhatBuildingNeedsIsCheckedBeforeBuilding) {
  const std::string file = DefaultBoardPath() + ": ";
  const std::string without_d6 = "pci.functions=[\"00:01.0\", \"00:1f.0\"]";
  const std::vector<testing::Refusal<std::vector<std::string>>> cases = {
      {{without_d6, "lane_params.\"dev6:0:49\"=5"},
       file + "lane_params.dev6:0:49: the port's function is not present (list it in pci.functions) "
              "(from --set lane_params.dev6:0:49)"},
      {{without_d6, "peg.\"00:06.0\".present=true"},
       file + "peg.\"00:06.0\": the port's function is not present (list it in pci.functions)"},
      {{"pci.functions=[\"00:06.0\", \"00:1f.0\"]", "peg={lane_config = 2}"},
       file + "peg.lane_config: B0:D1:F0 is not present (list it in pci.functions)"},
      {{"registers.\"00:01.0+0x504\"=0x10000"},
       file + "peg.lane_config: PegLaneConfig is also set by registers.\"00:01.0+0x504\"; give it once "
              "(from --set registers.00:01.0+0x504)"},
      {{"igd.present=false", "registers.\"00:02.0+0x10\"=0"}, file + "registers.00:02.0+0x10: the function is not present"},
      // Nothing below the hub's bridge has a bus number to be reached by.
      {{"registers.\"01:00.0+0x10\"=1"}, file + "registers.01:00.0+0x10: the function is not present"},
  };
  // Refused by the changes themselves, before any platform is built.
  testing::ExpectRefused(cases, [](const std::vector<std::string>& sets) {
    return testing::BoardErrorOf([&] { testing::DefaultBoard(sets); });
  });
  // A fault's keys need their functions too; the error names the fault, as
  // nothing was given with --set.
  EXPECT_EQ(testing::BoardErrorOf([&] {
              Board b = testing::DefaultBoard({without_d6});
              b.Apply({BoardChange::Fault("lanes-never-settle")});
            }),
            file + "lane_params.dev6:0:49: the port's function is not present (list it in pci.functions) "
                   "(from the fault lanes-never-settle)");
  // The same refusal for a board file, when it is loaded.
  EXPECT_EQ(testing::BoardErrorOf([] {
              Board::Parse("[pci]\nfunctions = [\"00:01.0\"]\n[faults]\nlanes-never-settle = true\n", "f.toml");
            }),
            "f.toml: lane_params.dev6:0:49: the port's function is not present (list it in pci.functions) "
            "(from the fault lanes-never-settle)");
}

// A need is judged on the whole: the list as a whole, a board with its base.
TEST(BoardChange, NeedsAreJudgedOnTheWhole) {
  // A later change brings the function an earlier one needs.
  Board b = testing::DefaultBoard({"pci.functions=[\"00:01.0\", \"00:1f.0\"]", "lane_params.\"dev6:0:49\"=5",
                                   "pci.functions=[\"00:01.0\", \"00:06.0\", \"00:1f.0\"]"});
  EXPECT_NE(BuildPlatform(b, nullptr)->lane_params_dev6.size(), 0u);

  // A register of a device below the hub's bridge, reached through the bus
  // numbers a register before it gives the bridge.
  const std::string board = "base = \"" + DefaultBoardPath() +
                            "\"\n"
                            "[behind.\"00:1e.0\"]\ndevices = [{ class = 0x020000, bars = [\"mem32:4K\"] }]\n"
                            "[registers]\n\"00:1e.0+0x18\" = 0x00010100\n\"01:00.0+0x2c\" = 0x12345678\n";
  auto p = BuildPlatform(Board::Parse(board, "below.toml"), nullptr);
  ASSERT_NE(p->machine.Function(1, 0, 0), nullptr);
  EXPECT_EQ(p->machine.Function(1, 0, 0)->Peek(0x2c), 0x12345678u);
  EXPECT_NE(testing::BoardErrorOf([&] { Board::Parse(board + "\"00:1e.0+0x0c\" = 0\n", "below.toml"); })
                .find("below.toml: registers.01:00.0+0x2c: the function is not present"),
            std::string::npos)
      << "a bridge no more once its header type is plain";
}

}  // namespace
}  // namespace sim
