// Test capsule builder; the signing walk mirrors the range rules of the driver
// only as far as a well-formed table needs.
#include "imagewarden/testing/capsule_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/platform_tag.h"

namespace iwtest {

// Lays out a firmware capsule in one byte vector, lets callers place table entries and tag records
// in it, then signs it with test RSA keys. Sign takes both offsets back from the header bytes, so
// it signs what the capsule itself claims. Edits meant to be signed must come before Sign; changes
// to the returned copy leave the signatures as they were. ExactBuffer then puts a finished capsule
// on the heap.
const Keys& TestKeys() {
  static const Keys* keys = [] {
    auto* k = new Keys;
    std::string error;
    // The build's key files; fresh keys when they are gone.
    k->root = simcrypto::LoadPemKey(IW_TEST_KEY_DIR "/root.pem", true, &error);
    k->signing = simcrypto::LoadPemKey(IW_TEST_KEY_DIR "/signing.pem", true, &error);
    // One missing key replaces both, so the pair comes either wholly from the files or wholly from
    // fresh generation.
    if (!k->root || !k->signing) {
      k->root = simcrypto::GenerateRsa2048();
      k->signing = simcrypto::GenerateRsa2048();
    }
    for (auto [key, modulus] : {std::pair{&k->root, &k->root_modulus}, std::pair{&k->signing, &k->signing_modulus}}) {
      if (auto problem = simcrypto::ExtractModulus(key->get(), modulus)) {
        std::fprintf(stderr, "test keys: %s\n", problem->c_str());
        std::abort();
      }
    }
    return k;
  }();
  return *keys;
}

// With the defaults the image starts at 1112 + 24 * 8 = 1304 and the capsule is 5400 bytes long.
// Unwritten table slots stay zero, and a zero size ends the table.
CapsuleBuilder::CapsuleBuilder(size_t image_size, size_t table_room)
    : bytes_(1112 + 24 * table_room + image_size, 0), image_offset_(1112 + 24 * table_room) {
  static const uint8_t guid[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                   0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
  std::memcpy(bytes_.data(), guid, 16);
  Put32(16, 28);  // HeaderSize of the EFI capsule header
  Put16(28, static_cast<uint16_t>(image_offset_));
  Put16(30, 1112);
  Put32(32, 552);  // dwLength
  Put16(36, 0x0200);
  Put16(38, 0x0EF1);
  // Image bytes: a recognisable, non-zero pattern.
  for (size_t i = image_offset_; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + 1);
}

void CapsuleBuilder::Put16(size_t at, uint16_t v) {
  bytes_.at(at) = static_cast<uint8_t>(v);
  bytes_.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void CapsuleBuilder::Put32(size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Clears all 24 bytes first, so rewriting an entry leaves nothing of the old one. The slot must
// lie wholly inside bytes_.
CapsuleBuilder& CapsuleBuilder::Entry(size_t table, size_t index, uint32_t offset, uint32_t size,
                                      uint32_t attributes) {
  size_t at = table + 24 * index;
  std::fill(bytes_.begin() + at, bytes_.begin() + at + 24, 0);
  Put32(at + 8, offset);
  Put32(at + 12, size);
  Put32(at + 20, attributes);
  return *this;
}

// Counts from the current image_offset_, so a SetImageOffset call has to come first to affect it.
// The tag length is not checked.
CapsuleBuilder& CapsuleBuilder::Fid(size_t image_offset, const std::string& tag) {
  size_t at = image_offset_ + image_offset;
  std::memcpy(&bytes_.at(at), "$FID", 4);
  bytes_.at(at + 4) = bytes_.at(at + 5) = bytes_.at(at + 6) = 0;
  for (size_t i = 0; i < tag.size(); ++i) bytes_.at(at + 7 + i) = static_cast<uint8_t>(tag[i]);
  return *this;
}

CapsuleBuilder& CapsuleBuilder::SetLayoutOffset(uint16_t offset) {
  Put16(30, offset);
  return *this;
}

// Moves no bytes: only the header field and the base used by later Fid calls change.
CapsuleBuilder& CapsuleBuilder::SetImageOffset(uint16_t offset) {
  image_offset_ = offset;
  Put16(28, offset);
  return *this;
}

CapsuleBuilder& CapsuleBuilder::Grow(size_t extra) {
  bytes_.resize(bytes_.size() + extra, 0x5A);
  return *this;
}

std::vector<uint8_t> CapsuleBuilder::Sign(const Keys& keys) {
  Put32(24, static_cast<uint32_t>(bytes_.size()));
  std::memcpy(&bytes_[72], keys.signing_modulus.data(), 256);
  std::memcpy(&bytes_[600], keys.root_modulus.data(), 256);
  const size_t size = bytes_.size();
  const size_t image = bytes_[28] | (bytes_[29] << 8);
  const size_t table = bytes_[30] | (bytes_[31] << 8);
  std::vector<std::span<const uint8_t>> pieces;
  size_t entries = 0;
  for (size_t i = 0; i < 20; ++i) {
    size_t at = table + 24 * i;
    if (at + 24 > size) break;
    uint32_t area_size = imagewarden::ReadLe32(&bytes_[at + 12]);
    // The ending entry is counted too: in StandardCapsule entry 3 has size 0, so entries becomes 4
    // and 96 table bytes are signed. If no end turns up within 20 entries, entries stays 0 and the
    // table is left out.
    if (area_size == 0 || at >= image) {
      entries = i + 1;
      break;
    }
    if (imagewarden::ReadLe32(&bytes_[at + 20]) & kSigned) {
      // The sum needs 64 bits: offset 0xFFFFFF00 plus 1304 would wrap to 1048 in 32 bits and look
      // like a valid area.
      uint64_t start = image + static_cast<uint64_t>(imagewarden::ReadLe32(&bytes_[at + 8]));
      if (start + area_size <= size) pieces.emplace_back(&bytes_[start], area_size);
    }
  }
  // The table goes last because the signature depends on the order of the pieces.
  if (entries != 0) pieces.emplace_back(&bytes_[table], entries * 24);
  simcrypto::Signature image_sig = simcrypto::SignSha256(keys.signing.get(), pieces);
  std::memcpy(&bytes_[328], image_sig.data(), 256);
  // Has to follow the image signature: the 552 bytes from 32 hold the signing key at 72 and that
  // signature at 328.
  simcrypto::Signature root_sig =
      simcrypto::SignSha256(keys.root.get(), {std::span<const uint8_t>(&bytes_[32], 552)});
  std::memcpy(&bytes_[856], root_sig.data(), 256);
  return bytes_;
}

CapsuleBuilder StandardCapsule() {
  CapsuleBuilder b;
  b.Entry(0, 0, 1024, CapsuleBuilder::kSigned)
      .Entry(1, 1024, 1024, 0)
      .Entry(2, 2048, 1024, CapsuleBuilder::kSigned)
      .Entry(3, 0, 0, 0)
      .Fid(16, imagewarden::kPlatformTag);
  return b;
}

ExactBuffer::ExactBuffer(const std::vector<uint8_t>& capsule) {
  size_t declared = capsule.size() >= 28 ? imagewarden::ReadLe32(&capsule[24]) : 0;
  // A declared 1111 gives 1112 bytes; a declared size beyond the vector gives the vector's size.
  size_ = std::min(std::max<size_t>(declared, 1112), capsule.size());
  data_ = new uint8_t[size_];
  std::memcpy(data_, capsule.data(), size_);
}

}  // namespace iwtest
