// Creating PegDataHob and loading it from the previous boot's SaPegData.
#include "linkforge/peg/peg_data_record.h"

#include "linkforge/core/pei_services.h"

namespace linkforge {

namespace {
// Reads SaPegData into the HOB; false when it is absent or unreadable.
BOOLEAN ReadSavedRecord(const EFI_PEI_SERVICES** PeiServices, SaPegData* Saved) {
  EFI_PEI_READ_ONLY_VARIABLE_PPI* variables = nullptr;
  if (EFI_ERROR(LocatePpi(PeiServices, &kEfiPeiReadOnlyVariablePpiGuid, (VOID**)&variables)) ||
      variables == nullptr) {
    return FALSE;
  }
  // The one pool buffer of the module; it is kept for the rest of PEI.
  VOID* buffer = AllocateZeroedPool(PeiServices, sizeof(SaPegData));
  if (buffer == nullptr) return FALSE;
  // A shorter variable leaves a zero tail; a longer one fails as too small.
  UINTN size = sizeof(SaPegData);
  if (variables->GetVariable(PeiServices, kSaPegDataVariableName, &kSaPegDataVariableGuid, nullptr,
                             &size, buffer) != EFI_SUCCESS) {
    return FALSE;
  }
  CopyMemory(Saved, buffer, sizeof(SaPegData));
  return TRUE;
}
}  // namespace

PegDataHob* LoadPegDataRecord(const EFI_PEI_SERVICES** PeiServices, const AgentPolicy* Policy) {
  if (!PolicyHasPegDataRecord(Policy)) return nullptr;

  PegDataHob* hob = nullptr;
  if (EFI_ERROR((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(PegDataHob),
                                          (VOID**)&hob)) ||
      hob == nullptr) {
    return nullptr;
  }
  CopyMemory(&hob->Header.Name, &kPegDataHobGuid, sizeof(EFI_GUID));
  ZeroMemory(&hob->Saved, sizeof(PegDataHob) - offsetof(PegDataHob, Saved));

  const LinkConfig* link = GetLinkConfig(Policy);
  UINT8 presetSearch = link->PegPresetSearch;
  if (ReadSavedRecord(PeiServices, &hob->Saved)) {
    hob->SavedDataValid = 1;
    if (link->PegUseSavedLinkState == 0) hob->Saved.LinkWaitDone = 0;
    // Identities and presets made under another search setting are stale,
    // unless this boot searches anyway (setting 1).
    if (hob->Saved.PresetSearchSetting != presetSearch && presetSearch != 1) {
      ZeroMemory(&hob->Saved, offsetof(SaPegData, PresetSearchSetting));
    }
  }
  hob->Saved.PresetSearchSetting = presetSearch;
  hob->S3ResumeSmiValue = PolicyHasS3SmiInRecord(Policy) ? GetPlatformData(Policy)->S3ResumeSmiValue : 0;
  return hob;
}

}  // namespace linkforge
