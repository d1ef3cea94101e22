// The [peg] board keys: validation messages and what they build.
#include <gtest/gtest.h>

#include <functional>

#include "sim/board/test/refusals.h"
#include "sim/boot/testing.h"
#include "sim/hw/peg_port.h"

namespace sim {
namespace {

// Checks the PEG port keys at three stages: refusal of a single bad key, refusal of keys that
// conflict with the rest of the board, and the effect of good keys on the port models and
// configuration registers. The first two compare message text through the shared refusal helper.
// The others build a platform for each set of keys and inspect its ports or peek its registers at
// reset, without running a boot.
TEST(PegSections, BadKeysNameFileKeyAndProblem) {
  const std::vector<testing::Refusal<>> cases = {
      {"peg.lane_config=4", "peg.lane_config: 4 is out of range 0..3"},
      {"peg.\"00:01.0\".endpoint_speed=4", "peg.00:01.0: endpoint_speed: 4 is out of range 1..3"},
      {"peg.\"00:01.0\".endpoint_width=0", "endpoint_width: 0 is out of range 1..16"},
      {"peg.\"00:01.0\".status_width=64", "status_width: 64 is out of range 0..63"},
      {"peg.\"00:01.0\".link_up_reads=-2", "link_up_reads: -2 is out of range -1..10000000"},
      {"peg.\"00:01.0\".training_reads=true", "training_reads: expected an integer -1..10000000, found true"},
      {"peg.\"00:01.0\".present=1", "present: expected true or false, found 1"},
      {"peg.\"00:01.0\".endpoint_id=0xFFFF", "endpoint_id: a Vendor ID of 0xffff is no card"},
      {"peg.\"00:01.0\".lane_status=[]", "lane_status: expected an array of 1..256 16-bit words"},
      {"peg.\"00:01.0\".lane_status=[0x10000]", "lane_status: element 0: 65536 is out of range 0..65535"},
      {"peg.\"00:01.1\".lane_status=[0]", "lane_status: the lane status word belongs to function 0"},
      {"peg.\"00:01.0\".speed=3", "peg.00:01.0: speed: unknown key"},
      {"peg.\"00:01.3\".present=true", "peg.00:01.3: unknown key"},
      {"peg.\"00:06.0\".endpoint_width=4", "endpoint_width: describes a card, but endpoint_id gives none"},
      {"peg.\"00:06.0\"=1", "expected a table of the port's keys, found 1"},
      {"pci.functions=[\"01:00.0\"]", "only bus 0 is listed here"},
  };
  testing::ExpectRefused(cases, [](const std::string& set) { return testing::BoardErrorOf({set}); }, "default.toml: ");
}

TEST(PegSections, ProblemsFoundWhenBuilding) {
  // These problems can take several settings to show, so each input is a list. The first case sets
  // bits 17:16 of register 0x504, the field peg.lane_config also controls, and the second
  // configures a port that the function list omits.
  const std::vector<testing::Refusal<std::vector<std::string>>> cases = {
      {{"registers.\"00:01.0+0x504\"=0x00020000"}, "peg.lane_config: PegLaneConfig is also set by registers"},
      {{"pci.functions=[\"00:01.0\", \"00:06.0\"]", "peg.\"00:01.1\".present=true"},
       "peg.\"00:01.1\": the port's function is not present"},
  };
  // No context is passed, so the file name is not required here: the default empty string is found
  // in any message.
  testing::ExpectRefused(cases, [](const std::vector<std::string>& sets) { return testing::BoardErrorOf(sets); });
}

// Each key of a port's table reaches the port's model; keys left out keep
// the model's defaults, and a slot reports a card when one is given unless
// `present` says otherwise.
TEST(PegSections, PortKeysSetThePortsModel) {
  const std::string p = "peg.\"00:06.0\".";
  // The low half of the ID is the Vendor ID, here 0x7E57. A low half of 0xFFFF is refused in the
  // table above as no card.
  const std::string card = p + "endpoint_id=0x7D817E57";
  // A default-constructed setup supplies the expected values for omitted keys, so a changed model
  // default needs no edit here.
  const PegPortSetup defaults;
  struct Case {
    std::vector<std::string> sets;
    // A std::function is needed because the first check captures `defaults` while the others
    // capture nothing, and each lambda has its own type.
    std::function<void(const PegPortSetup&)> check;
  } cases[] = {
      {{}, [&](const PegPortSetup& s) {
         EXPECT_FALSE(s.present);
         EXPECT_FALSE(s.endpoint_id.has_value());
         EXPECT_EQ(s.endpoint_speed, defaults.endpoint_speed);
         EXPECT_EQ(s.training_reads, defaults.training_reads);
         EXPECT_EQ(s.lane_status, defaults.lane_status);
       }},
      {{card}, [](const PegPortSetup& s) {
         EXPECT_TRUE(s.present);
         // An empty optional never equals a value, so this also proves that the ID was set.
         EXPECT_EQ(s.endpoint_id, 0x7D817E57u);
       }},
      {{card, p + "present=false"}, [](const PegPortSetup& s) { EXPECT_FALSE(s.present); }},
      {{p + "present=true"}, [](const PegPortSetup& s) {
         EXPECT_TRUE(s.present);
         // Presence can be forced on without a card: the slot reports one, yet no ID is invented
         // for it.
         EXPECT_FALSE(s.endpoint_id.has_value());
       }},
      {{card, p + "endpoint_speed=2", p + "endpoint_width=4"}, [](const PegPortSetup& s) {
         EXPECT_EQ(s.endpoint_speed, 2);
         EXPECT_EQ(s.endpoint_width, 4);
       }},
      {{p + "max_link_speed=1"}, [](const PegPortSetup& s) { EXPECT_EQ(s.max_link_speed, 1); }},
      {{p + "status_width=5"}, [](const PegPortSetup& s) { EXPECT_EQ(s.status_width, 5); }},
      {{p + "link_up_reads=-1"}, [](const PegPortSetup& s) { EXPECT_EQ(s.link_up_reads, kNeverClears); }},
      {{p + "training_reads=7"}, [](const PegPortSetup& s) { EXPECT_EQ(s.training_reads, 7); }},
      {{p + "lane_status=[1, 0x8000]"},
       [](const PegPortSetup& s) { EXPECT_EQ(s.lane_status, (std::vector<uint16_t>{1, 0x8000})); }},
      {{p + "card_vanishes=true"}, [](const PegPortSetup& s) { EXPECT_TRUE(s.card_vanishes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Shown(c.sets));
    testing::PlatformFixture f(c.sets);
    // The port is looked up by device number, so the test does not depend on the order of
    // `peg_ports`.
    const PegPort* port = nullptr;
    for (const auto& q : f.platform().peg_ports) {
      if (q->device() == 6) port = q.get();
    }
    // The check below dereferences the pointer, so a missing port must end the test here.
    ASSERT_NE(port, nullptr);
    c.check(port->setup());
  }
}

TEST(PegSections, LaneConfigAndDeviceEnablesAtReset) {
  testing::PlatformFixture f({"peg.lane_config=2"});
  // The shift binds tighter than the mask, so this reads bits 17:16. A lane_config of 2 is stored
  // as 0x00020000.
  EXPECT_EQ(f.function(0, 1, 0).Peek(0x504) >> 16 & 3, 2u);
  // 0x200E selects bits 13, 3, 2 and 1, and on the default function list all four are set.
  EXPECT_EQ(f.function(0, 0, 0).Peek(0x54, 2) & 0x200E, 0x200Eu);
  testing::PlatformFixture g({"pci.functions=[\"00:01.0\", \"00:02.0\", \"00:1f.0\"]"});
  // Of the masked bits only bit 3 remains, for 00:01.0. Bit 4 lies outside the mask, so listing
  // 00:02.0 does not affect the comparison.
  EXPECT_EQ(g.function(0, 0, 0).Peek(0x54, 2) & 0x200E, 0x0008u) << "only the ports that exist";
  EXPECT_EQ(g.platform().peg_ports.size(), 1u);
}

}  // namespace
}  // namespace sim
