// An independent reading of the module's rules, to catch disagreement
// between what the hardware saw and what the module stored (checks.h).
// Each rule is read here once, from the model's side: the registers the
// boot left, the trace, the margin model's records and the policy the
// module was given. A check that finds the module's stored result differs
// from its own reading says so in the outcome's `errors`; nothing here
// changes what the outcome reports the module did.
#include "sim/outcome/checks.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <map>

#include "linkforge/peg/peg_data_record.h"
#include "sim/files/hex.h"

namespace sim {

// The saved record's layout as the module defines it.
static_assert(kSaPegDataBytes == sizeof(linkforge::SaPegData));
static_assert(kSaPegDataPresetSearchByte == offsetof(linkforge::SaPegData, PresetSearchSetting));
static_assert(kSaPegDataLinkDownMaskByte == offsetof(linkforge::SaPegData, LinkDownMask));
static_assert(kPegDataHobSavedValidByte == offsetof(linkforge::PegDataHob, SavedDataValid));

namespace {

std::optional<linkforge::PegDataHob> HobOf(Boot& boot) {
  if (!boot.peg_data_hob) return std::nullopt;
  linkforge::PegDataHob h;
  std::memcpy(&h, boot.peg_data_hob->data(), std::min(sizeof h, boot.peg_data_hob->size()));
  return h;
}

unsigned DisableBit(const PegPortOutcome& p) { return PortDisableBitOf(p.device, p.function); }

}  // namespace

// ---- PEG bring-up ----

// Rule: PortDisableMask's bit of each port.
unsigned PortDisableBitOf(uint8_t device, uint8_t function) {
  for (const auto& b : kPortDisableBits) {
    if (b.device == device && b.function == function) return b.mask_bit;
  }
  return 0;
}

// Rule: PortDisableMask from the device enables the walk cleared.
unsigned PortDisableMaskOf(uint32_t device_enable_before, uint32_t device_enable_after) {
  const uint32_t cleared = device_enable_before & ~device_enable_after;
  unsigned mask = 0;
  for (const auto& b : kPortDisableBits) {
    if (cleared & b.device_enable) mask |= b.mask_bit;
  }
  return mask;
}

// Rule: the lane configuration's split of D1's sixteen lanes.
std::optional<LaneRange> PegLanesOf(unsigned lane_config, unsigned function) {
  static constexpr std::optional<LaneRange> kRanges[4][3] = {
      {LaneRange{0, 7}, LaneRange{8, 11}, LaneRange{12, 15}},
      {std::nullopt, std::nullopt, std::nullopt},
      {LaneRange{0, 7}, LaneRange{8, 15}, std::nullopt},
      {LaneRange{0, 15}, std::nullopt, std::nullopt}};
  if (lane_config >= std::size(kRanges) || function >= std::size(kRanges[0])) return std::nullopt;
  return kRanges[lane_config][function];
}

// Rule: the ports a lane configuration leaves without lanes.
bool PegPortHasNoLanes(unsigned lane_config, uint8_t device, uint8_t function) {
  return device == 1 && (function == 1 || function == 2) && lane_config != 1 && !PegLanesOf(lane_config, function);
}

// Rule: the link wait's pass count (at most ten passes).
unsigned LinkWaitPasses(unsigned device_enable_reads) {
  return device_enable_reads >= kLinkWaitPasses ? kLinkWaitPasses : device_enable_reads + 1;
}

// Rule: the port walk's classes (active, disabled) and the link wait's
// LinkWaitDone, against the registers and the HOB.
std::vector<std::string> CheckPegPorts(Boot& boot, const PegOutcome& peg) {
  std::vector<std::string> errors;
  for (const auto& p : peg.ports) {
    if (p.active && !p.visited) errors.push_back(p.name + " is active but the walk never read its Vendor ID");
    if (p.active && !p.finished) errors.push_back(p.name + " is active but its 0x1fc bit 21 is clear (never finished)");
    if (p.active && (peg.disable_mask & DisableBit(p))) {
      errors.push_back(p.name + " is active but its device enable was cleared");
    }
    if ((peg.disable_mask & DisableBit(p)) && p.exists && !p.link_disabled) {
      errors.push_back(p.name + " was disabled but its Link Disable is clear");
    }
  }
  if (peg.wait_ran) {
    if (auto h = HobOf(boot); h && h->Saved.LinkWaitDone != 1) {
      errors.push_back("the link wait ran but LinkWaitDone is " + std::to_string(h->Saved.LinkWaitDone));
    }
  }
  return errors;
}

// ---- Gen3 equalization ----

// Rule: margin scoring.
unsigned MarginTestScore(const std::vector<const MarginEpisode*>& test) {
  const MarginEpisode& last = *test.back();
  bool passed = !last.error_read && !last.link_left_gen3;
  if (passed) return last.step;
  if (last.kind == MarginEpisode::Kind::Table && last.link_left_gen3) return 0;
  return 3;
}

// Rule: which margin sum decides (policy revision 25 gates PegTableMarginOnly).
bool TableMarginOnly(const std::vector<PolicyValue>& policy_before) {
  auto revision = PolicyValueOf(policy_before, "Revision");
  auto only = PolicyValueOf(policy_before, "PegTableMarginOnly");
  return revision && *revision >= 25 && only && *only != 0;
}

unsigned ScoreOf(const Gen3Candidate& c, bool table_only) { return table_only ? c.table : c.total(); }

// Rule: the winner of a bundle's search.
unsigned WinnerBySums(const Gen3BundleOutcome& b, bool table_only) {
  unsigned best = 0, winner = b.candidates.front().preset;
  for (const auto& c : b.candidates) {
    unsigned score = ScoreOf(c, table_only);
    if (score > best) {
      best = score;
      winner = c.preset;
    }
  }
  return winner;
}

std::vector<unsigned> TiedWithWinner(const Gen3BundleOutcome& b, bool table_only) {
  std::vector<unsigned> tied;
  if (!b.winner || b.mode != Gen3Mode::kSearched) return tied;
  std::optional<unsigned> best;
  for (const auto& c : b.candidates) {
    if (c.preset == *b.winner) best = ScoreOf(c, table_only);
  }
  for (const auto& c : b.candidates) {
    if (best && c.preset != *b.winner && ScoreOf(c, table_only) == *best) tied.push_back(c.preset);
  }
  return tied;
}

// Rule: the winner rule over the margin sums, and BundlePreset holding the
// preset applied, once the search has ended.
std::vector<std::string> CheckGen3Presets(Boot& boot, const std::vector<Gen3BundleOutcome>& bundles) {
  std::vector<std::string> errors;
  bool searched = false;
  for (const auto& step : boot.steps) searched |= step.name == "SearchGen3Presets";
  if (!searched) return errors;
  const bool table_only = TableMarginOnly(boot.policy_before);
  const std::optional<linkforge::PegDataHob> hob = HobOf(boot);
  for (const auto& b : bundles) {
    std::string name = "bundle " + std::to_string(b.bundle);
    if (b.mode == Gen3Mode::kSearched) {
      unsigned picked = WinnerBySums(b, table_only);
      if (b.winner != picked) {
        errors.push_back(name + ": the margin sums pick preset " + std::to_string(picked) + ", the link equalized with " +
                         (b.winner ? std::to_string(*b.winner) : std::string("none")));
      }
      if (hob && hob->Saved.BundlePreset[b.bundle] != picked) {
        errors.push_back(name + ": the margin sums pick preset " + std::to_string(picked) + ", BundlePreset[" +
                         std::to_string(b.bundle) + "] holds " + std::to_string(hob->Saved.BundlePreset[b.bundle]));
      }
    } else if (b.mode == Gen3Mode::kReapplied && hob && b.winner != hob->Saved.BundlePreset[b.bundle]) {
      errors.push_back(name + ": re-applied preset " + (b.winner ? std::to_string(*b.winner) : std::string("none")) +
                       ", BundlePreset[" + std::to_string(b.bundle) + "] holds " +
                       std::to_string(hob->Saved.BundlePreset[b.bundle]));
    }
  }
  return errors;
}

// Rule: when the settling scan counts as settled.
bool SettledByRule(const SettleOutcome& s) {
  if (s.passes == 0) return false;
  // Fewer passes than the bound means the settled rule ended the scan.
  if (s.passes < kSettleMaxPasses) return true;
  for (const auto& lane : s.lane) {
    for (const auto& p : lane) {
      if (p.seen.size() >= 2 && p.seen.size() <= 4) return false;
    }
  }
  return true;
}

std::string MarginBundleRule() {
  return "code-table and offset stress of 00:01.1 bundle j goes to interface bundle 4+j, of 00:01.2 to 6+j "
         "(00:01.0: j); errors are read at the port's own bundle j";
}

std::string TieBreakRule() {
  return "candidates go in the order 7, 3, 5; one whose total is strictly greater than the best so far (from 0) wins, "
         "so a tie goes to the earlier candidate and all totals 0 leave preset 7";
}

// ---- Resource sizing ----

// Rule: DisplayFound.
uint32_t DisplayFoundByRule(const SizingOutcome& o) {
  bool pch_vga = false;
  for (const auto& f : o.found) {
    if ((f.scan == kScanPchBridge || f.scan == kScanRootPorts) && (f.class_code >> 8) == 0x0300) pch_vga = true;
  }
  return !o.vga_routes.empty() ? 1 : pch_vga ? 2 : 0;
}

// Rule: the graphics rule.
void ReadGraphicsRule(const std::vector<PolicyValue>& policy_before, SizingOutcome& o) {
  auto mode = PolicyValueOf(policy_before, "InternalGraphicsMode");
  auto first = PolicyValueOf(policy_before, "ExternalDisplayFirst");
  if (!o.igd_present) {
    o.rule = "no internal graphics (B0:D2:F0 reads 0xffff): disabled whatever the mode";
    o.rule_disables = true;
  } else if (mode && first) {
    std::string m0 = "InternalGraphicsMode " + std::to_string(*mode);
    o.rule_disables = *mode == 0 || (*mode != 1 && o.display_found && *first);
    if (*mode == 0) o.rule = m0 + ": always disabled";
    else if (*mode == 1) o.rule = m0 + ": always enabled";
    else if (o.display_found && *first) o.rule = m0 + " (automatic), a VGA controller found and ExternalDisplayFirst 1: disabled";
    else if (o.display_found) o.rule = m0 + " (automatic), ExternalDisplayFirst 0: the internal graphics stays";
    else o.rule = m0 + " (automatic), no VGA controller found: the internal graphics stays";
  }
}

namespace {

// Rule: MmioSize's threshold rows, highest first.
constexpr MmioRow kMmioRows[] = {{0x40000000, 2048, "total >= 0x40000000 (1 GB or more)"},
                                 {0x30000000, 1792, "total >= 0x30000000 (768 MB to below 1 GB)"},
                                 {0x20000000, 1536, "total >= 0x20000000 (512 MB to below 768 MB)"},
                                 {0x10000000, 1280, "total >= 0x10000000 (256 MB to below 512 MB)"},
                                 {0, 1024, "total below 0x10000000 (256 MB)"}};

}  // namespace

const MmioRow& MmioRowFor(uint32_t total) {
  for (const auto& r : kMmioRows) {
    if (total >= r.min_total) return r;
  }
  return kMmioRows[std::size(kMmioRows) - 1];
}

const MmioRow* MmioRowOf(uint64_t mmio_size) {
  for (const auto& r : kMmioRows) {
    if (r.mmio_size == mmio_size) return &r;
  }
  return nullptr;
}

// Rule: the graphics rule against the device enable; MmioSize against the
// BARs the walks sized (without KeepMmioSize).
std::vector<std::string> CheckSizing(Boot& boot, const SizingOutcome& o) {
  std::vector<std::string> errors;
  if (!boot.machine().trace_enabled) return errors;  // the walks are read off the trace
  if (o.igd_present && o.rule_disables && *o.rule_disables == o.igd_enabled) {
    errors.push_back(std::string("the rule ") + (o.igd_enabled ? "disables" : "keeps") +
                     " the internal graphics, its device enable is " + (o.igd_enabled ? "set" : "clear"));
  }
  if (o.mmio_size && o.keep_mmio_size && *o.keep_mmio_size == 0) {
    uint64_t expected = MmioRowFor(o.total).mmio_size;
    if (*o.mmio_size != expected) {
      errors.push_back("the BARs sized add up to " + Hex(o.total, 8) + " (MmioSize " + std::to_string(expected) +
                       "), the module wrote MmioSize " + std::to_string(*o.mmio_size));
    }
  }
  return errors;
}

// Rule: sizing restores every BAR it probed.
std::vector<std::string> ChangedBars(Boot& boot, size_t* checked) {
  std::vector<std::string> changed;
  std::map<std::pair<std::string, uint32_t>, uint32_t> now;
  for (const auto& b : SnapshotBars(boot.machine().pci())) now[{b.path, b.offset}] = b.value;
  *checked = 0;
  for (const auto& b : boot.bars_before) {
    ++*checked;
    auto it = now.find({b.path, b.offset});
    if (it != now.end() && it->second != b.value) {
      changed.push_back(b.path + "+" + Hex(b.offset, 2) + ": " + Hex(b.value, 8) + " -> " + Hex(it->second, 8));
    }
  }
  return changed;
}

// ---- Saved data ----

// Rule: the saved-data rule.
SavedDataReading ReadSavedDataRule(Boot& boot) {
  SavedDataReading r;
  if (!boot.sa_peg_data_before) return r;
  const std::vector<uint8_t>& saved = *boot.sa_peg_data_before;
  auto byte = [&](size_t i) -> unsigned { return i < saved.size() ? saved[i] : 0; };  // a short variable reads as 0
  auto revision = PolicyValueOf(boot.policy_before, "Revision").value_or(0);
  auto search = PolicyValueOf(boot.policy_before, "PegPresetSearch").value_or(0);
  r.state = SavedState::kIgnored;
  if (!boot.peg_data_hob) {
    r.why = revision < kPegDataHobMinRevision ? SavedWhy::kRevision : SavedWhy::kNoRecord;
    return r;
  }
  if ((*boot.peg_data_hob)[kPegDataHobSavedValidByte] == 0) {
    r.why = SavedWhy::kInvalid;
    return r;
  }
  // The saved identities and presets go when PegPresetSearch changed to a value other than 1.
  if (byte(kSaPegDataPresetSearchByte) != search && search != 1) {
    r.why = SavedWhy::kPresetSearchChanged;
  } else {
    r.state = SavedState::kUsed;
  }
  // The saved LinkDownMask stands when PegUseSavedLinkState and LPC 0xa2 bit 5 allow.
  RegisterFile* lpc = boot.machine().Function(0, 31, 0);
  r.link_down_mask_stands = PolicyValueOf(boot.policy_before, "PegUseSavedLinkState").value_or(0) != 0 &&
                            lpc != nullptr && kLpcSavedLinkStateValid.Of(lpc->Peek(kLpcSavedLinkState)) != 0;
  r.link_down_mask = (uint8_t)byte(kSaPegDataLinkDownMaskByte);
  return r;
}

}  // namespace sim
