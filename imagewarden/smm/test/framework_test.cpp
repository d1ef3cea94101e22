// The driver framework linked statically against the DXE/SMM model: device
// paths, byte moves, table capture and both paths of SmmDriverStart.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "imagewarden/smm/device_path.h"
#include "imagewarden/smm/driver_entry.h"
#include "imagewarden/smm/move_bytes.h"
#include "imagewarden/testing/host_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes Length as given but always produces at least 4 bytes, so Node(3, 1, 0) is a full header
// whose Length says 0. The 0xA5 filler keeps the data bytes from looking like a type-0 or
// zero-length node.
Bytes Node(uint8_t type, uint8_t subtype, uint16_t length) {
  Bytes n(length < 4 ? 4 : length, 0xA5);
  n[0] = type;
  n[1] = subtype;
  n[2] = static_cast<uint8_t>(length);
  n[3] = static_cast<uint8_t>(length >> 8);
  return n;
}
// Plain concatenation: no end node is added, so a case must list its own.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes p;
  for (const Bytes& n : nodes) p.insert(p.end(), n.begin(), n.end());
  return p;
}
// A view into the vector, valid only while the vector lives and is not resized.
const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }

// One path with the byte count the walk must report for it.
struct LengthCase {
  const char* name;
  Bytes path;
  UINTN length;
};

// Each case stops the walk in a different way. An end node adds 4 (12 + 20 + 4 = 36, and 12 + 4 =
// 16 even where its Length says 40), while a zero-length or type-0 node adds nothing (12 + 20 =
// 32). An end-of-instance node counts like an ordinary one: 8 + 4 + 12 + 4 = 28.
TEST(DevicePathLength, Walk) {
  const LengthCase cases[] = {
      {"two_nodes_and_end", Path({Node(1, 1, 12), Node(4, 4, 20), Node(0x7F, 0xFF, 4)}), 36},
      {"end_node_counts_four_whatever_its_length", Path({Node(1, 1, 12), Node(0x7F, 0xFF, 40)}), 16},
      {"zero_length_third_node_stops", Path({Node(1, 1, 12), Node(4, 4, 20), Node(3, 1, 0), Node(0x7F, 0xFF, 4)}), 32},
      {"type_zero_node_stops", Path({Node(1, 1, 8), Node(0, 1, 8), Node(0x7F, 0xFF, 4)}), 8},
      {"end_of_instance_does_not_end", Path({Node(1, 1, 8), Node(0x7F, 0x01, 4), Node(2, 1, 12), Node(0x7F, 0xFF, 4)}), 28},
      {"ff_ff_ends_like_7f_ff", Path({Node(1, 1, 8), Node(0xFF, 0xFF, 4), Node(2, 1, 12)}), 12},
      {"lone_end_node", Path({Node(0x7F, 0xFF, 4)}), 4},
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(imagewarden::DevicePathLength(Dp(c.path)), c.length) << c.name;
  }
  EXPECT_EQ(imagewarden::DevicePathLength(nullptr), 0u);
}

// Covers the join of two paths, the null combinations and a refusing pool. The environment is
// shared between tests, so the pool is compared with its count at the start, not with zero.
TEST(JoinDevicePaths, JoinsWithOneEndNodeAndUsesPool) {
  iwtest::HostEnvironment& env = iwtest::Env();
  const size_t before = env.dxe.OutstandingPool();
  Bytes first = Path({Node(1, 1, 12), Node(4, 4, 20), Node(0x7F, 0xFF, 4)});  // 36
  Bytes second = Path({Node(2, 1, 20), Node(0x7F, 0xFF, 4)});                 // 24

  auto* joined = reinterpret_cast<uint8_t*>(imagewarden::JoinDevicePaths(Dp(first), Dp(second)));
  ASSERT_NE(joined, nullptr);
  // The first path loses its 4-byte end node and the second keeps its own: 36 - 4 + 24 = 56.
  Bytes expected(first.begin(), first.end() - 4);
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_EQ(expected.size(), 56u);
  EXPECT_EQ(Bytes(joined, joined + 56), expected);
  EXPECT_EQ(imagewarden::DevicePathLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined)), 56u);

  // Two null paths still give an allocated result, a lone end node, which the caller has to free
  // like any other.
  auto* both_null = reinterpret_cast<uint8_t*>(imagewarden::JoinDevicePaths(nullptr, nullptr));
  ASSERT_NE(both_null, nullptr);
  EXPECT_EQ(Bytes(both_null, both_null + 4), (Bytes{0x7F, 0xFF, 0x04, 0x00}));

  auto* only_second = reinterpret_cast<uint8_t*>(imagewarden::JoinDevicePaths(nullptr, Dp(second)));
  ASSERT_NE(only_second, nullptr);
  EXPECT_EQ(Bytes(only_second, only_second + 24), second);
  EXPECT_NE(only_second, second.data());  // a copy, from pool

  // One block per join, three in all; an extra temporary allocation left behind would show here.
  EXPECT_EQ(env.dxe.OutstandingPool(), before + 3);
  EFI_BOOT_SERVICES* bs = env.dxe.SystemTable()->BootServices;
  for (void* p : {static_cast<void*>(joined), static_cast<void*>(both_null), static_cast<void*>(only_second)}) {
    EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  }
  EXPECT_EQ(imagewarden::CopyDevicePath(nullptr), nullptr);

  // With the pool refusing, join and copy both return null. The switch must be turned back off,
  // because later tests use the same environment.
  env.dxe.FailAllocations(true);
  EXPECT_EQ(imagewarden::JoinDevicePaths(Dp(first), Dp(second)), nullptr);
  EXPECT_EQ(imagewarden::CopyDevicePath(Dp(first)), nullptr);
  env.dxe.FailAllocations(false);
  EXPECT_EQ(env.dxe.OutstandingPool(), before);
}

// A first path that ends before 4 bytes (cut short by a zero-length or
// type-0 node) has no end node to drop: the join is a copy of the second
// path, never a length taken below zero.
TEST(JoinDevicePaths, FirstPathShorterThanAnEndNode) {
  iwtest::HostEnvironment& env = iwtest::Env();
  const Bytes second = Path({Node(2, 1, 20), Node(0x7F, 0xFF, 4)});  // 24
  // The length column is what DevicePathLength reports for the first path, always below 4. In the
  // last case the node at byte 0 has Length 2, so the next header is read from byte 2 as 02 00 00
  // 00; its Length is 0 and the walk stops at 2.
  const struct {
    const char* name;
    Bytes first;
    UINTN length;
  } cases[] = {
      {"zero_length_first_node", Path({Node(3, 1, 0), Node(0x7F, 0xFF, 4)}), 0},
      {"type_zero_first_node", Path({Node(0, 1, 8), Node(0x7F, 0xFF, 4)}), 0},
      {"two_byte_node_then_zero_length", Bytes{0x01, 0x01, 0x02, 0x00, 0x00, 0x00}, 2},
  };
  EFI_BOOT_SERVICES* bs = env.dxe.SystemTable()->BootServices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(imagewarden::DevicePathLength(Dp(c.first)), c.length);
    auto* joined = reinterpret_cast<uint8_t*>(imagewarden::JoinDevicePaths(Dp(c.first), Dp(second)));
    ASSERT_NE(joined, nullptr);
    // With nothing kept of the first path, the second begins at byte 0 of the result.
    EXPECT_EQ(Bytes(joined, joined + second.size()), second);
    EXPECT_EQ(imagewarden::DevicePathLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined)), second.size());
    EXPECT_EQ(bs->FreePool(joined), EFI_SUCCESS);
  }
}

// Overlapping and disjoint moves at every small offset equal a copy through a
// temporary buffer, also where four words move per step (lengths from 32,
// ranges 8 to 40 bytes apart).
TEST(MoveBytes, MatchesCopyThroughTemporary) {
  // Source starts run from 56 to 63 and shifts from -44 to 44, so destinations start between 12
  // and 107. With lengths up to 100 the last byte touched is below 207, inside the 224-byte
  // buffer. The eight starts also vary the alignment, which decides whether MoveBytes steps single
  // bytes first.
  for (int shift = -44; shift <= 44; ++shift) {
    for (size_t start = 0; start < 8; ++start) {
      for (size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 31u, 32u, 33u, 40u, 64u, 71u, 100u}) {
        uint8_t buf[224];
        // Values 1 to 224 are all different, so a byte taken from the wrong place cannot go
        // unnoticed.
        for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<uint8_t>(i + 1);
        uint8_t expected[224];
        std::memcpy(expected, buf, sizeof buf);
        uint8_t tmp[128];
        size_t src = 56 + start;
        size_t dst = static_cast<size_t>(static_cast<int>(src) + shift);
        std::memcpy(tmp, buf + src, length);
        std::memcpy(expected + dst, tmp, length);
        imagewarden::MoveBytes(buf + dst, buf + src, length);
        // Compares the whole buffer, not just the destination, so a write outside the range fails
        // too.
        ASSERT_EQ(std::memcmp(buf, expected, sizeof buf), 0) << "shift=" << shift << " start=" << start
                                                             << " length=" << length;
      }
    }
  }
}

// Relies on the framework already holding the model's tables. The tables passed here are local and
// would dangle after the test if the call stored them.
TEST(CaptureSystemTables, SecondCallChangesNothing) {
  iwtest::HostEnvironment& env = iwtest::Env();
  EFI_SYSTEM_TABLE other{};
  EFI_BOOT_SERVICES other_bs{};
  other.BootServices = &other_bs;
  imagewarden::CaptureSystemTables(&other, &other);
  const imagewarden::FrameworkState& f = imagewarden::Framework();
  EXPECT_EQ(f.SystemTable, env.dxe.SystemTable());
  EXPECT_EQ(f.BootServices, env.dxe.SystemTable()->BootServices);
  EXPECT_EQ(f.ImageHandle, env.image);
}

// Counts runs of the start routine; the fixture sets it back to 0 before each test.
int g_start_calls = 0;
// Stands in for the service's start routine. Its unusual status lets a test see that
// SmmDriverStart hands the routine's result back unchanged.
EFI_STATUS EFIAPI RecordingStart(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ++g_start_calls;
  return EFI_WRITE_PROTECTED;  // recognisable
}

// Runs SmmDriverStart against the shared environment with registration intercepted. What the
// fixture switches on in the model is undone after each test, but the framework's own state
// carries over from one test to the next.
class SmmDriverStartTest : public testing::Test {
 protected:
  void SetUp() override {
    // The status is read when the hook runs, so a test can set register_status_ after SetUp. The
    // hook captures this, which is why TearDown has to clear it before the fixture is destroyed.
    env_.dxe.on_register = [this](const Bytes& path) {
      registered_ = path;
      return register_status_;
    };
    g_start_calls = 0;
    pool_before_ = env_.dxe.OutstandingPool();
  }
  void TearDown() override {
    env_.dxe.on_register = nullptr;
    env_.dxe.SetInSmm(false);
    env_.dxe.FailAllocations(false);
    // Passing EFI_SUCCESS switches the injected failure off.
    env_.dxe.FailGetSmstLocation(EFI_SUCCESS);
    // Applies to every test of the fixture: the joined path must be freed whatever status the
    // start returned.
    EXPECT_EQ(env_.dxe.OutstandingPool(), pool_before_) << "pool leaked";
  }
  EFI_STATUS Start() { return imagewarden::SmmDriverStart(env_.image, env_.dxe.SystemTable(), RecordingStart); }

  iwtest::HostEnvironment& env_ = iwtest::Env();
  Bytes registered_;
  EFI_STATUS register_status_ = EFI_SUCCESS;
  size_t pool_before_ = 0;
};

// Registration is made to fail, so one run shows that the status is passed on and, through the
// pool check in TearDown, that the path is freed on failure as well.
TEST_F(SmmDriverStartTest, OutsideSmmRegistersFullPathAndFreesIt) {
  register_status_ = EFI_ACCESS_DENIED;
  EXPECT_EQ(Start(), register_status_);
  Bytes expected(env_.dxe.DevicePathBytes().begin(), env_.dxe.DevicePathBytes().end() - 4);
  expected.insert(expected.end(), env_.dxe.FilePathBytes().begin(), env_.dxe.FilePathBytes().end());
  EXPECT_EQ(registered_, expected);
  EXPECT_EQ(g_start_calls, 0);
}

// Outside SMM, every failure on the way to Register is the entry's status
// and nothing is registered; the start routine never runs.
TEST_F(SmmDriverStartTest, OutsideSmmAFailureIsTheEntrysStatus) {
  const EFI_GUID device_path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  struct Row {
    const char* name;
    std::function<void()> arrange, restore;
    EFI_STATUS expected;
  };
  EFI_HANDLE device = env_.dxe.DeviceHandle();
  void* path = env_.dxe.OnHandle(device, device_path_guid);
  const Row rows[] = {
      {"unallocatable_path", [&] { env_.dxe.FailAllocations(true); }, [&] { env_.dxe.FailAllocations(false); },
       EFI_OUT_OF_RESOURCES},
      // The device the image came from has no device path: the lookup's status.
      {"device_without_device_path", [&] { ASSERT_EQ(env_.dxe.Uninstall(device, device_path_guid), EFI_SUCCESS); },
       [&] { ASSERT_EQ(env_.dxe.Install(&device, device_path_guid, path), EFI_SUCCESS); }, EFI_UNSUPPORTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t registrations = env_.dxe.RegisteredPaths().size();
    r.arrange();
    const EFI_STATUS status = Start();
    r.restore();
    EXPECT_EQ(status, r.expected);
    EXPECT_EQ(env_.dxe.RegisteredPaths().size(), registrations);
    EXPECT_EQ(g_start_calls, 0);
  }
}

// The SMM configuration table is looked up only where there is one: no
// SMST yet, or a count without a list, finds nothing.
TEST_F(SmmDriverStartTest, FindSmmConfigTableOnlyInAUsableTable) {
  static int table = 0;
  const EFI_GUID guid{9, 8, 7, {6, 5, 4, 3, 2, 1, 0, 1}};
  env_.dxe.SetInSmm(true);
  ASSERT_EQ(Start(), EFI_WRITE_PROTECTED);
  env_.dxe.AddSmmConfigTable(guid, &table);
  EFI_SMM_SYSTEM_TABLE* smst = env_.dxe.Smst();
  auto& framework = const_cast<imagewarden::FrameworkState&>(imagewarden::Framework());
  EFI_CONFIGURATION_TABLE* const list = smst->SmmConfigurationTable;
  const UINTN count = smst->NumberOfTableEntries;
  const struct {
    const char* name;
    EFI_SMM_SYSTEM_TABLE* smst;
    EFI_CONFIGURATION_TABLE* list;
    void* found;
  } rows[] = {
      {"listed", smst, list, &table},
      {"no_smst", nullptr, list, nullptr},
      {"count_without_list", smst, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    framework.Smst = r.smst;
    smst->SmmConfigurationTable = r.list;
    EXPECT_EQ(imagewarden::FindSmmConfigTable(guid), r.found);
    EXPECT_EQ(smst->NumberOfTableEntries, count);
  }
  framework.Smst = smst;
  smst->SmmConfigurationTable = list;
}

// Has to run before the test that adds the SMM runtime table: that entry stays in the model and
// the framework keeps the pointer taken from it, so the system table's value would no longer be
// found here.
TEST_F(SmmDriverStartTest, InSmmWithoutRuntimeEntryKeepsSystemTableValue) {
  env_.dxe.SetInSmm(true);
  env_.dxe.InstallStatusCode();
  EXPECT_EQ(Start(), EFI_WRITE_PROTECTED);
  const imagewarden::FrameworkState& f = imagewarden::Framework();
  EXPECT_EQ(f.RuntimeServices, env_.dxe.RuntimeServices());
  EXPECT_EQ(f.StatusCode, env_.dxe.StatusCode());
}

// The objects are static because the model's table and the framework keep pointers to them after
// the test ends. The added flag keeps a repeated run in the same process from entering them twice.
TEST_F(SmmDriverStartTest, InSmmRunsStartRoutineWithSmmRuntimeTable) {
  static EFI_RUNTIME_SERVICES smm_runtime{};
  static int other_table = 0;
  static bool added = false;
  if (!added) {
    // Placed ahead of the runtime table, so the search has to pass an entry that does not match.
    env_.dxe.AddSmmConfigTable(EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, &other_table);
    env_.dxe.AddSmmConfigTable(SMM_RUNTIME_TABLE_GUID, &smm_runtime);
    added = true;
  }
  env_.dxe.SetInSmm(true);
  EXPECT_EQ(Start(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(g_start_calls, 1);
  const imagewarden::FrameworkState& f = imagewarden::Framework();
  EXPECT_EQ(f.Smst, env_.dxe.Smst());
  EXPECT_EQ(f.RuntimeServices, &smm_runtime);
  EXPECT_EQ(imagewarden::FindSmmConfigTable(EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), &other_table);
  // Differs from the added GUID only in its last byte, 12 instead of 11, so a comparison that
  // stopped short would wrongly match.
  EXPECT_EQ(imagewarden::FindSmmConfigTable(EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}}), nullptr);
}

// Without the SMM system table neither the configuration search nor the start routine may run; the
// error comes back as it is.
TEST_F(SmmDriverStartTest, GetSmstFailureStopsBeforeStartRoutine) {
  env_.dxe.SetInSmm(true);
  env_.dxe.FailGetSmstLocation(EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(g_start_calls, 0);
}

}  // namespace
