// The DXE/SMM model on its own: what its SMM base protocol accepts before it
// loads anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/dxe/dxe_system.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Named as the driver start-up tests it came from, so that its test name stays.
class SmmDriverStartTest : public testing::Test {
 protected:
  void SetUp() override {
    dxe_.InstallSmmBase();
    dxe_.on_register = [this](const Bytes& path) {
      registered_ = path;
      return EFI_SUCCESS;
    };
  }
  simdxe::DxeSystem dxe_;
  Bytes registered_;
};

// The model's Register checks its arguments as a core does before it loads
// anything: the image's full path, no source buffer, size 0, not legacy.
TEST_F(SmmDriverStartTest, ModelRegisterChecksItsArgumentsAsACore) {
  Bytes full(dxe_.DevicePathBytes().begin(), dxe_.DevicePathBytes().end() - 4);
  full.insert(full.end(), dxe_.FilePathBytes().begin(), dxe_.FilePathBytes().end());
  Bytes other_device = full;
  other_device[16] ^= 0x01;  // another PCI device
  const Bytes device_only = dxe_.DevicePathBytes();
  uint8_t image_bytes[16] = {'M', 'Z'};
  const struct {
    const char* name;
    const Bytes* path;
    VOID* source;
    UINTN size;
    BOOLEAN legacy;
    EFI_STATUS expected;
  } rows[] = {
      {"full_path", &full, nullptr, 0, FALSE, EFI_SUCCESS},
      {"no_path", nullptr, nullptr, 0, FALSE, EFI_INVALID_PARAMETER},
      {"size_without_buffer", &full, nullptr, 16, FALSE, EFI_INVALID_PARAMETER},
      {"source_buffer", &full, image_bytes, sizeof image_bytes, FALSE, EFI_UNSUPPORTED},
      {"legacy", &full, nullptr, 0, TRUE, EFI_UNSUPPORTED},
      {"device_path_without_file", &device_only, nullptr, 0, FALSE, EFI_NOT_FOUND},
      {"file_on_an_unknown_device", &other_device, nullptr, 0, FALSE, EFI_NOT_FOUND},
  };
  EFI_SMM_BASE_PROTOCOL* base = dxe_.SmmBase();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    registered_.clear();
    EFI_HANDLE image = nullptr;
    auto* path = r.path ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(r.path->data())) : nullptr;
    EXPECT_EQ(base->Register(base, path, r.source, r.size, &image, r.legacy), r.expected);
    EXPECT_EQ(registered_.empty(), r.expected != EFI_SUCCESS) << "loaded only when the core finds the file";
  }
}

}  // namespace
