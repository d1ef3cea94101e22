// The hub's DMI PPIs of the model: contents, calls recorded, each optional.
#include <gtest/gtest.h>

#include "sim/pei/hub_ppis.h"

namespace sim {
namespace {

// Checks InstallHubPpis through a real PeiCore and Machine: the first test reads back configured
// fields and calls the hub functions, the second turns two PPIs off and counts the installs left.
TEST(HubPpis, InstalledBelowFourGigabytesWithTheirContents) {
  Machine m;
  Machine::Scope scope(m);
  PeiCore pei(m, {});
  HubPpiConfig c;
  c.hub_window_base = 0xFED1C000;
  // Map entry 7 and enable flag 2 differ from the defaults of 1 and 0, so the checks below show
  // that the config was copied.
  c.tc_vc_map = {0, 1, 2, 3, 0, 1, 2, 7};
  c.vc_enable = {1, 0, 1, 0};
  c.vc_id = {0, 1, 2, 3};
  HubPpis p = InstallHubPpis(pei, c);
  ASSERT_TRUE(p.hub_window && p.hub_dmi && p.dmi_tc_vc);
  EXPECT_LT((uintptr_t)p.dmi_tc_vc, 1ull << 32);
  EXPECT_EQ(p.hub_window->RegisterBase, 0xFED1C000u);
  EXPECT_EQ(p.dmi_tc_vc->TcVcMap[7], 7u);
  EXPECT_EQ(p.dmi_tc_vc->VcEntry[2].Enable, 1);
  EXPECT_EQ(p.dmi_tc_vc->VcEntry[3].VcId, 3);

  p.hub_dmi->HubGen2Setup(pei.services());
  p.hub_dmi->HubVcSetup(pei.services());
  std::string calls;
  for (const auto& e : m.trace.events()) {
    if (e.kind == TraceEvent::Kind::Call) calls += e.text + ";";
  }
  EXPECT_EQ(calls, "HubGen2Setup;HubVcSetup;");
}

TEST(HubPpis, EachCanBeLeftOut) {
  Machine m;
  PeiCore pei(m, {});
  HubPpiConfig c;
  c.hub_dmi_ppi = false;
  c.dmi_tc_vc_ppi = false;
  HubPpis p = InstallHubPpis(pei, c);
  EXPECT_NE(p.hub_window, nullptr);
  EXPECT_EQ(p.hub_dmi, nullptr);
  EXPECT_EQ(p.dmi_tc_vc, nullptr);
  size_t installs = 0;
  for (const auto& call : pei.calls()) installs += call.service.find("InstallPpi") == 0;
  // Two installs come from the PeiCore constructor and one from the hub window. calls() holds
  // "InstallPpi(platform)", hence the prefix match.
  EXPECT_EQ(installs, 3u) << "stall, variable and the hub window";
}

}  // namespace
}  // namespace sim
