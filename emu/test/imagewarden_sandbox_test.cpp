// Hostile ImageWarden images never reach the host: each row patches the
// probe image (test/images/imagewarden_probe.cpp) to hand the emulated
// firmware one bad pointer, length or loop, and names what the run must
// end with: the service's status, or a fault that names the service and the
// address. The real image then meets capsules the old arena could not hold.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "emu/file_io.h"
#include "emu/imagewarden_emulator.h"
#include "imagewarden/testing/capsule_builder.h"

namespace {

enum Mode : uint64_t {
  kNormal = 0, kWildProtocol, kGetKeyTo, kHashDigestTo, kHashRange, kHashCapsule, kAllocatePool,
  kSmmAllocatePool, kRegisterTail, kRunFromPool, kCountedLoop, kInstallFlood, kPoolFlood, kDebugRegister,
  kOddSlots, kHashFlood, kCryptoFlood, kSelfModify, kDigestToCode, kFarBranch,
};

// The probe with its mode and arguments written after the "HIWPROBE" marker.
std::optional<emu::ImageWardenImage> Probe(uint64_t mode, uint64_t a, uint64_t b) {
  std::vector<uint8_t> bytes;
  if (auto problem = emu::ReadWholeFile(IW_PROBE_IMAGE, 1u << 20, &bytes)) {
    ADD_FAILURE() << *problem;
    return std::nullopt;
  }
  static const char kMarker[] = "HIWPROBE";
  auto at = std::search(bytes.begin(), bytes.end(), kMarker, kMarker + 8);
  if (at == bytes.end()) {
    ADD_FAILURE() << "no probe marker in " << IW_PROBE_IMAGE;
    return std::nullopt;
  }
  const uint64_t fields[3] = {mode, a, b};
  std::memcpy(&*at + 8, fields, sizeof fields);
  std::string error;
  auto image = emu::LoadImageWardenBytes(bytes, "probe", &error);
  if (!image) ADD_FAILURE() << error;
  return image;
}

// A capsule-sized buffer: the probe reads only CapsuleImageSize and, for
// Register, the last four bytes.
std::vector<uint8_t> Buffer(std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> c(4096, 0);
  uint32_t size = (uint32_t)c.size();
  std::memcpy(&c[24], &size, 4);
  std::copy(tail.begin(), tail.end(), c.end() - (long)tail.size());
  return c;
}

struct Row {
  const char* name;
  uint64_t mode, a = 0, b = 0;
  std::vector<uint8_t> tail = {};
  uint64_t limit = 50000000;
  double host_time = 0;
  // Either VerifyCapsule's answer or the end of the run with this message.
  std::optional<uint64_t> status = std::nullopt;
  const char* fault = nullptr;
  bool hang = false;
};

TEST(ImageWardenSandbox, EveryBadArgumentIsAStatusOrAnEndedRun) {
  static std::vector<uint8_t> host_heap(4096, 0x5A);  // host memory the guest must never reach
  const uint64_t heap = (uint64_t)(uintptr_t)host_heap.data();
  const uint64_t huge = ~uint64_t(15);  // 2^64 - 16
  const std::vector<Row> rows = {
      {.name = "the probe starts and answers", .mode = kNormal, .status = EFI_SUCCESS},
      {.name = "interface installed at a wild address", .mode = kWildProtocol, .a = 0x10,
       .fault = "the installed CapsuleVerifyProtocol: its interface at 0x10 (16 bytes) lies outside"},
      {.name = "interface installed in host memory", .mode = kWildProtocol, .a = heap,
       .fault = "its interface at"},
      {.name = "GetKey writes to host memory", .mode = kGetKeyTo, .a = heap,
       .fault = "GetKey: the blob's data at"},
      {.name = "HashData digest to host memory", .mode = kHashDigestTo, .a = heap,
       .fault = "HashData: the digest output at"},
      {.name = "HashData digest to a wild address", .mode = kHashDigestTo, .a = 0xdead0000,
       .fault = "HashData: the digest output at 0xdead0000 (32 bytes)"},
      {.name = "HashData over host memory", .mode = kHashRange, .a = heap, .b = 64, .fault = "HashData: a range at"},
      {.name = "HashData over a range that wraps", .mode = kHashRange, .a = huge, .b = 32,
       .fault = "HashData: a range at 0xfffffffffffffff0 (32 bytes)"},
      {.name = "HashData over exactly the capsule", .mode = kHashCapsule, .b = 0, .status = EFI_SUCCESS},
      {.name = "HashData one byte past the capsule", .mode = kHashCapsule, .b = 1, .fault = "(4097 bytes) lies outside"},
      {.name = "AllocatePool(2^64-16)", .mode = kAllocatePool, .a = huge, .status = EFI_OUT_OF_RESOURCES},
      {.name = "AllocatePool beyond the pool", .mode = kAllocatePool, .a = (16u << 20) + 1,
       .status = EFI_OUT_OF_RESOURCES},
      {.name = "AllocatePool of 1 MiB", .mode = kAllocatePool, .a = 1u << 20, .status = EFI_SUCCESS},
      {.name = "SmmAllocatePool(2^64-16)", .mode = kSmmAllocatePool, .a = huge, .status = EFI_OUT_OF_RESOURCES},
      // SMRAM holds one copy: a valid path is read, and the second load refused.
      {.name = "Register: an end node in the last 4 bytes", .mode = kRegisterTail, .tail = {0x7F, 0xFF, 0x04, 0x00},
       .status = EFI_OUT_OF_RESOURCES},
      {.name = "Register: a path running off the end of memory", .mode = kRegisterTail,
       .tail = {0x04, 0x04, 0x04, 0x00}, .fault = "Register: the device path at"},
      {.name = "code run from pool", .mode = kRunFromPool,
       .fault = "instruction fetch from non-executable memory at pool+0x"},
      {.name = "a loop past the bound", .mode = kCountedLoop, .a = 1ull << 40, .limit = 200000,
       .fault = "instruction limit of 200000 reached at ImageWarden SMRAM copy+0x", .hang = true},
      {.name = "a loop within the bound", .mode = kCountedLoop, .a = 1000, .limit = 200000, .status = EFI_SUCCESS},
      {.name = "a loop past the host time", .mode = kCountedLoop, .a = 1ull << 40, .limit = 1ull << 62,
       .host_time = 0.2, .fault = "host time limit of 0.2 s reached at ImageWarden SMRAM copy+0x", .hang = true},
      // Code is not writable, by the driver or by a service's output.
      {.name = "a loop storing over its own next instruction", .mode = kSelfModify,
       .fault = "(ImageWarden SMRAM copy .text, read+execute) (1 bytes) by the instruction at ImageWarden SMRAM copy+0x"},
      {.name = "HashData's digest written over code", .mode = kDigestToCode,
       .fault = "(32 bytes) is not writable: code (ImageWarden SMRAM copy .text, read+execute)"},
      {.name = "interfaces installed without end", .mode = kInstallFlood, .status = EFI_OUT_OF_RESOURCES},
      {.name = "pool blocks allocated without end", .mode = kPoolFlood, .status = EFI_OUT_OF_RESOURCES},
      // Any alignment the driver picks is served (the host copies values in and out).
      {.name = "outputs and a GUID at odd addresses", .mode = kOddSlots, .status = EFI_SUCCESS},
      // The host work a driver can ask for is bounded too.
      {.name = "2 GiB hashed in one call", .mode = kHashFlood,
       .fault = "hash budget of 1073741824 bytes per run exhausted by HashData called from ImageWarden SMRAM copy+0x",
       .hang = true},
      {.name = "crypto calls without end", .mode = kCryptoFlood,
       .fault = "crypto call limit of 4096 per run reached by HashData", .hang = true},
      // A DR7 write crashed the emulator library's translated code.
      {.name = "a debug register written", .mode = kDebugRegister, .a = 0x401,
       .fault = "system instruction at ImageWarden SMRAM copy+0x"},
  };
  const auto& root = iwtest::TestKeys().root_modulus;
  const std::vector<uint8_t> root_key(root.begin(), root.end());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto image = Probe(row.mode, row.a, row.b);
    ASSERT_TRUE(image);
    emu::ImageWardenRun run = emu::VerifyWithImage(*image, Buffer(row.tail), root_key, row.limit, row.host_time);
    if (row.status) {
      ASSERT_TRUE(run.verified) << run.error;
      EXPECT_EQ(run.status, *row.status);
    } else {
      EXPECT_FALSE(run.verified);
      EXPECT_NE(run.error.find(row.fault), std::string::npos) << run.error;
      EXPECT_EQ(run.hang, row.hang) << run.error;
    }
    EXPECT_EQ(std::count(host_heap.begin(), host_heap.end(), 0x5A), 4096) << "host memory changed";
  }
}

// The arena is sized for the capsule: the largest capsule the tool reads is
// the driver's to refuse, not the host's allocator's.
TEST(ImageWardenSandbox, RealImageRefusesCapsulesFarAboveMaxImageSize) {
  std::string error;
  auto image = emu::LoadImageWarden(LF_FIRMWARE_VOLUME, &error);
  ASSERT_TRUE(image) << error;
  const auto& root = iwtest::TestKeys().root_modulus;
  for (size_t size : {size_t(28) << 20, size_t(64) << 20}) {
    auto b = iwtest::StandardCapsule();
    b.Grow(size - b.bytes().size());
    emu::ImageWardenRun run = emu::VerifyWithImage(*image, b.Sign(), std::vector<uint8_t>(root.begin(), root.end()));
    ASSERT_TRUE(run.verified) << size << ": " << run.error;
    EXPECT_EQ(run.status, EFI_SECURITY_VIOLATION) << size;
    EXPECT_EQ(run.crypto_hash, 0) << size;
  }
}

}  // namespace
