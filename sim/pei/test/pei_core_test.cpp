// The PEI core under a module that misbehaves: exhausted pool, a
// re-installation without a GUID. Each is a status, never a host fault or
// an exception.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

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

// A GUID of the tests' own numbered `n`.
EFI_GUID TestGuid(uint32_t n) { return {n, 0x7E57, 0x4C46, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}}; }

EFI_STATUS EFIAPI CountCall(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*);
int g_callbacks = 0;
EFI_STATUS EFIAPI CountCall(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  ++g_callbacks;
  return EFI_SUCCESS;
}

// Descriptors for InstallPpi and NotifyPpi that stay put: each list ends
// at its last descriptor.
struct Entries {
  std::deque<EFI_GUID> guids;
  std::deque<std::vector<EFI_PEI_PPI_DESCRIPTOR>> ppis;
  std::deque<std::vector<EFI_PEI_NOTIFY_DESCRIPTOR>> notifies;
  const EFI_PEI_PPI_DESCRIPTOR* Ppis(const std::vector<EFI_GUID>& list) {
    auto& l = ppis.emplace_back();
    for (const auto& g : list) l.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI, &guids.emplace_back(g), &guids.back()});
    l.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    return l.data();
  }
  const EFI_PEI_NOTIFY_DESCRIPTOR* Notifies(const std::vector<EFI_GUID>& list) {
    auto& l = notifies.emplace_back();
    for (const auto& g : list) l.push_back({EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &guids.emplace_back(g), CountCall});
    l.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    return l.data();
  }
};

// The databases have a fixed capacity: filled one entry at a time they take
// exactly that many, and a list that would pass it is refused whole.
TEST(PeiCore, DatabasesRefuseInstallationsPastTheirCapacity) {
  struct Row {
    const char* what;
    bool notify;
    size_t capacity;
  } rows[] = {{"PPIs", false, PeiCore::kPpiCapacity}, {"notifications", true, PeiCore::kNotifyCapacity}};
  for (const auto& row : rows) {
    Machine m;
    PeiCore pei(m, {});
    const EFI_PEI_SERVICES** ps = pei.services();
    Entries e;
    auto count = [&] { return row.notify ? pei.notify_count() : pei.ppi_count(); };
    auto install = [&](const std::vector<EFI_GUID>& list) {
      return row.notify ? (*ps)->NotifyPpi(ps, e.Notifies(list)) : (*ps)->InstallPpi(ps, e.Ppis(list));
    };
    uint32_t n = 0;
    while (count() + 2 <= row.capacity) ASSERT_EQ(install({TestGuid(n++), TestGuid(n++)}), EFI_SUCCESS) << row.what;
    size_t before = count();
    // Room for one more, not for two: the list of two is refused whole.
    if (before + 1 == row.capacity) {
      EXPECT_EQ(install({TestGuid(n), TestGuid(n + 1)}), EFI_OUT_OF_RESOURCES) << row.what;
      EXPECT_EQ(count(), before) << row.what;
      EXPECT_EQ(install({TestGuid(n++)}), EFI_SUCCESS) << row.what;
    }
    EXPECT_EQ(count(), row.capacity) << row.what;
    EXPECT_EQ(install({TestGuid(n)}), EFI_OUT_OF_RESOURCES) << row.what;
    EXPECT_EQ(count(), row.capacity) << row.what;
    EXPECT_EQ(pei.calls().back().status, EFI_OUT_OF_RESOURCES) << row.what;
    // What was installed is still found.
    VOID* ppi = nullptr;
    if (row.notify) {
      EXPECT_EQ(pei.NotifyCount(TestGuid(7)), 1u);
    } else {
      EXPECT_EQ((*ps)->LocatePpi(ps, &e.guids[5], 0, nullptr, &ppi), EFI_SUCCESS);
    }
  }
}

// Lookups, re-installs and notify dispatch under a full database look only
// at the entries of their GUID or descriptor: a walk of the database would
// look at thousands of entries per call.
TEST(PeiCore, ServicesLookAtTheEntriesOfOneGuidOnly) {
  Machine m;
  PeiCore pei(m, {});
  const EFI_PEI_SERVICES** ps = pei.services();
  Entries e;
  // Half the database under one GUID (instances 0, 1, ...), the rest each
  // under its own; notifications likewise.
  const EFI_GUID shared = TestGuid(0xABCD0000u);
  size_t room = PeiCore::kPpiCapacity - pei.ppi_count();
  for (uint32_t i = 0; i < room; ++i) {
    ASSERT_EQ((*ps)->InstallPpi(ps, e.Ppis({i < room / 2 ? shared : TestGuid(i)})), EFI_SUCCESS);
  }
  for (uint32_t i = 0; i < PeiCore::kNotifyCapacity - 1; ++i) {
    ASSERT_EQ((*ps)->NotifyPpi(ps, e.Notifies({TestGuid(0x10000000u + i)})), EFI_SUCCESS);
  }
  ASSERT_EQ(g_callbacks, 0);
  uint64_t start = pei.entries_examined();
  constexpr int kCalls = 2000;
  for (int i = 0; i < kCalls; ++i) {
    VOID* ppi = nullptr;
    ASSERT_EQ((*ps)->LocatePpi(ps, &shared, room / 2 - 1, nullptr, &ppi), EFI_SUCCESS);  // the last instance
    ASSERT_EQ((*ps)->LocatePpi(ps, &shared, room / 2, nullptr, &ppi), EFI_NOT_FOUND);
    EFI_GUID absent = TestGuid(0xFFFF0000u + i);
    ASSERT_EQ((*ps)->LocatePpi(ps, &absent, 0, nullptr, &ppi), EFI_NOT_FOUND);
  }
  EXPECT_LE(pei.entries_examined() - start, (uint64_t)kCalls);
  // A re-install moves the entry to its new GUID, in its place.
  start = pei.entries_examined();
  const EFI_PEI_PPI_DESCRIPTOR* first = e.ppis[0].data();
  const EFI_PEI_PPI_DESCRIPTOR* replacement = e.Ppis({TestGuid(0x20000000u)});
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ((*ps)->ReInstallPpi(ps, i % 2 ? replacement : first, i % 2 ? first : replacement), EFI_SUCCESS);
  }
  EXPECT_LE(pei.entries_examined() - start, (uint64_t)kCalls);
  EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  ASSERT_EQ((*ps)->LocatePpi(ps, &shared, 0, &found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(found, first);
  // Installing a PPI runs the one notification of its GUID, looking at no
  // other (the database holds a full set of others).
  Machine m2;
  PeiCore quiet(m2, {});
  ps = quiet.services();
  for (uint32_t i = 0; i + 1 < PeiCore::kNotifyCapacity; ++i) {
    ASSERT_EQ((*ps)->NotifyPpi(ps, e.Notifies({TestGuid(0x10000000u + i)})), EFI_SUCCESS);
  }
  ASSERT_EQ((*ps)->NotifyPpi(ps, e.Notifies({TestGuid(0x30000000u)})), EFI_SUCCESS);
  start = quiet.entries_examined();
  g_callbacks = 0;
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ((*ps)->InstallPpi(ps, e.Ppis({TestGuid(0x40000000u + i)})), EFI_SUCCESS);
  EXPECT_EQ(quiet.entries_examined() - start, 0u);
  ASSERT_EQ((*ps)->InstallPpi(ps, e.Ppis({TestGuid(0x30000000u)})), EFI_SUCCESS);
  EXPECT_EQ(g_callbacks, 1);
  EXPECT_EQ(quiet.entries_examined() - start, 1u);
}

}  // namespace
}  // namespace sim
