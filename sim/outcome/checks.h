// An independent reading of the module's rules, to catch disagreement
// between what the hardware saw and what the module stored. Each rule the
// outcome needs to read a second time is here and nowhere else: the
// derivers (peg.cpp, gen3.cpp, sizing.cpp, saved_data.cpp) and the causes
// call it, the renderings print its words and decide nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/hw/peg_margin.h"
#include "sim/hw/pci_registers.h"
#include "sim/outcome/outcome.h"

namespace sim {

// ---- The part ----

// Rule: the part's generation (host bridge Device ID bits 7:4, kept in place):
// 0x50 is the newer part, the one with 8 GT/s ports and Gen3 equalization.
inline constexpr unsigned kNewerPartGeneration = 0x50;
// Rule: the preset search runs from processor stepping 4 on.
inline constexpr unsigned kPresetSearchMinStepping = 4;

// ---- PEG bring-up ----

// Rule: PortDisableMask, one bit a port, set when the walk cleared the port's
// device enable (D1:F0 8, D1:F1 4, D1:F2 2, D6:F0 1).
struct PortDisableBit {
  uint8_t device, function;
  uint16_t device_enable;  // the port's bit of the host bridge's device enables
  unsigned mask_bit;       // its bit of PortDisableMask
};
inline constexpr PortDisableBit kPortDisableBits[] = {
    {1, 0, kDevenD1F0, 8}, {1, 1, kDevenD1F1, 4}, {1, 2, kDevenD1F2, 2}, {6, 0, kDevenD6F0, 1}};
unsigned PortDisableBitOf(uint8_t device, uint8_t function);
// The device enables the boot cleared (before, after), as PortDisableMask.
unsigned PortDisableMaskOf(uint32_t device_enable_before, uint32_t device_enable_after);

// Rule: the lanes of D1 each function gets under PegLaneConfig (0: x8 x4 x4,
// 2: x8 x8, 3: x16; 1 has no split rule): none when the function has no
// lanes there or the configuration has no rule.
struct LaneRange {
  unsigned first, last;
};
std::optional<LaneRange> PegLanesOf(unsigned lane_config, unsigned function);
// Rule: a D1 function the lane configuration gives no lanes (D1:F1 under 3,
// D1:F2 under 2 and 3): the walk leaves it without looking for a link.
bool PegPortHasNoLanes(unsigned lane_config, uint8_t device, uint8_t function);


// The link wait: at most ten passes; every pass but one that ends the wait
// early reads the host bridge's device enables, so the reads give the count.
inline constexpr unsigned kLinkWaitPasses = 10;
unsigned LinkWaitPasses(unsigned device_enable_reads);

// The walk's reads and the wait against what the module stored: an active
// port was visited, finished (0x1fc bit 21) and kept its device enable; a
// disabled port has Link Disable set; a link wait that ran set LinkWaitDone.
std::vector<std::string> CheckPegPorts(Boot& boot, const PegOutcome& peg);

// ---- Gen3 equalization ----

// Margin scoring: one margin test (the stress settings of one kind on one
// bundle between two trainings of its link) scores the step of its last
// setting when that ran clean, else 3; 0 for a code-table test that lost
// 8 GT/s.
unsigned MarginTestScore(const std::vector<const MarginEpisode*>& test);
// Which sum decides: the code-table sum alone with PegTableMarginOnly from
// policy revision 25, else table and offsets together.
bool TableMarginOnly(const std::vector<PolicyValue>& policy_before);
unsigned ScoreOf(const Gen3Candidate& c, bool table_only);
// The winner rule: the first candidate whose score is strictly greater than
// the best so far, from 0 (preset 7 when every score is 0).
unsigned WinnerBySums(const Gen3BundleOutcome& bundle, bool table_only);
// The candidates whose score equals the winner's.
std::vector<unsigned> TiedWithWinner(const Gen3BundleOutcome& bundle, bool table_only);
// The winner the sums pick against the preset the link equalized with and
// BundlePreset of the HOB; a re-applied preset against BundlePreset.
std::vector<std::string> CheckGen3Presets(Boot& boot, const std::vector<Gen3BundleOutcome>& bundles);
// The settling scan ends when no lane parameter still moves between two and
// four values, or after 1000 passes.
inline constexpr uint64_t kSettleMaxPasses = 1000;
// Rule: the settling scan compares a parameter's samples by their low six bits.
inline constexpr uint16_t kSettleSampleMask = 0x3F;
bool SettledByRule(const SettleOutcome& s);
// The order the search stresses its candidates in.
inline constexpr unsigned kPresetSearchOrder[] = {7, 3, 5};
// The rules in words, as the reports print them.
std::string MarginBundleRule();
std::string TieBreakRule();
// Where each D1 port's margin stress lands: its first interface bundle.
struct MarginBundleBase {
  const char* port;
  unsigned bundle;
};
inline constexpr MarginBundleBase kMarginBundleBase[] = {{"00:01.0", 0}, {"00:01.1", 4}, {"00:01.2", 6}};

// ---- Resource sizing ----

// DisplayFound: 1 when a PEG port routes VGA, 2 when a VGA controller sits
// under the PCH bridge or a root port, else 0.
uint32_t DisplayFoundByRule(const SizingOutcome& sizing);
// The graphics rule: InternalGraphicsMode 0 disables, 1 keeps, otherwise the
// internal graphics goes when a display was found and ExternalDisplayFirst
// is set; absent internal graphics is disabled whatever the mode. Fills
// `rule` (in words) and `rule_disables`.
void ReadGraphicsRule(const std::vector<PolicyValue>& policy_before, SizingOutcome& sizing);
// MmioSize from the BARs sized: the threshold row the total falls in.
struct MmioRow {
  uint32_t min_total;  // the row holds totals from here up to the next row's
  uint64_t mmio_size;  // MB
  const char* text;
};
const MmioRow& MmioRowFor(uint32_t total);
// The row that gives `mmio_size` MB, if one does.
const MmioRow* MmioRowOf(uint64_t mmio_size);
// The graphics rule against the device enable, the MmioSize rule against
// the MmioSize the module wrote (both read off the walks: only with a trace).
std::vector<std::string> CheckSizing(Boot& boot, const SizingOutcome& sizing);
// Sizing puts every BAR back as it found it: the BARs that differ from
// before the boot ("path+0xNN: before -> after"), `*checked` the BARs compared.
std::vector<std::string> ChangedBars(Boot& boot, size_t* checked);

// ---- Saved data ----

// Rule: the module keeps its PegDataHob (and reads SaPegData) from policy
// revision 21 on.
inline constexpr uint64_t kPegDataHobMinRevision = 21;
// Rule: SaPegData is 24 bytes; byte 20 the PegPresetSearch it was made with, byte 22
// its LinkDownMask. SavedDataValid is byte 49 of the HOB.
inline constexpr size_t kSaPegDataBytes = 24;
inline constexpr size_t kSaPegDataPresetSearchByte = 20;
inline constexpr size_t kSaPegDataLinkDownMaskByte = 22;
inline constexpr size_t kPegDataHobSavedValidByte = 49;

// The saved-data rule: SaPegData stands when the boot created its record
// (policy revision 21 on) and found it valid; its identities and presets go
// when PegPresetSearch changed to a value other than 1; its LinkDownMask
// stands with PegUseSavedLinkState and LPC 0xa2 bit 5.
struct SavedDataReading {
  SavedState state = SavedState::kAbsent;
  std::optional<SavedWhy> why;
  bool link_down_mask_stands = false;
  uint8_t link_down_mask = 0;  // the saved mask (byte 22)
};
SavedDataReading ReadSavedDataRule(Boot& boot);

}  // namespace sim
