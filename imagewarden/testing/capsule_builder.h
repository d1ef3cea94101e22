// Builds FirmwareCapsules for tests: header, certificates, layout tables and
// image laid out by hand, then signed over whatever the table at LayoutOffset
// covers, so a case can describe a malformed capsule and still carry valid
// signatures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace iwtest {

struct Keys {
  simcrypto::Pkey root;
  simcrypto::Pkey signing;
  simcrypto::Modulus root_modulus{};
  simcrypto::Modulus signing_modulus{};
};
// Made once per build (test_keys/ in the build tree), loaded once per process.
const Keys& TestKeys();

class CapsuleBuilder {
 public:
  static constexpr uint32_t kSigned = 0x200;
  // Table at 1112 with room for `table_room` entries, the image right after it.
  explicit CapsuleBuilder(size_t image_size = 4096, size_t table_room = 8);

  // Entry `index` of the table at capsule offset `table` (image-relative area).
  CapsuleBuilder& Entry(size_t table, size_t index, uint32_t offset, uint32_t size, uint32_t attributes);
  CapsuleBuilder& Entry(size_t index, uint32_t offset, uint32_t size, uint32_t attributes) {
    return Entry(1112, index, offset, size, attributes);
  }
  CapsuleBuilder& Fid(size_t image_offset, const std::string& tag);
  CapsuleBuilder& SetLayoutOffset(uint16_t offset);
  CapsuleBuilder& SetImageOffset(uint16_t offset);
  CapsuleBuilder& Grow(size_t extra);  // appends bytes at the end
  // Fills in sizes, keys and both signatures.
  std::vector<uint8_t> Sign(const Keys& keys = TestKeys());

  size_t image_offset() const { return image_offset_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void Put16(size_t at, uint16_t v);
  void Put32(size_t at, uint32_t v);
  std::vector<uint8_t> bytes_;
  size_t image_offset_;
};

// The usual good capsule: signed area [0,1024) with the $FID record at 16,
// unsigned [1024,2048), signed [2048,3072), ending entry.
CapsuleBuilder StandardCapsule();

// A heap buffer of exactly the capsule's declared size (never under 1112), so
// a sanitizer sees any read past the end.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::vector<uint8_t>& capsule);
  ~ExactBuffer() { delete[] data_; }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }  // for tests that play a writer racing the driver
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

}  // namespace iwtest
