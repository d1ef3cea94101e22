// Report section of resource sizing, from the outcome: the functions the
// walks reached, their BAR probes, what the sizes add up to, the VGA route,
// the internal-graphics outcome and the checks that every temporary bus
// number is gone and every BAR is as it was.
#include <cstdio>

#include "sim/hw/pci_registers.h"
#include "sim/files/hex.h"
#include "sim/files/words.h"
#include "sim/report/report.h"
#include "sim/report/report_sections.h"

namespace sim {

namespace {

// Renders the optional sizing outcome twice, as indented text for people and as one JSON object
// for scripts. SizingReportSections hands both renderers out as a single section; they share no
// state beyond the constant tables, so a new outcome field has to be added to each by hand. A
// scan's number indexes both name tables and the accumulators, so the entries must stay in
// scan-number order, and a larger kSizingScans needs new entries or the tail holds null pointers.
constexpr int kScans = kSizingScans;
const char* const kScanNames[kScans] = {"PCH bridge 00:1e.0", "PCH root ports 00:1c.x", "PEG ports", "internal graphics"};
const char* const kScanKeys[kScans] = {"pch_bridge", "root_ports", "peg", "igd"};

std::string Text(const BootOutcome& outcome) {
  if (!outcome.sizing) return "";
  const SizingOutcome& o = *outcome.sizing;
  std::string s = "  device tree as the walks found it (" + std::to_string(o.config_accesses) + " configuration accesses):\n";
  // Going scan by scan groups the functions in table order, whatever order the walks recorded them
  // in; within one scan the recorded order stays.
  for (int scan = 0; scan < kScans; ++scan) {
    for (const auto& f : o.found) {
      if (f.scan != scan) continue;
      std::string bars;
      for (const auto& p : f.probes) {
        // A probe of size 0 shows its offset and kind with no size, so it still counts as a BAR
        // line and keeps "(no BAR sized)" away.
        bars += " " + Hex(p.offset, 2) + " " + p.kind + (p.size ? " " + SizeName(p.size) : "");
      }
      s += "    " + std::string(kScanNames[scan]) + ": " + f.at + " = " + f.path + "  class " +
           Hex(f.class_code, 6) + (bars.empty() ? "  (no BAR sized)" : "  BARs:" + bars) + "\n";
    }
  }
  if (o.found.empty()) s += "    (nothing found)\n";
  s += "  accumulators (memory BARs):";
  for (int i = 0; i < kScans; ++i) s += std::string(i ? ", " : " ") + kScanKeys[i] + " " + Hex(o.accumulators[i], 8);
  s += "; total " + Hex(o.total, 8) + "\n";
  s += "  DisplayFound: " + std::to_string(o.display_found) + "\n";
  // Only the first route is named: three routes print the first and "(and 2 more: FAULT)", none
  // prints just "none".
  s += "  VGA route: " + (o.vga_routes.empty() ? std::string("none") : o.vga_routes[0]) +
       (o.vga_routes.size() > 1 ? " (and " + std::to_string(o.vga_routes.size() - 1) + " more: FAULT)" : "") + "\n";
  // Presence is tested first, so an absent device reads "absent" whatever igd_enabled holds.
  s += "  internal graphics: " + std::string(!o.igd_present ? "absent" : o.igd_enabled ? "enabled" : "disabled") +
       " - " + o.rule + "\n";
  // The numbers in brackets are field codes taken from the raw registers, not sizes in MB.
  s += "  host bridge 0x50 = " + Hex(o.ggc, 4) + " (GTT " + std::to_string(kGgcGttSize.Of(o.ggc)) + ", size code " +
       std::to_string(kGgcGraphicsMemorySize.Of(o.ggc)) + ", bit 1 " + std::to_string(kGgcIvd.Of(o.ggc)) + "), 0x54 = " +
       Hex(o.deven, 4) + ", B0:D2:F0 0x62 = " + Hex(o.msac, 2) + " (aperture code " + std::to_string(kMsacApertureSize.Of(o.msac)) +
       ")\n";
  // Without a size the reason is dropped too, as its line is nested here.
  if (o.mmio_size) {
    s += "  MmioSize: " + std::to_string(*o.mmio_size) + " MB" +
         (o.keep_mmio_size && *o.keep_mmio_size ? " (KeepMmioSize: the platform's value)" : "") + "\n";
    if (!o.mmio_row.empty()) s += "    why: " + o.mmio_row + "\n";
  }
  // An empty list means the check passed; the count beside it shows how much was checked, so 0
  // bridges would not pass for a real check.
  if (o.bus_holders.empty()) {
    s += "  temporary bus numbers: all gone (" + std::to_string(o.bridges_checked) + " bridges checked)\n";
  } else {
    for (const auto& h : o.bus_holders) s += "  FAULT: " + h.path + " still holds bus numbers " + Hex(h.bus_numbers, 8) + "\n";
  }
  if (o.bars_changed.empty()) {
    s += "  BARs: all as found (" + std::to_string(o.bars_checked) + " registers checked)\n";
  } else {
    for (const auto& b : o.bars_changed) s += "  FAULT: BAR changed " + b + "\n";
  }
  for (const auto& e : o.errors) s += "  ERROR: " + e + "\n";
  return s;
}

void Json(const BootOutcome& outcome, nlohmann::json& j) {
  if (!outcome.sizing) {
    // The key is written even without an outcome, so scripts find null where the text leaves the
    // section out.
    j["sizing"] = nullptr;
    return;
  }
  const SizingOutcome& o = *outcome.sizing;
  nlohmann::json d;
  // Made an array explicitly: a default json value is null, so an empty tree would print as null
  // instead of [].
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& f : o.found) {
    nlohmann::json bars = nlohmann::json::array();
    for (const auto& p : f.probes) {
      bars.push_back({{"offset", p.offset}, {"kind", p.kind}, {"probe", p.value}, {"size", p.size}});
    }
    tree.push_back({{"scan", kScanKeys[f.scan]}, {"at", f.at}, {"path", f.path},
                    {"class", f.class_code}, {"bars", bars}});
  }
  d["found"] = tree;
  d["config_accesses"] = o.config_accesses;
  nlohmann::json acc;
  for (int i = 0; i < kScans; ++i) acc[kScanKeys[i]] = o.accumulators[i];
  acc["total"] = o.total;
  d["accumulators"] = acc;
  d["DisplayFound"] = o.display_found;
  // The first route or null, for simple readers; a second route shows only in vga_routes.
  d["vga_route"] = o.vga_routes.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.vga_routes[0]);
  d["vga_routes"] = o.vga_routes;
  d["igd"] = {{"present", o.igd_present}, {"enabled", o.igd_enabled}, {"rule", o.rule}};
  // Raw values keyed by offset alone: 0x50 and 0x54 are the host bridge's, 0x62 is B0:D2:F0's.
  d["registers"] = {{"0x50", o.ggc}, {"0x54", o.deven}, {"0x62", o.msac}};
  d["MmioSize"] = o.mmio_size ? nlohmann::json(*o.mmio_size) : nlohmann::json(nullptr);
  d["mmio_row"] = o.mmio_row.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.mmio_row);
  d["bus_numbers_cleared"] = o.bus_holders.empty();
  nlohmann::json holders = nlohmann::json::array();
  for (const auto& h : o.bus_holders) holders.push_back({{"path", h.path}, {"bus_numbers", h.bus_numbers}});
  d["bus_number_holders"] = holders;
  d["bridges_checked"] = o.bridges_checked;
  d["bars_unchanged"] = o.bars_changed.empty();
  d["bars_changed"] = o.bars_changed;
  d["bars_checked"] = o.bars_checked;
  // Unlike the other keys, this one is left out when there is nothing to tell, so readers must
  // test for it.
  if (!o.errors.empty()) d["errors"] = o.errors;
  j["sizing"] = d;
}

}  // namespace

std::vector<ReportSection> SizingReportSections() { return {{"resource sizing", Text, Json}}; }

}  // namespace sim
