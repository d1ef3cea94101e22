// PegDataHob: what PEG bring-up learned this boot, seeded from SaPegData of
// the previous boot.
#pragma once

#include "linkforge/core/policy.h"
#include "uefi/pei.h"

namespace linkforge {

inline constexpr EFI_GUID kPegDataHobGuid = {
    0x5F5D3502, 0x8A4B, 0x40CA, {0x88, 0xA2, 0x23, 0x05, 0x42, 0x7A, 0x13, 0x1A}};
inline constexpr EFI_GUID kSaPegDataVariableGuid = {
    0xC4975200, 0x64F1, 0x4FB6, {0x97, 0x73, 0xF6, 0xA9, 0xF8, 0x9D, 0x98, 0x5E}};
inline constexpr CHAR16 kSaPegDataVariableName[] = u"SaPegData";

#pragma pack(push, 1)

// Variable image: exactly HOB bytes 24..47.
struct SaPegData {
  UINT32 EndpointId[3];       // identity dword behind D1:F0, D1:F1, D1:F2
  UINT8 BundlePreset[8];      // endpoint Tx preset per two-lane bundle of D1
  UINT8 PresetSearchSetting;  // PegPresetSearch when the record was made
  UINT8 LinkWaitDone;
  UINT8 LinkDownMask;         // bit clear = link up: 0 D1:F0, 1 D1:F1, 2 D1:F2, 3 D6:F0
  UINT8 Reserved;             // carried, never interpreted
};

struct PegDataHob {
  EFI_HOB_GUID_TYPE Header;  // type 4, length 52, Name = kPegDataHobGuid
  SaPegData Saved;           // 24..47
  UINT8 S3ResumeSmiValue;    // 48
  UINT8 SavedDataValid;      // 49
  UINT8 Reserved50[2];
};

#pragma pack(pop)

static_assert(sizeof(SaPegData) == 24);
static_assert(sizeof(PegDataHob) == 52);
static_assert(offsetof(PegDataHob, Saved) == 24);
static_assert(offsetof(PegDataHob, Saved) + offsetof(SaPegData, BundlePreset) == 36);
static_assert(offsetof(PegDataHob, Saved) + offsetof(SaPegData, PresetSearchSetting) == 44);
static_assert(offsetof(PegDataHob, Saved) + offsetof(SaPegData, LinkWaitDone) == 45);
static_assert(offsetof(PegDataHob, Saved) + offsetof(SaPegData, LinkDownMask) == 46);
static_assert(offsetof(PegDataHob, S3ResumeSmiValue) == 48);
static_assert(offsetof(PegDataHob, SavedDataValid) == 49);

// Creates the HOB and loads and trims the saved record; null below revision
// 21 or when the HOB cannot be created.
PegDataHob* LoadPegDataRecord(const EFI_PEI_SERVICES** PeiServices, const AgentPolicy* Policy);

}  // namespace linkforge
