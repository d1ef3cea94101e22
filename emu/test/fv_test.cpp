// Firmware volumes: the 24-bit FFS sizes are never wrapped when building,
// and the reader refuses every volume whose fields disagree with its bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/fv.h"

namespace {

// Round-trips volumes through fv::BuildVolume and fv::ParseVolume. OneSection supplies the input,
// and the size test pushes its payload length to the limit and past it. The damage test patches
// copies of one good volume, and FixHeaderChecksum then repairs the sum so that the reader gets as
// far as the field under test.
constexpr EFI_GUID kName = {0x1E57F11E, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

fv::File OneSection(size_t data_size) { return {kName, fv::kFileTypeDriver, {{fv::kSectionPe32, std::vector<uint8_t>(data_size, 0xA5)}}}; }

// The file header (24), the section header (4): the largest section and the
// largest file are one and the same here.
TEST(FirmwareVolume, LargestFileThatFitsItsFieldsAndOneByteMore) {
  // With this payload the file size is exactly kMaxFfsSize. One byte more still fits the section
  // field but not the file's; kMaxFfsSize - 3 plus the 4-byte header overflows the section field
  // as well.
  const size_t largest = fv::kMaxFfsSize - 24 - 4;
  std::string error;
  auto volume = fv::BuildVolume({OneSection(largest)}, &error);
  ASSERT_TRUE(volume) << error;
  auto files = fv::ParseVolume(*volume, &error);
  ASSERT_TRUE(files) << error;
  ASSERT_EQ(files->size(), 1u);
  ASSERT_EQ((*files)[0].sections.size(), 1u);
  EXPECT_EQ((*files)[0].sections[0].data.size(), largest);
  EXPECT_TRUE((*files)[0].data_checksum_ok);

  EXPECT_FALSE(fv::BuildVolume({OneSection(largest + 1)}, &error));
  EXPECT_NE(error.find("24-bit file size"), std::string::npos) << error;
  EXPECT_FALSE(fv::BuildVolume({OneSection(fv::kMaxFfsSize - 3)}, &error));
  EXPECT_NE(error.find("24-bit section size"), std::string::npos) << error;
}

// Stores the negated sum of the header's 16-bit words, so that the whole header adds up to 0
// modulo 65536: a sum of 0x1234 gives 0xEDCC. The length is read from the already damaged bytes
// and must lie within v; an odd 73 sums 72 bytes.
void FixHeaderChecksum(std::vector<uint8_t>& v) {
  uint16_t header_length = v[48] | v[49] << 8;
  v[50] = v[51] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header_length; i += 2) sum = (uint16_t)(sum + (v[i] | v[i + 1] << 8));
  uint16_t fix = (uint16_t)(0x10000 - sum);
  std::memcpy(&v[50], &fix, 2);
}

TEST(FirmwareVolume, MalformedVolumesAreRefused) {
  std::string error;
  auto good = fv::BuildVolume({OneSection(100), OneSection(60)}, &error);
  ASSERT_TRUE(good) << error;
  ASSERT_TRUE(fv::ParseVolume(*good, &error)) << error;
  // Both must stay compile-time constants: the row lambdas convert to plain function pointers, so
  // they can capture nothing.
  const size_t file0 = 72, section0 = file0 + 24;
  struct Row {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    const char* why;
  };
  // Worked example: the first section's size is 100 + 4 = 0x68, so 0x10 in its second byte makes
  // it 0x1068, or 4200, inside a 128-byte file.
  const Row rows[] = {
      {"other file system", [](std::vector<uint8_t>& v) { v[16] ^= 1; }, "not an FFS2 file system"},
      {"length beyond the bytes", [](std::vector<uint8_t>& v) { v[33] = 0x7F; }, "length fields"},
      {"header length odd", [](std::vector<uint8_t>& v) { v[48] = 73; }, "length fields"},
      {"header length short of the block map", [](std::vector<uint8_t>& v) { v[48] = 64; }, "length fields"},
      {"block map longer than the volume", [](std::vector<uint8_t>& v) { v[56] = 2; }, "block map"},
      {"block map without its end", [](std::vector<uint8_t>& v) { v[64] = 1; v[68] = 1; }, "block map"},
      {"file overrunning the volume", [](std::vector<uint8_t>& v) { v[file0 + 22] = 0x7F; }, "overruns the volume"},
      {"file smaller than its header", [](std::vector<uint8_t>& v) { v[file0 + 20] = 8; v[file0 + 21] = 0; }, "overruns"},
      {"section overrunning its file", [](std::vector<uint8_t>& v) { v[section0 + 1] = 0x10; }, "overruns its file"},
      {"section smaller than its header", [](std::vector<uint8_t>& v) { v[section0] = 2; v[section0 + 1] = 0; }, "overruns"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> v = *good;
    row.damage(v);
    FixHeaderChecksum(v);  // each row breaks one thing, never the checksum
    EXPECT_FALSE(fv::ParseVolume(v, &error));
    EXPECT_NE(error.find(row.why), std::string::npos) << error;
  }
  std::vector<uint8_t> v = *good;
  // The flip spoils the block map too, so the expected error shows that the sum is judged first.
  v[60] ^= 1;  // block length, checksum left wrong
  EXPECT_FALSE(fv::ParseVolume(v, &error));
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
}

}  // namespace
