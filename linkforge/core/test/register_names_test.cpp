// The module and the platform model name the same registers, fields and lane
// parameters in headers of their own (neither includes the other's). Where
// both decode one hardware fact, the two definitions must agree: a drift
// would have the model answer at a place the module never looks.
#include <gtest/gtest.h>

#include "linkforge/core/host_bridge.h"
#include "linkforge/dmi/dmi.h"
#include "linkforge/gen3/lane_params.h"
#include "linkforge/peg/peg.h"
#include "linkforge/sizing/sizing.h"
#include "sim/hw/host_bridge.h"
#include "sim/hw/peg_port.h"

namespace linkforge {
namespace {

// Every gated function's device enable, as the module clears it and as the
// model hides the function.
TEST(RegisterNames, DeviceEnablesAgree) {
  // The module and the model key this table differently: the module has one named mask per
  // function, the model a list searched by device and function number. Each row therefore carries
  // the device and function numbers that find its counterpart.
  struct Row {
    const char* name;
    UINT8 device, function;
    UINT16 module_bit;
  } rows[] = {
      {"D1:F0", 1, 0, kDeviceEnableD1F0}, {"D1:F1", 1, 1, kDeviceEnableD1F1}, {"D1:F2", 1, 2, kDeviceEnableD1F2},
      {"IGD", kIgdDevice, 0, kDeviceEnableIgd}, {"D6:F0", 6, 0, kDeviceEnableD6F0},
  };
  // The bits below mean the same thing only if both sides keep them in one register, so the offset
  // is compared before any of them.
  EXPECT_EQ(kHostBridgeDeviceEnable.Offset, sim::kHostBridgeDeviceEnable.offset);
  UINT16 peg = 0;
  for (const Row& r : rows) {
    // A function the model's table does not list leaves this at 0, so a nonzero module bit without
    // a counterpart fails the comparison instead of being skipped.
    uint16_t model = 0;
    for (const auto& g : sim::kDeviceEnableBits) {
      if (g.device == r.device && g.function == r.function) model = g.bit;
    }
    EXPECT_EQ(r.module_bit, model) << r.name;
    // Collects D1:F0 to D1:F2 and D6:F0. The graphics device has a bit in the same register but is
    // no PEG port, so its bit would make the combined mask differ from the module's.
    if (r.device != kIgdDevice) peg |= r.module_bit;
  }
  EXPECT_EQ(peg, kDeviceEnablePeg) << "the PEG mask is the four ports' bits";
}

// Registers both sides reach at a given width, and the fields they test.
TEST(RegisterNames, RegistersAndFieldsAgree) {
  // Both offsets count from the start of whatever space holds the register (configuration space, a
  // window), and widths are in bytes. The space itself is not compared, so a row must pair two
  // definitions of the same register.
  struct Row {
    const char* name;
    UINT32 module_offset, model_offset;
    unsigned module_width, model_width;
  } rows[] = {
      {"Link Control", kLinkControl.Offset, sim::kLinkControl.offset, 2, sizeof(uint16_t)},
      {"Link Status", kLinkStatus.Offset, sim::kLinkStatus.offset, 2, sizeof(uint16_t)},
      {"Slot Status", kSlotStatus.Offset, sim::kSlotStatus.offset, 2, sizeof(uint16_t)},
      {"Link Control 2", kLinkControl2.Offset, sim::kLinkControl2.offset, 2, sizeof(uint16_t)},
      {"Link Capabilities", kLinkCapabilities.Offset, sim::kLinkCapabilities.offset, 4, sizeof(uint32_t)},
      {"graphics control", kHostBridgeGraphicsControl.Offset, sim::kHostBridgeGraphicsControl.offset, 2,
       sizeof(uint16_t)},
      {"MCH window base", kHostBridgeMchBar.Offset, sim::kHostBridgeMchBar.offset, 4, sizeof(uint32_t)},
      {"DMI window base", kHostBridgeDmiBar.Offset, sim::kHostBridgeDmiBar.offset, 4, sizeof(uint32_t)},
      {"aux window base", kHostBridgeAuxBar.Offset, sim::kHostBridgeAuxBar.offset, 4, sizeof(uint32_t)},
      {"8 GT/s fuse", kHostBridgeCapability1.Offset, sim::kHostBridgeCapability1.offset, 4, sizeof(uint32_t)},
      {"MSAC", kIgdMsac.Offset, sim::kIgdMsac.offset, 1, sizeof(uint8_t)},
      {"saved link state", kLpcSavedLinkState.Offset, sim::kLpcSavedLinkState.offset, 1, sizeof(uint8_t)},
      {"port link state", kPortLinkState.Offset, sim::kPegLinkState.offset, 2, sizeof(uint16_t)},
      {"width apply", kPortWidthApply.Offset, sim::kPegWidthApply.offset, 2, sizeof(uint16_t)},
      {"DMI Link Capabilities", kDmiLinkCapabilities.Offset, sim::kDmiLinkCapabilities.offset, 4, sizeof(uint32_t)},
      {"DMI Link Control", kDmiLinkControl.Offset, sim::kDmiLinkControl.offset, 2, sizeof(uint16_t)},
      {"DMI Link Status", kDmiLinkStatus.Offset, sim::kDmiLinkStatus.offset, 2, sizeof(uint16_t)},
      {"Port VC Capability 1", kDmiPortVcCapability1.Offset, sim::kDmiPortVcCapability1.offset, 1, sizeof(uint8_t)},
      {"hub DMI speed", kHubDmiSpeed.Offset, sim::kHubDmiSpeed.offset, 1, sizeof(uint8_t)},
      {"lane-parameter access", kLaneParamAccess, sim::kLaneParamAccess.offset, 4, sizeof(uint32_t)},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names every row
  // that drifted.
  for (const Row& r : rows) {
    EXPECT_EQ(r.module_offset, r.model_offset) << r.name;
    EXPECT_EQ(r.module_width, r.model_width) << r.name;
  }
  // The VC registers are computed from an entry number, so all four entries are tried: entry 0
  // alone would check the base and miss a different stride. On the module's side Control runs
  // 0x14, 0x20, 0x2C, 0x38 and Status 0x1A, 0x26, 0x32, 0x3E.
  for (UINT32 n = 0; n < kDmiVcEntries; ++n) {
    EXPECT_EQ(DmiVcResourceControl(n).Offset, sim::VcResourceControl(n).offset) << "VC " << n;
    EXPECT_EQ(DmiVcResourceStatus(n).Offset, sim::VcResourceStatus(n).offset) << "VC " << n;
  }
  // Masks are compared in place, as they lie in the register, so a row catches a field that moved
  // as well as one that changed width. VC Negotiation Pending, for example, must be 0x2 on both
  // sides, not a one-bit field's unshifted 1.
  struct Bits {
    const char* name;
    uint32_t module_mask, model_mask;
  } bits[] = {
      {"Current Link Speed", kLinkStatusSpeed, sim::kLinkStatusSpeed.mask()},
      {"Negotiated Link Width", kLinkStatusWidth, sim::kLinkStatusWidth.mask()},
      {"Link Training", kLinkStatusTraining, sim::kLinkStatusTraining.mask()},
      {"Link Disable", kLinkControlLinkDisable, sim::kLinkControlDisable.mask()},
      {"Retrain Link", kLinkControlRetrainLink, sim::kLinkControlRetrain.mask()},
      {"Presence Detect State", kSlotStatusPresence, sim::kSlotStatusPresence.mask()},
      {"Max Link Speed", kLinkCapabilitiesSpeed, sim::kLinkCapabilitiesSpeed.mask()},
      {"Maximum Link Width", kLinkCapabilitiesWidth, sim::kLinkCapabilitiesWidth.mask()},
      {"VGA Enable and 16-bit decode", kBridgeControlVga, sim::kBridgeControlVga.mask()},
      {"8 GT/s fuse", kCapability1Gen3Off, sim::kCapability1Gen3Off.mask()},
      {"IVD", kGraphicsControlIvd, sim::kGgcIvd.mask()},
      {"saved link state valid", kLpcSavedLinkStateValid, sim::kLpcSavedLinkStateValid.mask()},
      {"link not up", kLinkStateNotUp, sim::kPegLinkStateNotUp.mask()},
      {"VC Negotiation Pending", kDmiVcNegotiationPending, sim::kVcNegotiationPending.mask()},
      {"window enable", kWindowEnable, sim::kWindowEnable},
  };
  for (const Bits& b : bits) EXPECT_EQ(b.module_mask, b.model_mask) << b.name;
}

// The lane parameters the module gives a role to are the ones the model's
// receivers react to or record.
TEST(RegisterNames, LaneParametersAgree) {
  // Most rows compare a parameter index, but "receiver settings" compares a count; with the first
  // index it fixes the whole receiver range. The module names only the lower index of the offset
  // pair while the model names both, so the + 1 row also proves that the model's two are adjacent
  // and in the expected direction.
  struct Row {
    const char* name;
    unsigned module_index, model_index;
  } rows[] = {
      {"first receiver setting", kLaneParamReceiverFirst, sim::kLaneParamReceiverFirst},
      {"receiver settings", kLaneParamReceiverCount, sim::kLaneParamReceiverCount},
      {"offset pair, lowered by direction 1", kLaneParamOffsetPair, sim::kLaneParamOffsetDown},
      {"offset pair, raised by direction 1", kLaneParamOffsetPair + 1u, sim::kLaneParamOffsetUp},
      {"sample trigger", kLaneParamSampleTrigger, sim::kLaneParamSampleTrigger},
      {"sample setup", kLaneParamSampleSetup, sim::kLaneParamSampleSetup},
      {"first early-stepping value", kLaneParamEarlySteppingA, sim::kLaneParamEarlySteppingA},
      {"second early-stepping value", kLaneParamEarlySteppingB, sim::kLaneParamEarlySteppingB},
  };
  for (const Row& r : rows) EXPECT_EQ(r.module_index, r.model_index) << r.name;
  // The module keeps the index mask unshifted beside its shift, while the model gives the mask in
  // place. Shifting first compares like with like and covers both module constants at once.
  EXPECT_EQ(kLaneParamIndexMask << kLaneParamIndexShift, sim::kLaneParamIndex.mask());
  // The value field starts at bit 1 of the access register, so the module's unshifted value bits
  // move up by one before the comparison. The cast keeps the shift and the comparison in unsigned
  // 32-bit arithmetic.
  EXPECT_EQ((UINT32)kLaneParamValueBits << 1, sim::kLaneParamValue.mask());
  // The two lane-select masks are held in place by the module already, so they need no shift.
  EXPECT_EQ(kLaneParamOddLane, sim::kLaneParamOddLane.mask());
  EXPECT_EQ(kLaneParamEvenLane, sim::kLaneParamEvenLane.mask());
}

}  // namespace
}  // namespace linkforge
