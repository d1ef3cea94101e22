// The real ImageWarden image on the emulated processor gives the host
// build's answer on every capsule vector: start-up, VerifyCapsule's status
// and the calls the crypto service saw.
#include <gtest/gtest.h>

#include <filesystem>

#include "emu/file_io.h"
#include "emu/imagewarden_emulator.h"
#include "imagewarden/testing/capsule_builder.h"
#include "tools/capsule/capsule_io.h"
#include "tools/capsule/driver_run.h"

namespace {

struct Vector {
  std::string name;
  std::vector<uint8_t> capsule;
};

std::vector<Vector> Vectors() {
  std::vector<Vector> v;
  v.push_back({"standard", iwtest::StandardCapsule().Sign()});
  v.push_back({"wrong tag", iwtest::CapsuleBuilder().Entry(0, 0, 1024, iwtest::CapsuleBuilder::kSigned)
                                .Entry(1, 0, 0, 0).Fid(16, "XXXXX").Sign()});
  auto tampered = iwtest::StandardCapsule().Sign();
  tampered[iwtest::StandardCapsule().image_offset() + 100] ^= 1;
  v.push_back({"signed byte changed", tampered});
  auto unsigned_change = iwtest::StandardCapsule().Sign();
  unsigned_change[iwtest::StandardCapsule().image_offset() + 1500] ^= 1;
  v.push_back({"unsigned byte changed", unsigned_change});
  // The largest capsule the installed MaxImageSize allows, and one byte more.
  {
    auto b = iwtest::StandardCapsule();
    b.Grow(0x400800 - b.bytes().size());
    v.push_back({"MaxImageSize", b.Sign()});
  }
  {
    auto b = iwtest::StandardCapsule();
    b.Grow(0x400801 - b.bytes().size());
    v.push_back({"MaxImageSize + 1", b.Sign()});
  }
  for (const char* dir : {"verify_real", "verify_accept"}) {
    std::filesystem::path d = std::filesystem::path(LF_SOURCE_DIR) / "imagewarden/fuzz/corpus" / dir;
    if (!std::filesystem::is_directory(d)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(d)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::vector<uint8_t> bytes;
      if (!emu::ReadWholeFile(f.string(), 8u << 20, &bytes)) v.push_back({std::string(dir) + "/" + f.filename().string(), bytes});
    }
  }
  // The driver is handed a buffer of the capsule's declared size: vectors go
  // through the tool's loader, as `capsule verify` takes them.
  std::vector<Vector> out;
  for (auto& x : v) {
    capsuletool::Loaded l = capsuletool::LoadCapsuleBytes(x.capsule);
    if (l.kind == capsuletool::Loaded::kOk) out.push_back({x.name, l.bytes});
  }
  return out;
}

TEST(CapsuleEquivalence, ImageAnswersAsTheHostBuildOnEveryVector) {
  std::string error;
  auto image = emu::LoadImageWarden(LF_FIRMWARE_VOLUME, &error);
  ASSERT_TRUE(image) << error;
  const auto& root = iwtest::TestKeys().root_modulus;
  std::vector<uint8_t> root_key(root.begin(), root.end());
  auto vectors = Vectors();
  ASSERT_GT(vectors.size(), 8u);
  int accepted = 0;
  for (const auto& v : vectors) {
    capsuletool::DriverRun host = capsuletool::VerifyWithDriver(v.capsule, root, capsuletool::DefaultDriverPath());
    emu::ImageWardenRun img = emu::VerifyWithImage(*image, v.capsule, root_key);
    ASSERT_TRUE(host.started) << v.name << ": " << host.error;
    ASSERT_TRUE(img.started) << v.name << ": " << img.error;
    EXPECT_EQ(img.start_status, host.start_status) << v.name;
    EXPECT_EQ(img.status, host.status) << v.name;
    EXPECT_EQ(img.crypto_verify, host.crypto_verify) << v.name;
    EXPECT_EQ(img.crypto_hash, host.crypto_hash) << v.name;
    EXPECT_EQ(img.crypto_get_key, host.crypto_get_key) << v.name;
    accepted += img.status == 0;
  }
  EXPECT_GE(accepted, 3);  // standard, unsigned byte changed, MaxImageSize
}

// Both copies run from their own data: the image is loaded twice, and a
// driver that could not tell the copies apart would never install.
TEST(CapsuleEquivalence, ImageNeedsItsRootKeyFromTheService) {
  std::string error;
  auto image = emu::LoadImageWarden(LF_FIRMWARE_VOLUME, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_GT(image->smram_data_size, 256u);  // RootKey alone is 256 bytes
  std::vector<uint8_t> other(256, 0x5A);
  emu::ImageWardenRun r = emu::VerifyWithImage(*image, iwtest::StandardCapsule().Sign(), other);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
}

}  // namespace
