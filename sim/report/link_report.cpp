// Report section of the DMI link: the window's registers as the boot left
// them and the link model's retrain counter, from the outcome.
#include <cstdio>

#include "sim/hw/pci_registers.h"
#include "sim/files/hex.h"
#include "sim/hw/link_names.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"

namespace sim {

namespace {

// Renders one boot's DMI link state twice, as indented text and as a "dmi" JSON object, both read
// from outcome.dmi. LinkReportSections pairs the two functions with a title, so the report can go
// through its sections without knowing their contents. Both forms show the register values only
// when the window was placed; the gen2 setting does not depend on that.
std::string Text(const BootOutcome& outcome) {
  const DmiOutcome& o = outcome.dmi;
  std::string s;
  if (o.gen2_after) {
    s += "  DmiGen2Enable: " + std::to_string(*o.gen2_after);
    // The earlier value is shown only when it differs: 2 before and 1 after gives "DmiGen2Enable:
    // 1 (resolved from 2)".
    if (o.gen2_before && *o.gen2_before != *o.gen2_after) s += " (resolved from " + std::to_string(*o.gen2_before) + ")";
    s += "\n";
  }
  // Returning here leaves out the why lines too, just as Json writes "why" only for a placed
  // window.
  if (!o.placed) return s + "  (DMI window not placed)\n";
  s += "  Link Capabilities: max " + LinkSpeedText(kLinkCapabilitiesSpeed.Of(o.link_capabilities), "speed code ") + " (" +
       Hex(o.link_capabilities, 8) + ")\n";
  s += "  link: " + LinkSpeedText(kLinkStatusSpeed.Of(o.link_status), "speed code ") + " x" + std::to_string(kLinkStatusWidth.Of(o.link_status)) +
       (kLinkStatusTraining.Of(o.link_status) != 0 ? ", still training" : "") + " (Link Status " + Hex(o.link_status, 4) + "), " +
       std::to_string(o.retrains) + " retrains\n";
  s += "  virtual channels (VC Resource Control): Extended VC Count " + std::to_string(o.extended_vc_count) + "\n";
  for (unsigned n = 0; n < 4; ++n) {
    s += "    entry " + std::to_string(n) + ": ";
    if (!o.vc[n].enabled) {
      s += "off";
    } else {
      s += "VC" + std::to_string(o.vc[n].vc_id) + ", TCs";
      for (unsigned tc = 0; tc < 8; ++tc) {
        // Bit tc of the map stands for traffic class tc, so a map of 0x05 lists 0 and 2.
        if (o.vc[n].tc_map & (1u << tc)) s += " " + std::to_string(tc);
      }
    }
    s += " (map " + Hex(o.vc[n].tc_map, 2) + ")\n";
  }
  if (!o.why.empty()) s += "  why:\n";
  for (const auto& w : o.why) s += "    " + w + "\n";
  return s;
}

void Json(const BootOutcome& outcome, nlohmann::json& j) {
  const DmiOutcome& o = outcome.dmi;
  nlohmann::json d;
  // Set outside the placed check, so this key exists either way, with null for no value. The keys
  // below are absent, not null, when the window was not placed.
  d["DmiGen2Enable"] = o.gen2_after ? nlohmann::json(*o.gen2_after) : nlohmann::json(nullptr);
  if (o.placed) {
    d["link_capabilities_speed"] = kLinkCapabilitiesSpeed.Of(o.link_capabilities);
    d["link_speed"] = kLinkStatusSpeed.Of(o.link_status);
    d["link_width"] = kLinkStatusWidth.Of(o.link_status);
    d["link_training"] = kLinkStatusTraining.Of(o.link_status) != 0;
    d["retrains"] = o.retrains;
    d["extended_vc_count"] = o.extended_vc_count;
    nlohmann::json vcs = nlohmann::json::array();
    for (unsigned n = 0; n < 4; ++n) {
      vcs.push_back({{"entry", n}, {"enabled", o.vc[n].enabled}, {"vc_id", o.vc[n].vc_id}, {"tc_map", o.vc[n].tc_map}});
    }
    d["vc"] = vcs;
    d["why"] = o.why;
  }
  j["dmi"] = d;
}

}  // namespace

std::vector<ReportSection> LinkReportSections() { return {{"DMI link", Text, Json}}; }

}  // namespace sim
