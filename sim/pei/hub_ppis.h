// The platform's PPIs for the hub's end of DMI: HubWindowPpi (the hub's
// register window), HubDmiPpi (the hub's 5 GT/s and VC set-up, recorded in
// the trace) and DmiTcVcPpi (the platform's TC/VC description). The data
// PPIs live in the PEI core's memory, HubDmiPpi (host functions) in its core
// memory; each can be left out.
#pragma once

#include <array>
#include <cstdint>

#include "linkforge/dmi/dmi_ppis.h"
#include "sim/pei/pei_core.h"

namespace sim {

struct HubPpiConfig {
  bool hub_window_ppi = true;
  bool hub_dmi_ppi = true;
  bool dmi_tc_vc_ppi = true;
  uint32_t hub_window_base = 0xFED1C000;  // RegisterBase; the machine decodes the hub window there
  // TC7 on VC1, the rest on VC0; VC0 enabled; VC n has ID n.
  std::array<uint32_t, 8> tc_vc_map = {0, 0, 0, 0, 0, 0, 0, 1};
  std::array<uint8_t, 4> vc_enable = {1, 0, 0, 0};
  std::array<uint8_t, 4> vc_id = {0, 1, 2, 3};
};

struct HubPpis {
  linkforge::HubWindowPpi* hub_window = nullptr;
  linkforge::HubDmiPpi* hub_dmi = nullptr;
  linkforge::DmiTcVcPpi* dmi_tc_vc = nullptr;
};

// Builds and installs the PPIs the config asks for.
HubPpis InstallHubPpis(PeiCore& pei, const HubPpiConfig& config);

}  // namespace sim
