// First phase: platform ID, platform type and the three register-window bases.
#include "linkforge/core/host_bridge.h"
#include "linkforge/core/phases.h"

namespace linkforge {

namespace {
constexpr UINT32 kPlatformIdStepEnable = 1u << 10;  // host bridge 0xE4 bit 10
constexpr UINT32 kMsrPlatformId = 0x17;

// Device ID bits 3:2: 00 -> 0, 01 -> 1, 10 -> 2. The undefined 11 is kept
// as 3: it selects neither variant 1 nor variant 2 of the later phases, and
// readers of the policy still see the code the hardware reported.
UINT16 PlatformTypeFromDeviceId(UINT16 DeviceId) { return (UINT16)((DeviceId >> 2) & 0x3); }
}  // namespace

VOID EarlyHostBridgeSetup(AgentPolicy* Policy) {
  PlatformData* platform = GetPlatformData(Policy);

  // Platform-ID step: MSR 0x17 bits 52:50 = 100b gives 1, anything else 0.
  if (PciRead16(0, 0, 0, WordOf<0>(kHostBridgeCapability0)) & kPlatformIdStepEnable) {
    UINT8 id = (UINT8)(ShiftRight64(ReadMsr(kMsrPlatformId), 50) & 0x7);
    PciAndOr8(0, 0, 0, kHostBridgePlatformId, 0xF8, id == 4 ? 1 : 0);
  }

  platform->PlatformType = PlatformTypeFromDeviceId(HostBridgeDeviceId());

  // Bit 0 enables each window; all three lie below 4 GB. A base that is
  // not usable, or that overlaps a window placed before it, is not
  // programmed: the window stays as the hardware has it (off after reset),
  // and every phase skips what it would do through it.
  struct Window {
    PciRegister32 Low, High;
    UINT32 Base, Size;
  } windows[] = {
      {kHostBridgeMchBar, kHostBridgeMchBarHigh, platform->MchWindowBase, kMchWindowSize},
      {kHostBridgeDmiBar, kHostBridgeDmiBarHigh, platform->DmiWindowBase, kDmiWindowSize},
      {kHostBridgeAuxBar, kHostBridgeAuxBarHigh, platform->AuxWindowBase, kAuxWindowSize},
  };
  BOOLEAN placed[3] = {FALSE, FALSE, FALSE};
  for (UINTN i = 0; i < 3; ++i) {
    const Window& w = windows[i];
    BOOLEAN usable = WindowBaseUsable(w.Base, w.Size);
    for (UINTN j = 0; j < i && usable; ++j) {
      const Window& o = windows[j];
      usable = !placed[j] || w.Base + w.Size <= o.Base || o.Base + o.Size <= w.Base;
    }
    if (!usable) continue;
    PciWrite32(0, 0, 0, w.Low, w.Base + kWindowEnable);
    PciWrite32(0, 0, 0, w.High, 0);
    placed[i] = TRUE;
  }

  if (placed[0]) WindowOr(platform->MchWindowBase, kMchWindowControl, 0x1);
}

}  // namespace linkforge
