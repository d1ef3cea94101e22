// The platform's PPIs for the hub's end of DMI, as LinkForge reads them.
// Native pointer fields, so the layout is the target's on IA-32 and still
// usable by the 64-bit host model.
#pragma once

#include "uefi/pei.h"

namespace linkforge {

inline constexpr EFI_GUID kHubWindowPpiGuid = {
    0x22074E71, 0xBCCC, 0x4517, {0x87, 0x57, 0x79, 0x95, 0xED, 0xFD, 0x80, 0x32}};
inline constexpr EFI_GUID kHubDmiPpiGuid = {
    0xE8C7CE14, 0x1EED, 0x48FD, {0x83, 0x47, 0x8E, 0x55, 0x41, 0x10, 0xC0, 0xD9}};
inline constexpr EFI_GUID kDmiTcVcPpiGuid = {
    0xED097352, 0x9041, 0x445A, {0x80, 0xB6, 0xB2, 0x9D, 0x50, 0x9E, 0x88, 0x45}};

// The hub's register window; its byte 0x21A4, bits 3:0, is the hub's DMI speed.
struct HubWindowPpi {
  UINT32 Revision;
  UINT32 RegisterBase;
};

typedef EFI_STATUS(EFIAPI* HUB_DMI_SETUP)(const EFI_PEI_SERVICES** PeiServices);

struct HubDmiPpi {
  UINTN Revision;
  HUB_DMI_SETUP HubVcSetup;    // hub's VC resources, before negotiation is awaited
  HUB_DMI_SETUP HubGen2Setup;  // hub's side of 5 GT/s, before the agent allows it
};

struct DmiVcEntry {
  UINT8 Enable;  // 1 = enabled
  UINT8 VcId;    // 0..7
};

inline constexpr UINTN kDmiTrafficClasses = 8;
inline constexpr UINTN kDmiVcEntries = 4;

struct DmiTcVcPpi {
  UINT32 TcVcMap[kDmiTrafficClasses];  // TC0..TC7: the VcEntry index carrying it
  DmiVcEntry VcEntry[kDmiVcEntries];
};

static_assert(offsetof(HubWindowPpi, RegisterBase) == 4);
static_assert(offsetof(DmiTcVcPpi, TcVcMap) == 0);
static_assert(offsetof(DmiTcVcPpi, VcEntry) == 32);
static_assert(sizeof(DmiVcEntry) == 2);
#if defined(__i386__)
static_assert(offsetof(HubDmiPpi, HubVcSetup) == 4);
static_assert(offsetof(HubDmiPpi, HubGen2Setup) == 8);
#endif

}  // namespace linkforge
