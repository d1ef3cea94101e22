// Tuning values chosen by which PEG ports end up disabled.
#include "linkforge/core/host_bridge.h"
#include "linkforge/peg/peg.h"

namespace linkforge {

namespace {
// Indexed by PortDisableMask = D1:F0 x 8 + D1:F1 x 4 + D1:F2 x 2 + D6:F0.
struct PortMaskTuning {
  // The newer generation takes the first two columns, one per MCH register; other generations that
  // pass the entry check take MchOther alone.
  UINT32 MchNewer;
  UINT32 SecondNewer;
  UINT32 MchOther;
};
constexpr PortMaskTuning kPortMaskTuning[16] = {
    {0xB1327851, 17, 0xB1494851},  // 0
    {0xB1127851, 18, 0xB10A4851},  // 1
    {0xB123F851, 18, 0xB1424851},  // 2
    {0xB103F851, 19, 0xB102D851},  // 3
    {0xB12C7851, 16, 0xB1685851},  // 4
    {0xB10C7851, 23, 0xB10C7851},  // 5
    {0xB1207851, 25, 0xB1607851},  // 6
    {0xB1007851, 26, 0xB1007851},  // 7
    {0xB1327851, 17, 0xB1494851},  // 8: as 0
    {0xB1327851, 17, 0xB1494851},  // 9
    {0xB1327851, 17, 0xB1494851},  // 10
    {0xB1327851, 17, 0xB1494851},  // 11
    {0xB1327851, 17, 0xB1494851},  // 12
    {0xB1327851, 17, 0xB1494851},  // 13
    {0xB1E00851, 26, 0xB1E00851},  // 14
    {0xB124F851, 23, 0xB124F851},  // 15
};
constexpr PciRegister32 kPort320{0x320};
constexpr UINT32 kPort320Value = 0x30073007;
}  // namespace

VOID ApplyPortMaskSettings(BOOLEAN DisableD1F0, BOOLEAN DisableD1F1, BOOLEAN DisableD1F2, BOOLEAN DisableD6F0,
                           UINT8 Generation, UINT16 PlatformType) {
  if (Generation == 0 && PlatformType != 2) return;
  UINT32 key = (DisableD1F0 ? 8u : 0u) | (DisableD1F1 ? 4u : 0u) | (DisableD1F2 ? 2u : 0u) | (DisableD6F0 ? 1u : 0u);
  const PortMaskTuning& t = kPortMaskTuning[key];
  UINT32 mch = MchWindowBase();
  BOOLEAN newer = Generation == kGenerationNewer;
  if (mch != 0) WindowWrite(mch, kMchPortMaskTuning, newer ? t.MchNewer : t.MchOther);
  if (!newer) return;
  if (mch != 0) WindowWrite(mch, kMchPortMaskTuning2, t.SecondNewer);
  // Every port, disabled ones included.
  for (UINTN i = 0; i < kPegPortCount; ++i) PciWrite32(0, kPegPorts[i].Device, kPegPorts[i].Function, kPort320, kPort320Value);
}

}  // namespace linkforge
