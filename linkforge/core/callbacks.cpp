// Notify callbacks: MCH settings once permanent memory exists, and the S3
// software SMI at the end of PEI.
#include "linkforge/core/host_bridge.h"
#include "linkforge/core/pei_services.h"
#include "linkforge/core/phases.h"
#include "linkforge/peg/peg_data_record.h"

namespace linkforge {

const EFI_PEI_NOTIFY_DESCRIPTOR kMemoryDiscoveredNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kEfiPeiPermanentMemoryInstalledPpiGuid, MemoryDiscoveredCallback};

const EFI_PEI_NOTIFY_DESCRIPTOR kEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kEfiEndOfPeiPhasePpiGuid, EndOfPeiCallback};

namespace {
constexpr PciRegister16 kLpcPmBase{0x40};  // B0:D31:F0, bits 6:0 not part of the base
constexpr UINT16 kPmBaseMask = 0xFF80;
constexpr UINT16 kPmSmiControl = 0x30;
constexpr UINT32 kSmiEnables = 0x21;  // global SMI enable (bit 0), APM SMI enable (bit 5)
constexpr UINT16 kApmControlPort = 0xB2;
}  // namespace

EFI_STATUS EFIAPI MemoryDiscoveredCallback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  UINT32 mch = MchWindowBase();
  if (mch == 0) return EFI_SUCCESS;  // every setting here is in the MCH window
  UINT16 deviceId = HostBridgeDeviceId();
  AgentPolicy* policy = nullptr;
  const EFI_PEI_SERVICES** ps = GetPeiServices();
  if (EFI_ERROR(LocatePpi(ps, &kAgentPolicyGuid, (VOID**)&policy))) policy = nullptr;

  WindowAndOr(mch, kMchGraphicsClock, 0xFFFFFF00, GenerationOf(deviceId) != 0 ? 0x30 : 0x20);

  if (GenerationOf(deviceId) != kGenerationNewer) {
    WindowOr(mch, kMchMemoryControl, 1u << 31);
  } else if (policy != nullptr) {
    UINT32 bit25 = policy->MemoryDiscoveredFlag == 0 ? (1u << 25) : 0;
    WindowAndOr(mch, kMchMemoryControl, ~((1u << 31) | (1u << 25)), (1u << 31) | bit25);
  } else {
    // No policy, no source for the bit-25 choice: bit 25 keeps its value.
    WindowOr(mch, kMchMemoryControl, 1u << 31);
  }

  WindowOr(mch, kMchWindowControl, 0x600);
  WindowOr(mch, kMchMemoryLock, 0x1);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfPeiCallback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  const EFI_PEI_SERVICES** ps = GetPeiServices();
  EFI_BOOT_MODE mode = 0;
  // A failing GetBootMode is treated as a resume: the HOB still decides.
  if (!EFI_ERROR((*ps)->GetBootMode(ps, &mode)) && mode != BOOT_ON_S3_RESUME) return EFI_SUCCESS;

  const PegDataHob* hob = (const PegDataHob*)FindFirstGuidHob(&kPegDataHobGuid);
  if (hob == nullptr) return EFI_SUCCESS;
  UINT8 command = hob->S3ResumeSmiValue;
  if (command == 0) return EFI_SUCCESS;

  UINT16 pmBase = (UINT16)(PciRead16(0, 31, 0, kLpcPmBase) & kPmBaseMask);
  UINT16 smiControl = (UINT16)(pmBase + kPmSmiControl);
  IoWrite32(smiControl, IoRead32(smiControl) | kSmiEnables);
  IoWrite8(kApmControlPort, command);
  return EFI_SUCCESS;
}

}  // namespace linkforge
