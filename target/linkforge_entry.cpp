// The image entry point of the LinkForge PEIM: a C symbol the linker can name.
#include "linkforge/core/phases.h"

extern "C" EFI_STATUS EFIAPI LinkForgeImageEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES** PeiServices) {
  return linkforge::LinkForgeEntry(FileHandle, PeiServices);
}
