// The PEI core under a module that misbehaves: exhausted pool, a
// re-installation without a GUID. Each is a status, never a host fault or
// an exception.
#include <gtest/gtest.h>

#include "sim/pei/pei_core.h"

namespace sim {
namespace {

// Pool runs out as EFI_OUT_OF_RESOURCES, not as an exception out of the core.
TEST(PeiCore, ExhaustedPoolIsOutOfResources) {
  Machine m;
  PeiCore pei(m, {});
  const EFI_PEI_SERVICES** ps = pei.services();
  EFI_STATUS s = EFI_SUCCESS;
  for (int i = 0; i < 1000 && s == EFI_SUCCESS; ++i) {
    VOID* buffer = nullptr;
    s = (*ps)->AllocatePool(ps, 0xFFFF, &buffer);
  }
  EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
}

TEST(PeiCore, ReInstallWithoutAGuidIsInvalidParameter) {
  Machine m;
  PeiCore pei(m, {});
  const EFI_PEI_SERVICES** ps = pei.services();
  static const EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const EFI_PEI_PPI_DESCRIPTOR flags = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, nullptr,
                                        nullptr};
  EFI_PEI_PPI_DESCRIPTOR installed = flags;
  installed.Guid = &guid;
  ASSERT_EQ((*ps)->InstallPpi(ps, &installed), EFI_SUCCESS);
  EXPECT_EQ((*ps)->ReInstallPpi(ps, &installed, &flags), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*ps)->ReInstallPpi(ps, &installed, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sim
