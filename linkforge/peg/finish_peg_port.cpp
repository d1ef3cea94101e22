// The last settings of a port that stays in use, and the retrain of its link.
#include "linkforge/core/host_bridge.h"
#include "linkforge/peg/peg.h"

namespace linkforge {

namespace {
// Register 0x1FC of the port and of the DMI window take the same bit when a
// port stays in use; what it switches is the hardware's.
constexpr PciRegister32 kPort1FC{0x1FC};
constexpr WindowRegister32 kDmi1FC{0x1FC};
constexpr UINT32 k1FCPortInUse = 1u << 21;
constexpr PciRegister32 kPortD34{0xD34};
constexpr PciRegister32 kPort228{0x228};
constexpr PciRegister32 kPort22C{0x22C};
}  // namespace

VOID FinishPegPort(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Generation, UINT8 Stepping) {
  UINT32 dmi = DmiWindowBase();
  if (dmi != 0) WindowOr(dmi, kDmi1FC, k1FCPortInUse);
  PciOr32(Bus, Device, Function, kPort1FC, k1FCPortInUse);
  BOOLEAN newer = Generation == kGenerationNewer;
  if (!(newer && Stepping >= 4)) {
    PciOr32(Bus, Device, Function, kPortD34, 1u << 6);
    PciOr32(Bus, Device, Function, kPort250, 1u << 7);
  }
  if (newer) {
    PciAndOr32(Bus, Device, Function, kPort22C, 0xFFFF0000, 0x403C);
    PciAndOr32(Bus, Device, Function, kPort228, 0xFFFFFF00, 0x1C);
  }

  if (!PegLinkUp(Bus, Device, Function)) return;
  PciOr8(Bus, Device, Function, ByteOf<0>(kLinkControl), kLinkControlRetrainLink);
  // Bounded: a Link Training bit that never clears does not stop the boot.
  for (UINT32 reads = 0; reads < kPegPollReads; ++reads) {
    if ((PciRead16(Bus, Device, Function, kLinkStatus) & kLinkStatusTraining) == 0) return;
  }
}

}  // namespace linkforge
