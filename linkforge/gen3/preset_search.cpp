// The Gen3 preset search over the B0:D1 ports, and the capability walk it
// uses to find the endpoint's own link speed.
#include "linkforge/gen3/preset_search.h"

#include "linkforge/gen3/lane_params.h"
#include "linkforge/gen3/margin.h"
#include "linkforge/gen3/port_registers.h"

namespace linkforge {

namespace {

// The search's settings, with the revision-gated defaults resolved once.
struct SearchSettings {
  UINT32 DwellMs;
  UINT32 TableRepeats, TableStart;
  UINT32 OffsetRepeats, OffsetStart;
  BOOLEAN TableOnly;
  BOOLEAN SearchAlways;
  UINT8 Stepping;
  UINT32 LaneConfig;
};

struct SearchContext {
  const EFI_PEI_SERVICES** PeiServices;
  const EFI_PEI_STALL_PPI* StallPpi;
  SearchSettings Settings;
};

UINT32 SetSpeed(const SearchContext* C, UINT32 Function, UINT32 Speed) {
  return SetLinkSpeed(C->PeiServices, C->StallPpi, 0, 1, Function, Speed);
}

// Back through 2.5 GT/s and up to 8 GT/s with Perform Equalization set, so the
// link re-equalizes with the endpoint preset now programmed for the bundle.
VOID EqualizeWithPreset(const SearchContext* C, UINT32 Function, UINT32 Bundle, UINT8 Preset) {
  SetSpeed(C, Function, kSpeed2_5);
  PciOr32(0, 1, Function, kLinkControl3, kLinkControl3PerformEqualization);
  SetBundlePreset(1, Preset, Function, Bundle);
  SetSpeed(C, Function, kSpeed8);
}

VOID MeasureCandidate(const SearchContext* C, UINT32 Function, UINT32 Bundle, PresetCandidate* Candidate) {
  const SearchSettings& s = C->Settings;
  // Stress goes to the bundle's lanes on the whole interface; its errors are
  // read in the port under test, numbered from the port's first lane.
  UINT32 marginBundle = PortBundleBase(Function) + Bundle;
  EqualizeWithPreset(C, Function, Bundle, Candidate->Preset);
  if ((PciRead16(0, 1, Function, kLinkStatus) & kLinkStatusSpeed) != kSpeed8) return;
  CheckBundleErrors(0, 1, Function, 0, s.LaneConfig);
  for (UINT32 r = 0; r < s.TableRepeats; ++r) {
    Candidate->TableSum += TableMarginTest(C->PeiServices, C->StallPpi, 0, 1, Function, s.DwellMs, s.TableStart,
                                           marginBundle, Bundle, s.LaneConfig);
    SetSpeed(C, Function, kSpeed2_5);
    SetSpeed(C, Function, kSpeed8);
  }
  for (UINT8 direction = 0; direction < 2; ++direction) {
    for (UINT32 r = 0; r < s.OffsetRepeats; ++r) {
      Candidate->OffsetSum[direction] += OffsetMarginTest(C->PeiServices, C->StallPpi, 0, 1, Function, s.DwellMs,
                                                          s.OffsetStart, marginBundle, direction, s.Stepping);
      SetSpeed(C, Function, kSpeed2_5);
      SetSpeed(C, Function, kSpeed8);
    }
  }
  CheckBundleErrors(0, 1, Function, 0, s.LaneConfig);
}

// Strictly greater wins: ties go to the earlier candidate, all zero to preset 7.
UINT8 ChooseWinner(const PresetCandidate* Candidates, BOOLEAN TableOnly) {
  UINT32 best = 0;
  UINT8 winner = Candidates[0].Preset;
  for (UINT32 i = 0; i < kPresetCandidates; ++i) {
    UINT32 total = Candidates[i].TableSum;
    if (!TableOnly) total += Candidates[i].OffsetSum[0] + Candidates[i].OffsetSum[1];
    if (total > best) {
      best = total;
      winner = Candidates[i].Preset;
    }
  }
  return winner;
}

UINT8 SearchBundle(const SearchContext* C, UINT32 Function, UINT32 Bundle) {
  PresetCandidate candidates[kPresetCandidates];
  for (UINT32 i = 0; i < kPresetCandidates; ++i) {
    candidates[i].Preset = kCandidatePresets[i];
    candidates[i].TableSum = 0;
    candidates[i].OffsetSum[0] = 0;
    candidates[i].OffsetSum[1] = 0;
  }
  for (UINT32 i = 0; i < kPresetCandidates; ++i) MeasureCandidate(C, Function, Bundle, &candidates[i]);
  return ChooseWinner(candidates, C->Settings.TableOnly);
}

// The endpoint's identity dword, read while the port's bus numbers point at
// bus 1; and whether the link and the endpoint both do 8 GT/s.
UINT32 ProbeEndpoint(UINT32 Function, BOOLEAN* Usable) {
  PciAndOr32(0, 1, Function, kBusNumbers, kPegBusNumbersKeep, kBusNumbersBus1);
  // A configuration write lets the endpoint capture its bus number.
  PciWrite16(1, 0, 0, kVendorId, 0);
  UINT32 identity = PciRead32(1, 0, 0, kIdentity);
  BOOLEAN usable = PegLinkUp(0, 1, Function);
  if (usable) {
    UINT8 cap = FindCapability(1, 0, 0, kPciExpressCapabilityId);
    usable = cap != 0 && (MmioRead32(ConfigAddress(1, 0, 0, (UINT32)cap + kPcieLinkCapabilities)) & kLinkCapabilitiesSpeed) == kSpeed8;
  }
  PciAndOr32(0, 1, Function, kBusNumbers, kBusNumbersKeep, 0);
  *Usable = usable;
  return identity;
}

VOID SearchPort(const SearchContext* C, UINT32 Function, PegDataHob* Record) {
  if ((PciRead32(0, 1, Function, kLinkCapabilities) & kLinkCapabilitiesSpeed) != kSpeed8) return;

  BOOLEAN usable;
  UINT32 identity = ProbeEndpoint(Function, &usable);

  // The identity is recorded before any measuring, usable link or not.
  BOOLEAN restored = FALSE, sameEndpoint = FALSE;
  if (Record != nullptr) {
    if (Record->SavedDataValid != 0) {
      restored = TRUE;
      sameEndpoint = Record->Saved.EndpointId[Function] == identity;
    }
    if (!(restored && sameEndpoint)) Record->Saved.EndpointId[Function] = identity;
  }
  if (!usable) return;

  UINT32 bundles = (PciRead16(0, 1, Function, kLinkStatus) & kLinkStatusWidth) >> kLinkStatusWidthShift;
  if (bundles > 1) bundles /= 2;
  // A width wider than the port's lanes must not reach past the record's
  // eight presets.
  UINT32 base = PortBundleBase(Function);
  if (bundles > 8 - base) bundles = 8 - base;

  BOOLEAN reuse = restored && sameEndpoint && !C->Settings.SearchAlways;
  for (UINT32 j = 0; j < bundles; ++j) {
    UINT8 preset;
    if (reuse) {
      preset = Record->Saved.BundlePreset[base + j];
    } else {
      preset = SearchBundle(C, Function, j);
      if (Record != nullptr) Record->Saved.BundlePreset[base + j] = preset;
    }
    EqualizeWithPreset(C, Function, j, preset);
    CheckBundleErrors(0, 1, Function, 0, C->Settings.LaneConfig);
  }
}

}  // namespace

UINT8 FindCapability(UINT32 Bus, UINT32 Device, UINT32 Function, UINT8 CapabilityId) {
  UINT32 p = PciRead8(Bus, Device, Function, kCapabilitiesPointer);
  if (p == 0xFF || p == 0) return 0;
  for (UINT32 hop = 0; hop < kMaxCapabilityHops; ++hop) {
    p &= 0xFC;
    if (MmioRead8(ConfigAddress(Bus, Device, Function, p)) == CapabilityId) return (UINT8)p;
    p = MmioRead8(ConfigAddress(Bus, Device, Function, p + 1));
    if (p == 0) return 0;
  }
  return 0;
}

VOID SearchGen3Presets(const EFI_PEI_SERVICES** PeiServices, const AgentPolicy* Policy,
                       const EFI_PEI_STALL_PPI* StallPpi, UINT8 Stepping, const PegPortTable* PortTable,
                       UINT32 LaneConfig, PegDataHob* Record) {
  const LinkConfig* link = GetLinkConfig(Policy);
  if (link->PegPresetSearch != 1) return;

  // One eligible D1 port opens the search for every visited port.
  BOOLEAN eligible = FALSE;
  for (UINT32 i = 0; i < kPegPortCount; ++i) {
    const PegPortEntry* e = &PortTable->Entry[i];
    if (e->Device == 6) continue;
    if (PciRead16(e->Bus, e->Device, e->Function, kVendorId) == kNoFunction) continue;
    UINT8 speed = link->PegMaxLinkSpeed[e->PortNumber & 3];
    if (speed == 0 || speed == kSpeed8) eligible = TRUE;
  }
  if (!eligible) return;

  SearchContext c;
  c.PeiServices = PeiServices;
  c.StallPpi = StallPpi;
  c.Settings.DwellMs = link->PegSearchDwellMs;
  c.Settings.TableRepeats = link->PegTableMarginRepeats;
  c.Settings.TableStart = link->PegTableMarginStart;
  c.Settings.OffsetRepeats = PolicyOffsetMarginRepeats(Policy);
  c.Settings.OffsetStart = PolicyOffsetMarginStart(Policy);
  c.Settings.TableOnly = PolicyTableMarginOnly(Policy) != 0;
  c.Settings.SearchAlways = PolicySearchAlways(Policy);
  c.Settings.Stepping = Stepping;
  c.Settings.LaneConfig = LaneConfig;

  // Functions visited while the mask, shifted once per function, is nonzero:
  // x16 visits F0; x8+x8 F0 and F1; the other configurations all three.
  UINT32 mask = ((~(2 * LaneConfig)) & 6) | 1;
  for (UINT32 function = 0; mask != 0 && function < 3; ++function, mask >>= 1) SearchPort(&c, function, Record);
}

}  // namespace linkforge
