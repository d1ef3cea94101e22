// The registers the model's devices decode, by name: the standard PCI and
// PCI Express ones, the host bridge's, the PEG ports' and the DMI window's.
// A register carries its width (Reg<uint16_t> is a 16-bit register), a
// field its bits high:low inside it; RegisterFile reads and writes a
// register at its width. Behaviour sits on whole dwords: DwordOf() is the
// dword holding a register and Field::InDword() a field's bits there.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <initializer_list>

namespace sim {

// A register of T's width at `offset` of a register file.
template <typename T>
struct Reg {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "8, 16 or 32 bits");
  uint32_t offset;
  // Bit 0 of the register in the dword holding it.
  constexpr unsigned shift() const { return 8 * (offset & 3); }
};

// The dword a register sits in (where its behaviour is attached), and the
// register's bits in that dword.
template <typename T>
constexpr uint32_t DwordOf(Reg<T> r) {
  return r.offset & ~3u;
}
template <typename T>
constexpr uint32_t BitsInDword(Reg<T> r) {
  return (uint32_t)(T)~T{0} << r.shift();
}

namespace detail {
// Called only when a field does not fit its register: not constexpr, so a
// bad field is a compile error where it is declared.
void FieldOutsideItsRegister();
}  // namespace detail

// Bits hi:lo of a register of type T.
template <typename T>
struct Field {
  unsigned hi, lo;
  consteval Field(unsigned high, unsigned low) : hi(high), lo(low) {
    if (high < low || high >= 8 * sizeof(T)) detail::FieldOutsideItsRegister();
  }
  constexpr T mask() const { return (T)(((2ull << (hi - lo)) - 1) << lo); }
  // The field's value in a register value, and a register value with it replaced.
  // Of() takes a value of the register's own type only: a field read out of
  // a wider or narrower value is a field of another register.
  template <typename V>
    requires std::same_as<V, T>
  constexpr T Of(V value) const {
    return (T)((value & mask()) >> lo);
  }
  constexpr T With(T value, uint32_t field) const { return (T)((value & ~mask()) | (((uint64_t)field << lo) & mask())); }
  // The field's bits in the dword holding `r`.
  constexpr uint32_t InDword(Reg<T> r) const { return (uint32_t)mask() << r.shift(); }
};

// No two of the fields share a bit.
template <typename T>
constexpr bool Disjoint(std::initializer_list<Field<T>> fields) {
  uint64_t seen = 0;
  for (const Field<T>& f : fields) {
    if (seen & f.mask()) return false;
    seen |= f.mask();
  }
  return true;
}

// ---- Configuration window ------------------------------------------------------
//  31        28 27      20 19    15 14  12 11          0
// +------------+----------+--------+------+-------------+
// |     F      |   bus    | device | func |  register   |   at 0xF8000000
// +------------+----------+--------+------+-------------+
inline constexpr uint32_t kConfigWindowBase = 0xF8000000;
struct ConfigAddressParts {
  uint8_t bus, device, function;
  uint16_t reg;
};
// Where an address of the window lands (the caller keeps it inside the window).
constexpr ConfigAddressParts DecodeConfigAddress(uint32_t address) {
  uint32_t rel = address - kConfigWindowBase;
  return {(uint8_t)(rel >> 20), (uint8_t)((rel >> 15) & 0x1F), (uint8_t)((rel >> 12) & 7), (uint16_t)(rel & 0xFFF)};
}
// The window address of a function's register (the inverse of the decoding).
constexpr uint32_t ConfigAddress(uint8_t bus, uint8_t device, uint8_t function, uint32_t reg) {
  return kConfigWindowBase +
         ((uint32_t)bus << 20 | (uint32_t)(device & 0x1F) << 15 | (uint32_t)(function & 7) << 12 | (reg & 0xFFF));
}
static_assert(ConfigAddress(0, 1, 0, 0xAC) == 0xF80080AC && ConfigAddress(0, 1, 1, 0xAC) == 0xF80090AC &&
              ConfigAddress(1, 31, 7, 0xAC) == 0xF81FF0AC);
static_assert(DecodeConfigAddress(0xF80080AC).device == 1 && DecodeConfigAddress(0xF80090AC).function == 1 &&
              DecodeConfigAddress(0xF81FF0AC).bus == 1 && DecodeConfigAddress(0xF80080AC).reg == 0xAC);

// ---- Configuration header ------------------------------------------------------
inline constexpr Reg<uint16_t> kPciVendorId{0x00};
inline constexpr Reg<uint16_t> kPciDeviceId{0x02};
inline constexpr Field<uint16_t> kHostBridgeIdGeneration{7, 4};  // the host bridge's: the part's generation
inline constexpr Reg<uint32_t> kPciIdentity{0x00};  // Vendor ID 15:0, Device ID 31:16 as one dword
inline constexpr Reg<uint32_t> kPciCommandStatus{0x04};  // Command 15:0, Status 31:16
inline constexpr uint32_t kPciStatusCapabilitiesList = 1u << 20;  // Status bit 4, in the dword
inline constexpr Reg<uint32_t> kPciClassCode{0x08};  // revision 7:0, class code 31:8
inline constexpr Field<uint32_t> kPciClassCodeField{31, 8};
// Inside the class code: base class 23:16, subclass 15:8, programming interface 7:0.
inline constexpr Field<uint32_t> kClassBase{23, 16};
inline constexpr Field<uint32_t> kClassBaseSub{23, 8};  // base class and subclass together
inline constexpr Reg<uint8_t> kPciHeaderType{0x0E};
inline constexpr Field<uint8_t> kPciHeaderLayout{6, 0};  // 0 endpoint, 1 PCI-to-PCI bridge
inline constexpr uint8_t kPciMultiFunction = 0x80;       // Header Type bit 7
inline constexpr Reg<uint32_t> kPciBar0{0x10};
inline constexpr Reg<uint8_t> kPciCapabilitiesPointer{0x34};

// ---- Bridge header ---------------------------------------------------------------
//  31        24 23         16 15        8 7        0
// +------------+-------------+-----------+----------+
// |  latency   | subordinate | secondary | primary  |   bus numbers, 0x18
// +------------+-------------+-----------+----------+
inline constexpr Reg<uint32_t> kPciBusNumbers{0x18};
inline constexpr Field<uint32_t> kPciBusNumbersSecondarySubordinate{23, 8};
inline constexpr Reg<uint8_t> kPciSecondaryBus{0x19};
inline constexpr Reg<uint8_t> kPciSubordinateBus{0x1A};
inline constexpr Reg<uint16_t> kPciBridgeControl{0x3E};
inline constexpr Field<uint16_t> kBridgeControlVga{4, 3};  // VGA Enable (3), VGA 16-bit decode (4)

// ---- Capabilities -------------------------------------------------------------------
// A capability's first dword: ID 7:0, next pointer 15:8, its own register 31:16.
constexpr uint32_t CapabilityHeader(uint8_t id, uint8_t next, uint16_t reg) {
  return (uint32_t)id | (uint32_t)next << 8 | (uint32_t)reg << 16;
}
inline constexpr uint8_t kCapPowerManagement = 0x01, kCapMsi = 0x05, kCapPciExpress = 0x10;
// PCI Express Capabilities register: version 3:0, device/port type 7:4, slot implemented 8.
inline constexpr uint16_t kPcieCapVersion2 = 0x0002;
inline constexpr uint16_t kPcieCapRootPort = 0x4 << 4;
inline constexpr uint16_t kPcieCapSlotImplemented = 1u << 8;

// ---- PCI Express capability of a PEG root port (at 0xA0) ---------------------------
inline constexpr uint32_t kPegPcieCapability = 0xA0;
inline constexpr Reg<uint32_t> kPcieCapabilityHeader{kPegPcieCapability};  // ID, next, capabilities register
inline constexpr Reg<uint32_t> kLinkCapabilities{0xAC};
inline constexpr Field<uint32_t> kLinkCapabilitiesSpeed{3, 0};   // Max Link Speed
inline constexpr Field<uint32_t> kLinkCapabilitiesWidth{9, 4};   // Maximum Link Width
inline constexpr Field<uint32_t> kLinkCapabilitiesPort{31, 24};  // Port Number
inline constexpr Reg<uint16_t> kLinkControl{0xB0};
inline constexpr Field<uint16_t> kLinkControlDisable{4, 4};  // Link Disable
inline constexpr Field<uint16_t> kLinkControlRetrain{5, 5};  // Retrain Link, reads as 0
inline constexpr Reg<uint16_t> kLinkStatus{0xB2};
inline constexpr Field<uint16_t> kLinkStatusSpeed{3, 0};      // Current Link Speed
inline constexpr Field<uint16_t> kLinkStatusWidth{9, 4};      // Negotiated Link Width
inline constexpr Field<uint16_t> kLinkStatusTraining{11, 11};  // Link Training
inline constexpr Field<uint16_t> kLinkStatusActive{13, 13};    // Data Link Layer Link Active
inline constexpr Reg<uint32_t> kSlotCapabilities{0xB4};
inline constexpr uint32_t kSlotCapabilitiesPhysicalSlot = 0x00040000;  // physical slot number 1
inline constexpr Reg<uint16_t> kSlotControl{0xB8};
inline constexpr Reg<uint16_t> kSlotStatus{0xBA};
inline constexpr Field<uint16_t> kSlotStatusPresence{6, 6};  // Presence Detect State
inline constexpr Reg<uint16_t> kLinkControl2{0xD0};
inline constexpr Field<uint16_t> kLinkControl2TargetSpeed{3, 0};  // Target Link Speed

static_assert(Disjoint({kLinkStatusSpeed, kLinkStatusWidth, kLinkStatusTraining, kLinkStatusActive}));
static_assert(Disjoint({kLinkCapabilitiesSpeed, kLinkCapabilitiesWidth, kLinkCapabilitiesPort}));
static_assert(Disjoint({kLinkControlDisable, kLinkControlRetrain}));
// Link Control and Link Status share a dword, as do Slot Control and Slot Status.
static_assert(DwordOf(kLinkControl) == DwordOf(kLinkStatus) && DwordOf(kSlotControl) == DwordOf(kSlotStatus));

// Link speed codes of Link Capabilities, Link Status and Link Control 2.
inline constexpr unsigned kSpeed2_5 = 1, kSpeed5 = 2, kSpeed8 = 3;

// ---- Non-standard registers of a PEG root port ----------------------------------
inline constexpr Reg<uint16_t> kPegWidthApply{0xF0};  // 0x0800 takes the width code
inline constexpr uint16_t kPegWidthApplyValue = 0x0800;
inline constexpr Reg<uint16_t> kPegLinkState{0x11A};
inline constexpr Field<uint16_t> kPegLinkStateNotUp{1, 1};
inline constexpr Reg<uint32_t> kPegWidthCode{0x224};
inline constexpr Field<uint32_t> kPegWidthCodeField{4, 0};
inline constexpr Reg<uint32_t> kPegLaneConfig{0x504};  // D1:F0
inline constexpr Field<uint32_t> kPegLaneConfigField{17, 16};
inline constexpr Reg<uint32_t> kPegLaneStatus{0xD08};
inline constexpr Field<uint32_t> kPegLaneStatusWord{15, 0};  // a set bit: that lane is not working
inline constexpr uint32_t kPegLaneStatusTrigger = 1u << 16;
inline constexpr Reg<uint32_t> kPegLaneControl{0xD0C};  // function 0 of the device
inline constexpr Field<uint32_t> kPegLaneReversal{20, 20};  // the device's lanes numbered from the top
// A port that stays in use gets bit 21; the walk sets bit 29 of 0x258 on an active one.
inline constexpr Reg<uint32_t> kPegPortFinish{0x1FC};
inline constexpr Field<uint32_t> kPegPortFinishBit{21, 21};
inline constexpr Reg<uint32_t> kPegPortActive{0x258};
inline constexpr Field<uint32_t> kPegPortActiveBit{29, 29};

// Gen3 equalization and margin registers (the margin ones in B0:D1:F0, per
// interface bundle b at + 0x20 x b; the error ones in each port).
inline constexpr uint32_t kBundleStride = 0x20;
inline constexpr Reg<uint32_t> kMarginCode{0x900};
inline constexpr Reg<uint32_t> kMarginStep{0x90C};
inline constexpr Field<uint32_t> kMarginStepField{16, 11};
inline constexpr Reg<uint32_t> kMarginEnableLane0{0xA00};  // lane 2b
inline constexpr Reg<uint32_t> kMarginEnableLane1{0xA10};  // lane 2b+1
inline constexpr Field<uint32_t> kMarginEnable{20, 20};
inline constexpr Reg<uint32_t> kPortError1C4{0x1C4};
inline constexpr Reg<uint32_t> kPortError1D0{0x1D0};
inline constexpr Reg<uint32_t> kPortErrorC34{0xC34};
inline constexpr Reg<uint32_t> kLinkControl3{0xD98};
inline constexpr Field<uint32_t> kLinkControl3PerformEqualization{0, 0};
inline constexpr Reg<uint32_t> kLaneErrorStatus{0xD9C};  // 2 bits a bundle, write 1 to clear 15:0
inline constexpr Reg<uint32_t> kBundleLaneError0{0xE0C};  // lane 2b
inline constexpr Reg<uint32_t> kBundleLaneError1{0xE1C};  // lane 2b+1
inline constexpr Field<uint32_t> kLaneErrorBits{19, 16};
// Lane Equalization Control: one 16-bit entry a lane, a dword a bundle.
inline constexpr Reg<uint32_t> kLaneEqControl{0xDA0};
inline constexpr Field<uint32_t> kLaneEqUpstreamPreset{11, 8};  // lane 2b: the endpoint's transmitter preset
inline constexpr Reg<uint32_t> LaneEqControl(unsigned bundle) { return {kLaneEqControl.offset + 4 * bundle}; }
template <typename T>
constexpr Reg<T> OfBundle(Reg<T> r, unsigned bundle) {
  return {r.offset + kBundleStride * bundle};
}

// ---- PCI Express capability of a PEG card (capability list 0x60 -> 0x68 -> 0x78) ----
inline constexpr uint32_t kPegEndpointPcieCapability = 0x78;
inline constexpr Reg<uint32_t> kPegEndpointLinkCapabilities{kPegEndpointPcieCapability + 0x0C};

// ---- Host bridge B0:D0:F0 -------------------------------------------------------
inline constexpr Reg<uint32_t> kHostBridgeAuxBar{0x40};  // low dword; 0x44 the high one
inline constexpr Reg<uint32_t> kHostBridgeMchBar{0x48};
inline constexpr Reg<uint32_t> kHostBridgeDmiBar{0x68};
inline constexpr uint32_t kWindowEnable = 0x1;  // bit 0 of every window base
// Graphics control (GGC):
//   15       10 9    8 7          3 2   1   0
//  +-----------+------+------------+---+---+---+
//  |           | GTT  |  GMS size  |   |IVD|   |
//  +-----------+------+------------+---+---+---+
inline constexpr Reg<uint16_t> kHostBridgeGraphicsControl{0x50};
inline constexpr Field<uint16_t> kGgcGttSize{9, 8};
inline constexpr Field<uint16_t> kGgcGraphicsMemorySize{7, 3};
inline constexpr Field<uint16_t> kGgcIvd{1, 1};
static_assert(Disjoint({kGgcGttSize, kGgcGraphicsMemorySize, kGgcIvd}));
// Device enables (DEVEN): a gated function answers only while its bit is set.
inline constexpr Reg<uint16_t> kHostBridgeDeviceEnable{0x54};
inline constexpr uint16_t kDevenHostBridge = 1u << 0;
inline constexpr uint16_t kDevenD1F2 = 1u << 1;
inline constexpr uint16_t kDevenD1F1 = 1u << 2;
inline constexpr uint16_t kDevenD1F0 = 1u << 3;
inline constexpr uint16_t kDevenIgd = 1u << 4;
inline constexpr uint16_t kDevenD6F0 = 1u << 13;
// One bit a function, no two alike.
static_assert(std::popcount((unsigned)(kDevenHostBridge | kDevenD1F2 | kDevenD1F1 | kDevenD1F0 | kDevenIgd |
                                       kDevenD6F0)) == 6);
inline constexpr Reg<uint32_t> kHostBridgeCapability0{0xE4};
inline constexpr Reg<uint32_t> kHostBridgeCapability1{0xE8};
inline constexpr Field<uint32_t> kCapability1Gen3Off{20, 20};  // the 8 GT/s fuse

// ---- Internal graphics B0:D2:F0 ---------------------------------------------------
inline constexpr Reg<uint8_t> kIgdMsac{0x62};
inline constexpr Field<uint8_t> kMsacApertureSize{2, 1};

// ---- LPC bridge B0:D31:F0 -------------------------------------------------------
inline constexpr Reg<uint8_t> kLpcSavedLinkState{0xA2};
inline constexpr Field<uint8_t> kLpcSavedLinkStateValid{5, 5};

// ---- DMI window -------------------------------------------------------------------
inline constexpr Reg<uint8_t> kDmiPortVcCapability1{0x04};
inline constexpr Field<uint8_t> kDmiExtendedVcCount{2, 0};
// VC resource n: Control at 0x14 + 12n, Status (16-bit) at 0x1A + 12n, the
// upper half of the dword at 0x18 + 12n.
inline constexpr unsigned kDmiVcEntries = 4;
inline constexpr Reg<uint32_t> VcResourceControl(unsigned n) { return {0x14 + 12 * n}; }
inline constexpr Reg<uint16_t> VcResourceStatus(unsigned n) { return {0x1A + 12 * n}; }
inline constexpr Field<uint32_t> kVcEnable{31, 31};
inline constexpr Field<uint32_t> kVcId{26, 24};
inline constexpr Field<uint32_t> kVcTcMap{7, 0};
inline constexpr Field<uint16_t> kVcNegotiationPending{1, 1};
static_assert(Disjoint({kVcEnable, kVcId, kVcTcMap}));
static_assert(DwordOf(VcResourceStatus(1)) == 0x24 && VcResourceStatus(0).shift() == 16);
inline constexpr Reg<uint32_t> kDmiLinkCapabilities{0x84};
inline constexpr Reg<uint16_t> kDmiLinkControl{0x88};
inline constexpr Reg<uint16_t> kDmiLinkStatus{0x8A};
// The DMI link's Link Control and Link Status use the standard fields.
static_assert(DwordOf(kDmiLinkControl) == DwordOf(kDmiLinkStatus));

// ---- I/O ports ----------------------------------------------------------------------
inline constexpr uint16_t kPostCodePort80 = 0x80, kPostCodePort84 = 0x84;
inline constexpr uint16_t kApmControlPort = 0xB2;  // a byte written raises a software SMI

// ---- Hub window -------------------------------------------------------------------
inline constexpr Reg<uint8_t> kHubDmiSpeed{0x21A4};
inline constexpr Field<uint8_t> kHubDmiSpeedField{3, 0};

// ---- Lane-parameter access (DMI window, B0:D1:F0, B0:D6:F0) -------------------------
// One command register a bundle, in front of 64 14-bit parameters a lane.
//  31 30 29 28 27 26    21 20  19  18 16 15 14        1 0
// +--+--+--+--+--+--------+---+---+-----+--+-----------+-+
// | 0|St| 1|Wr|Rd| index  |odd|evn|  0  |Rd|   value   |0|
// +--+--+--+--+--+--------+---+---+-----+--+-----------+-+
inline constexpr Reg<uint32_t> kLaneParamAccess{0x91C};  // bundle b at + 0x20 x b
inline constexpr uint32_t kLaneParamAccessStride = 0x20;
inline constexpr unsigned kLaneParamCount = 64;
inline constexpr Field<uint32_t> kLaneParamStepping{30, 30};  // the command's stepping bit
inline constexpr Field<uint32_t> kLaneParamCommand{29, 29};
inline constexpr Field<uint32_t> kLaneParamWrite{28, 28};
inline constexpr Field<uint32_t> kLaneParamRead{27, 27};
inline constexpr Field<uint32_t> kLaneParamIndex{26, 21};
inline constexpr Field<uint32_t> kLaneParamOddLane{20, 20};   // lane 2b+1
inline constexpr Field<uint32_t> kLaneParamEvenLane{19, 19};  // lane 2b
inline constexpr Field<uint32_t> kLaneParamReadMark{15, 15};  // set in a read command
inline constexpr Field<uint32_t> kLaneParamValue{14, 1};
inline constexpr uint16_t kLaneParamBits = kLaneParamValue.mask() >> kLaneParamValue.lo;  // a parameter's 14 bits
static_assert(Disjoint({kLaneParamStepping, kLaneParamCommand, kLaneParamWrite, kLaneParamRead, kLaneParamIndex,
                        kLaneParamOddLane, kLaneParamEvenLane, kLaneParamReadMark, kLaneParamValue}));
static_assert(kLaneParamIndex.mask() >> kLaneParamIndex.lo == kLaneParamCount - 1);

// Lane parameters by what they are to the receivers. 49..54 set a lane's
// receiver: the settling scan samples and fixes them, and the link's
// margin rests on the operating point of 49 and 50, which the offset
// margin test pushes apart. 57 and 58 are written before each sample of
// the scan; 47 and 56 take a fixed value on the first steppings.
inline constexpr unsigned kLaneParamEarlySteppingA = 47;
inline constexpr unsigned kLaneParamReceiverFirst = 49;
inline constexpr unsigned kLaneParamReceiverCount = 6;  // 49..54
inline constexpr unsigned kLaneParamOffsetDown = 49;     // lowered by an offset test of direction 1
inline constexpr unsigned kLaneParamOffsetUp = 50;       // raised by it
inline constexpr unsigned kLaneParamEarlySteppingB = 56;
inline constexpr unsigned kLaneParamSampleTrigger = 57;
inline constexpr unsigned kLaneParamSampleSetup = 58;
static_assert(kLaneParamOffsetUp < kLaneParamReceiverFirst + kLaneParamReceiverCount);
static_assert(kLaneParamSampleSetup < kLaneParamCount);

}  // namespace sim
