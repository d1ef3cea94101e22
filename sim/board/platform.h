// What one boot runs on: the machine, the PEI core, the policy and the
// platform's parts, as built from a board. Code that needs only the built
// platform (the boot runner, the reports) includes this header: the board
// file and its TOML stay in board.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linkforge/core/policy.h"
#include "sim/board/policy_fields.h"
#include "sim/hw/dmi_link.h"
#include "sim/hw/lane_param_access.h"
#include "sim/hw/machine.h"
#include "sim/pei/pei_core.h"
#include "sim/pei/variable_store.h"

namespace sim {

class Board;
class PegPort;
class PegMargin;

// A fault as applied: its name, argument and what the hardware does.
struct PlatformFault {
  std::string name, arg, what;
};

struct Platform {
  // The AgentPolicy PPI is installed unless the board says otherwise.
  static constexpr bool kInstallsPolicy = true;

  Machine machine;
  PeiCore::Options pei_options;
  bool install_policy = kInstallsPolicy;
  std::unique_ptr<PeiCore> pei;
  linkforge::AgentPolicy* policy = nullptr;
  // The policy's parts where the host placed them (what reports read).
  PolicyView policy_view;
  // B0:D1:F0's and B0:D6:F0's lane-parameter access registers, bundle by
  // bundle (empty without the function).
  std::vector<std::shared_ptr<LaneParamAccess>> lane_params_dev1, lane_params_dev6;
  // The PEG root ports' link models, D1:F0, D1:F1, D1:F2, D6:F0 as present.
  std::vector<std::shared_ptr<PegPort>> peg_ports;
  // The DMI window's link training and VC negotiation.
  DmiLinkModel dmi_link;
  // The margin model of the B0:D1 interface (null without B0:D1:F0).
  std::shared_ptr<PegMargin> peg_margin;
  // Faults of the board's [faults] section, as applied.
  using Fault = PlatformFault;
  std::vector<Fault> faults;
  // Steps that need the PEI core (platform PPIs, policy memory), run in order.
  std::vector<std::function<void(Platform&)>> after_pei;
};

// Machine, PEI core, policy and platform PPIs, as the board describes.
std::unique_ptr<Platform> BuildPlatform(const Board& board, VariableStore* variables);

// Seeds the store from the board's [variables] section (before the first
// boot of a run; the store keeps what later boots save).
void SeedVariables(const Board& board, VariableStore& variables);

}  // namespace sim
