// The capsule tool's library: truncation through its loading path, and its
// own explanation (inspect) agreeing with the real driver on the verdict.
#include <gtest/gtest.h>

#include <sstream>

#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/verify/platform_tag.h"
#include "sim/files/words.h"
#include "tools/capsule/capsule_io.h"
#include "tools/capsule/driver_run.h"
#include "tools/capsule/inspect.h"

namespace {

using capsuletool::Loaded;

// Every prefix of a valid capsule is rejected as truncated, cleanly; the full
// file loads and verifies.
TEST(CapsuleLoad, EveryTruncationIsRejected) {
  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  // The lengths run from the empty file to one byte short of the whole, and the ASSERTs stop at
  // the first length that fails.
  for (size_t length = 0; length < capsule.size(); ++length) {
    Loaded loaded = capsuletool::LoadCapsuleBytes(std::vector<uint8_t>(capsule.begin(), capsule.begin() + length));
    ASSERT_EQ(loaded.kind, Loaded::kTruncated) << "length " << length;
    ASSERT_NE(loaded.message.find("truncated"), std::string::npos);
    // A refused load must hand back no partial capsule that a caller could go on to use.
    ASSERT_TRUE(loaded.bytes.empty());
  }
  Loaded full = capsuletool::LoadCapsuleBytes(capsule);
  ASSERT_EQ(full.kind, Loaded::kOk);
  capsuletool::DriverRun run =
      capsuletool::VerifyWithDriver(full.bytes, iwtest::TestKeys().root_modulus, capsuletool::DefaultDriverPath());
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(sim::StatusNameWide(run.status), "EFI_SUCCESS");
}

TEST(CapsuleLoad, TrailingBytesAreCutAndSmallSizeKeeps1112) {
  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  std::vector<uint8_t> longer = capsule;
  // The 100 extra bytes lie past the size the capsule declares, so the loader must drop them and
  // give back exactly the signed bytes.
  longer.resize(capsule.size() + 100, 0xEE);
  Loaded loaded = capsuletool::LoadCapsuleBytes(longer);
  ASSERT_EQ(loaded.kind, Loaded::kOk);
  EXPECT_EQ(loaded.bytes, capsule);
  // The field is little-endian over bytes 24..27, so the upper three are cleared for it to read
  // 16. The loader must still keep 1112 bytes.
  capsule[24] = 16;  // CapsuleImageSize 16
  capsule[25] = capsule[26] = capsule[27] = 0;
  loaded = capsuletool::LoadCapsuleBytes(capsule);
  ASSERT_EQ(loaded.kind, Loaded::kOk);
  EXPECT_EQ(loaded.bytes.size(), 1112u);
}

// inspect is an independent reading of the format; on each capsule its
// verdict matches the driver's.
TEST(CapsuleInspect, AgreesWithTheDriver) {
  using iwtest::CapsuleBuilder;
  constexpr uint32_t S = CapsuleBuilder::kSigned;
  const std::string tag = imagewarden::kPlatformTag;
  struct Row {
    const char* name;
    std::vector<uint8_t> capsule;
  };
  std::vector<Row> rows;
  rows.push_back({"valid", iwtest::StandardCapsule().Sign()});
  {
    auto c = iwtest::StandardCapsule().Sign();
    // The bit is flipped after Sign, so the signatures stay as they were while the signed image
    // differs.
    c[iwtest::StandardCapsule().image_offset() + 100] ^= 1;
    rows.push_back({"signed_area_flipped", c});
  }
  {
    CapsuleBuilder b(4096, 8);
    // Two tables: LayoutOffset names the one at 1208, which signs image bytes 0..1023, where the
    // tag is "OTHER". The table at 1112 names 2048..3071, where the right tag lies. A reader that
    // took 1112 for granted would find the right tag and disagree with one that follows
    // LayoutOffset.
    b.SetLayoutOffset(1112 + 96).Entry(1112, 0, 2048, 1024, S).Entry(1112, 1, 0, 0, 0);
    b.Entry(1112 + 96, 0, 0, 1024, S).Entry(1112 + 96, 1, 0, 0, 0).Fid(2048, tag).Fid(16, "OTHER");
    rows.push_back({"decoy_table_at_1112", b.Sign()});
  }
  rows.push_back({"wrong_tag", CapsuleBuilder().Entry(0, 0, 64, S).Entry(1, 0, 0, 0).Fid(0, "ZZZZZ").Sign()});
  rows.push_back({"area_past_end", CapsuleBuilder().Entry(0, 0, 4097, S).Entry(1, 0, 0, 0).Fid(0, tag).Sign()});
  {
    auto c = iwtest::StandardCapsule().Sign();
    // Bytes 38 and 39 lie in 32..583, which the root signature covers, so this edit also breaks
    // that signature. The row compares verdicts, not the check that gave them.
    c[38] = 0x02;
    c[39] = 0x00;
    rows.push_back({"certificate_type", c});
  }
  for (const Row& row : rows) {
    capsuletool::InspectOptions options;
    options.root_key = iwtest::TestKeys().root_modulus;
    options.tag = tag;
    std::ostringstream text;
    bool inspect_ok = capsuletool::Inspect(row.capsule, options, text);
    capsuletool::DriverRun run =
        capsuletool::VerifyWithDriver(row.capsule, iwtest::TestKeys().root_modulus, capsuletool::DefaultDriverPath());
    ASSERT_TRUE(run.started) << run.error;
    // No row states an expected verdict: the driver's status is the reference, and the inspect
    // text is printed when the two differ.
    EXPECT_EQ(inspect_ok, run.status == EFI_SUCCESS) << row.name << "\n" << text.str();
    if (!inspect_ok) {
      EXPECT_NE(text.str().find("result: rejected at"), std::string::npos) << row.name;
    }
  }
}

}  // namespace
