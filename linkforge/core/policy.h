// AgentPolicy: the platform's policy PPI, byte-packed with 32-bit pointers,
// and the revision gates of its newer fields.
#pragma once

#include "uefi/base.h"

namespace linkforge {

// Defines the policy block that the entry and the memory-discovered callback locate through this
// GUID. The root structure carries a revision byte and four 32-bit addresses, which the Get
// functions turn into typed pointers to the sub-structures. Settings flow from there into the
// phases, and phase 1 also writes a result back. Fields added by later revisions go through the
// Policy functions, which compare Revision first and otherwise return a default or FALSE. The
// layout is byte-exact, so the packing and the offset assertions belong together.
inline constexpr EFI_GUID kAgentPolicyGuid = {
    0x150CE416, 0xEE63, 0x46B6, {0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37}};

#pragma pack(push, 1)

// Both input and output: EarlyHostBridgeSetup reads the three bases and stores PlatformType here,
// so the block must be in writable memory.
struct PlatformData {
  UINT8 Reserved0[4];
  // Used only if nonzero, a multiple of the 0x8000 window size and clear of bus 0's configuration
  // space. A base ending in 0x4000 fails the alignment test and leaves the window unprogrammed.
  // This window is placed first, so when bases overlap, the DMI or Aux window is the one dropped.
  UINT32 MchWindowBase;     // 4
  UINT32 DmiWindowBase;     // 8
  UINT32 AuxWindowBase;     // 12
  UINT8 Reserved16[21];
  // Written by phase 1 from Device ID bits 3:2, giving 0 to 3; a Device ID ending in 0x8 gives 2.
  // The odd offset, 16 + 21 = 37, exists only because of the packing.
  UINT16 PlatformType;      // 37
  UINT8 Reserved39[6];
  UINT8 S3ResumeSmiValue;   // 45
};

struct GraphicsConfig {
  UINT16 MmioSize;              // 0
  UINT16 GttSize;               // 2
  UINT8 GraphicsMemorySize;     // 4
  UINT8 KeepPegPortsEnabled;    // 5
  UINT8 InternalGraphicsMode;   // 6
  UINT8 ExternalDisplayFirst;   // 7
  UINT8 ApertureSize;           // 8
};

struct MemoryMapConfig {
  UINT8 Reserved0[5];
  UINT8 KeepMmioSize;  // 5
};

// Fields of later revisions sit among older ones, some in former gaps, so position says nothing
// about availability: the hint array at 76 needs revision 20, while the bytes at 93 to 95 need 22.
// Read gated fields through the functions below.
struct LinkConfig {
  UINT8 DmiVc1Enable;                 // 0
  UINT8 DmiVc2Enable;                 // 1
  UINT8 DmiVc3Enable;                 // 2
  UINT8 DmiGen2Enable;                // 3
  UINT8 PegMaxLinkSpeed[4];           // 4
  UINT8 PegEqPresetEnable;            // 8
  UINT8 PegRootPortTxPreset[16];      // 9
  UINT8 PegEndpointTxPreset[16];      // 25
  UINT8 PegRxCalibration;             // 41
  UINT8 PegEqModeSelect;              // 42
  UINT8 PegPresetSearch;              // 43
  UINT16 PegSearchDwellMs;            // 44
  UINT8 PegTableMarginRepeats;        // 46
  UINT8 PegTableMarginStart;          // 47
  UINT8 LinkRecipeProfile;            // 48
  // Keeps the next array in place: 49 + 27 = 76. A field carved out of this gap must shrink it by
  // the same number of bytes.
  UINT8 Reserved49[27];
  UINT8 PegEndpointRxHint[16];        // 76
  UINT8 PegUseSavedLinkState;         // 92
  UINT8 PegLaneSelectEnable;          // 93
  UINT8 PegLaneSelect;                // 94
  UINT8 PegSearchAlways;              // 95
  UINT8 PegOffsetMarginRepeats;       // 96
  UINT8 PegOffsetMarginStart;         // 97
  UINT8 PegTableMarginOnly;           // 98
  UINT8 PegC38Bit26;                  // 99
  UINT8 PegBundleTuning;              // 100
  UINT8 PegBundleTuningPerBundle[8];  // 101
};

// The one-byte Revision puts the addresses at 1, 5, 9 and 13. They are integers because a native
// pointer in a 64-bit build would take 8 bytes and move every later field.
struct AgentPolicy {
  UINT8 Revision;          // 0
  UINT32 PlatformData;     // 1: 32-bit pointer
  UINT32 GraphicsConfig;   // 5
  UINT32 MemoryMapConfig;  // 9
  UINT32 LinkConfig;       // 13
  UINT8 Reserved17[5];
  // Read only when Device ID bits 7:4 equal 5: zero sets bit 25 of the MCH memory control
  // register, any other value clears it.
  UINT8 MemoryDiscoveredFlag;  // 22
};

#pragma pack(pop)

// A shifted field would still compile and silently read a neighbour's byte, so the offsets are
// checked at build time.
static_assert(offsetof(PlatformData, MchWindowBase) == 4);
static_assert(offsetof(PlatformData, DmiWindowBase) == 8);
static_assert(offsetof(PlatformData, AuxWindowBase) == 12);
static_assert(offsetof(PlatformData, PlatformType) == 37);
static_assert(offsetof(PlatformData, S3ResumeSmiValue) == 45);
static_assert(offsetof(GraphicsConfig, GttSize) == 2);
static_assert(offsetof(GraphicsConfig, GraphicsMemorySize) == 4);
static_assert(offsetof(GraphicsConfig, KeepPegPortsEnabled) == 5);
static_assert(offsetof(GraphicsConfig, InternalGraphicsMode) == 6);
static_assert(offsetof(GraphicsConfig, ExternalDisplayFirst) == 7);
static_assert(offsetof(GraphicsConfig, ApertureSize) == 8);
static_assert(offsetof(MemoryMapConfig, KeepMmioSize) == 5);
static_assert(offsetof(LinkConfig, DmiGen2Enable) == 3);
static_assert(offsetof(LinkConfig, PegMaxLinkSpeed) == 4);
static_assert(offsetof(LinkConfig, PegEqPresetEnable) == 8);
static_assert(offsetof(LinkConfig, PegRootPortTxPreset) == 9);
static_assert(offsetof(LinkConfig, PegEndpointTxPreset) == 25);
static_assert(offsetof(LinkConfig, PegRxCalibration) == 41);
static_assert(offsetof(LinkConfig, PegEqModeSelect) == 42);
static_assert(offsetof(LinkConfig, PegPresetSearch) == 43);
static_assert(offsetof(LinkConfig, PegSearchDwellMs) == 44);
static_assert(offsetof(LinkConfig, PegTableMarginRepeats) == 46);
static_assert(offsetof(LinkConfig, PegTableMarginStart) == 47);
static_assert(offsetof(LinkConfig, LinkRecipeProfile) == 48);
static_assert(offsetof(LinkConfig, PegEndpointRxHint) == 76);
static_assert(offsetof(LinkConfig, PegUseSavedLinkState) == 92);
static_assert(offsetof(LinkConfig, PegLaneSelectEnable) == 93);
static_assert(offsetof(LinkConfig, PegLaneSelect) == 94);
static_assert(offsetof(LinkConfig, PegSearchAlways) == 95);
static_assert(offsetof(LinkConfig, PegOffsetMarginRepeats) == 96);
static_assert(offsetof(LinkConfig, PegOffsetMarginStart) == 97);
static_assert(offsetof(LinkConfig, PegTableMarginOnly) == 98);
static_assert(offsetof(LinkConfig, PegC38Bit26) == 99);
static_assert(offsetof(LinkConfig, PegBundleTuning) == 100);
static_assert(offsetof(LinkConfig, PegBundleTuningPerBundle) == 101);
// 101 + 8 = 109. This also catches bytes appended after the last array, which no offset check
// would notice.
static_assert(sizeof(LinkConfig) == 109);
static_assert(offsetof(AgentPolicy, PlatformData) == 1);
static_assert(offsetof(AgentPolicy, GraphicsConfig) == 5);
static_assert(offsetof(AgentPolicy, MemoryMapConfig) == 9);
static_assert(offsetof(AgentPolicy, LinkConfig) == 13);
static_assert(offsetof(AgentPolicy, MemoryDiscoveredFlag) == 22);

// Sub-structures are reached through their 32-bit pointers, as on the target.
inline PlatformData* GetPlatformData(const AgentPolicy* Policy) {
  // The cast through UINTN zero-extends the address where pointers are wider. The result is
  // writable even though Policy is const, which phase 1 relies on; a zero address becomes a null
  // pointer.
  return (PlatformData*)(UINTN)Policy->PlatformData;
}
inline GraphicsConfig* GetGraphicsConfig(const AgentPolicy* Policy) {
  return (GraphicsConfig*)(UINTN)Policy->GraphicsConfig;
}
inline MemoryMapConfig* GetMemoryMapConfig(const AgentPolicy* Policy) {
  return (MemoryMapConfig*)(UINTN)Policy->MemoryMapConfig;
}
inline LinkConfig* GetLinkConfig(const AgentPolicy* Policy) {
  return (LinkConfig*)(UINTN)Policy->LinkConfig;
}

// ---- Revision gates -----------------------------------------------------------
// A gated field is read only when Revision reaches its gate; below it the
// module uses the stated default and never touches the field's bytes.
inline constexpr UINT8 kRevisionEndpointRxHint = 20;      // PegEndpointRxHint, else hint 2
inline constexpr UINT8 kRevisionPegDataRecord = 21;       // PegDataHob and SaPegData
inline constexpr UINT8 kRevisionLaneSelect = 22;          // PegLaneSelect*, PegSearchAlways
inline constexpr UINT8 kRevisionS3SmiInRecord = 23;       // S3ResumeSmiValue into the HOB, else 0
inline constexpr UINT8 kRevisionOffsetMargin = 25;        // PegOffsetMargin*, PegTableMarginOnly
inline constexpr UINT8 kRevisionC38Bit26 = 26;            // PegC38Bit26, else not set
// The single value counts for this revision alone; from 28 on the per-bundle array replaces it.
inline constexpr UINT8 kRevisionBundleTuning = 27;        // PegBundleTuning (exactly 27)
inline constexpr UINT8 kRevisionBundleTuningPerBundle = 28;  // PegBundleTuningPerBundle

inline constexpr UINT8 kDefaultEndpointRxHint = 2;
inline constexpr UINT8 kDefaultBundleTuning = 12;
inline constexpr UINT8 kDefaultOffsetMarginRepeats = 2;
inline constexpr UINT8 kDefaultOffsetMarginStart = 20;

inline BOOLEAN PolicyHasPegDataRecord(const AgentPolicy* P) { return P->Revision >= kRevisionPegDataRecord; }
inline BOOLEAN PolicyHasLaneSelect(const AgentPolicy* P) { return P->Revision >= kRevisionLaneSelect; }
inline BOOLEAN PolicyHasS3SmiInRecord(const AgentPolicy* P) { return P->Revision >= kRevisionS3SmiInRecord; }

inline UINT8 PolicyEndpointRxHint(const AgentPolicy* P, UINTN Lane) {
  // Lane indexes a 16-entry array, so it must be 0 to 15. Only the chosen arm is evaluated: at
  // revision 19 every lane gets 2 and LinkConfig is not dereferenced.
  return P->Revision >= kRevisionEndpointRxHint ? GetLinkConfig(P)->PegEndpointRxHint[Lane]
                                                : kDefaultEndpointRxHint;
}
inline UINT8 PolicyOffsetMarginRepeats(const AgentPolicy* P) {
  return P->Revision >= kRevisionOffsetMargin ? GetLinkConfig(P)->PegOffsetMarginRepeats
                                              : kDefaultOffsetMarginRepeats;
}
inline UINT8 PolicyOffsetMarginStart(const AgentPolicy* P) {
  return P->Revision >= kRevisionOffsetMargin ? GetLinkConfig(P)->PegOffsetMarginStart
                                              : kDefaultOffsetMarginStart;
}
inline UINT8 PolicyTableMarginOnly(const AgentPolicy* P) {
  return P->Revision >= kRevisionOffsetMargin ? GetLinkConfig(P)->PegTableMarginOnly : 0;
}
inline BOOLEAN PolicyC38Bit26(const AgentPolicy* P) {
  // The revision test must stay first, as && then skips the field read below 26. Only the value 1
  // enables; 2 or 0xFF counts as off.
  return P->Revision >= kRevisionC38Bit26 && GetLinkConfig(P)->PegC38Bit26 == 1;
}
// Tuning value of bundle b of device 1 (before the stepping rule of the recipe).
inline UINT8 PolicyBundleTuning(const AgentPolicy* P, UINTN Bundle) {
  // Newest layout first: for bundle 3, revision 28 returns array entry 3, revision 27 the shared
  // value, and revision 26 returns 12. Bundle must be 0 to 7.
  if (P->Revision >= kRevisionBundleTuningPerBundle) return GetLinkConfig(P)->PegBundleTuningPerBundle[Bundle];
  if (P->Revision == kRevisionBundleTuning) return GetLinkConfig(P)->PegBundleTuning;
  return kDefaultBundleTuning;
}
inline BOOLEAN PolicySearchAlways(const AgentPolicy* P) {
  return PolicyHasLaneSelect(P) && GetLinkConfig(P)->PegSearchAlways == 1;
}

}  // namespace linkforge
