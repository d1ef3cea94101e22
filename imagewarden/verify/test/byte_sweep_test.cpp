// Single-byte sweep over one valid capsule: every byte changed by XOR 0x01 and
// by XOR 0x80, verified through the real crypto service. Bytes a signature
// covers (and the fields the checks compare) must be rejected; for the rest
// the verdict is recorded and printed per region.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/testing/host_env.h"
#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/verification_service.h"

namespace {

struct Region {
  size_t begin, end;
  const char* name;
  bool protected_;         // must be rejected
  bool always_accepted;    // unprotected bytes no check reads: must still verify
};

TEST(ByteSweep, EveryCoveredByteIsRejected) {
  iwtest::HostEnvironment& env = iwtest::Env();
  iwtest::CapsuleBuilder builder = iwtest::StandardCapsule();
  const std::vector<uint8_t> capsule = builder.Sign();
  const size_t image = builder.image_offset();  // 1304
  ASSERT_EQ(capsule.size(), image + 4096);
  const Region regions[] = {
      {0, 16, "CapsuleGuid", true, false},
      {16, 20, "HeaderSize", false, true},
      {20, 24, "Flags", false, true},
      {24, 28, "CapsuleImageSize", false, false},
      {28, 30, "ImageOffset", false, false},
      {30, 32, "LayoutOffset", false, false},
      {32, 584, "ImageCert (root signature)", true, false},
      {584, 600, "RootCert HashType", false, true},
      {600, 856, "RootCert PublicKey", true, false},
      {856, 1112, "RootCert Signature", true, false},
      {1112, 1112 + 96, "layout table through ending entry", true, false},
      {1112 + 96, image, "bytes after the ending entry", false, true},
      {image, image + 1024, "signed area 0", true, false},
      {image + 1024, image + 2048, "unsigned area 1", false, true},
      {image + 2048, image + 3072, "signed area 2", true, false},
      {image + 3072, image + 4096, "image outside every area", false, true},
  };
  std::map<const char*, std::pair<int, int>> verdicts;  // accepted, rejected
  size_t checked = 0;
  for (const Region& r : regions) {
    for (size_t at = r.begin; at < r.end; ++at) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        std::vector<uint8_t> changed = capsule;
        changed[at] ^= mask;
        bool accepted;
        const uint32_t declared = imagewarden::ReadLe32(&changed[24]);
        if (declared > changed.size()) {
          accepted = false;  // the loader rejects the file as truncated before the driver sees it
        } else {
          iwtest::ExactBuffer buffer(changed);
          env.counting.Reset();
          accepted = imagewarden::InstalledProtocol().VerifyCapsule(buffer.data()) == EFI_SUCCESS;
        }
        ++checked;
        (accepted ? verdicts[r.name].first : verdicts[r.name].second)++;
        if (r.protected_) {
          ASSERT_FALSE(accepted) << r.name << ": byte " << at << " ^ 0x" << std::hex << int(mask) << " verified";
        }
        if (r.always_accepted) {
          ASSERT_TRUE(accepted) << r.name << ": byte " << at << " ^ 0x" << std::hex << int(mask) << " rejected";
        }
      }
    }
  }
  EXPECT_EQ(checked, capsule.size() * 2);
  std::printf("%-36s %9s %9s\n", "region", "accepted", "rejected");
  for (const Region& r : regions) {
    std::printf("%-36s %9d %9d%s\n", r.name, verdicts[r.name].first, verdicts[r.name].second,
                r.protected_ ? "" : "   (no signature)");
  }
}

}  // namespace
