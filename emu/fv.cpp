// Building and reading firmware volumes.
#include "emu/fv.h"

#include <algorithm>
#include <cstring>

#include "sim/files/hex.h"

namespace fv {
namespace {

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: the second FFS file system.
constexpr EFI_GUID kFfs2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
// Read/write/lock capabilities and status, memory mapped, sticky write,
// erase polarity 1, 16-byte alignment.
constexpr uint32_t kFvAttributes = 0x0004FEFF;
// Comes to 72 bytes, already a multiple of 8, so the first file follows the header with no
// padding.
constexpr size_t kFvHeaderSize = 56 + 2 * 8;  // header, one block-map entry, terminator
constexpr size_t kFileHeaderSize = 24;
constexpr uint8_t kAttribChecksum = 0x40;
// Header valid, data valid, construction done; stored inverted (erase polarity 1).
constexpr uint8_t kFileStateFinal = 0x07;

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }
void Put64(std::vector<uint8_t>& v, size_t at, uint64_t x) { std::memcpy(&v[at], &x, 8); }
void Put24(std::vector<uint8_t>& v, size_t at, size_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
  v[at + 2] = (uint8_t)(x >> 16);
}
uint32_t Get24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }
uint8_t Sum8(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  while (n--) s = (uint8_t)(s + *p++);
  return s;
}
size_t Align(size_t x, size_t a) { return (x + a - 1) & ~(a - 1); }

}  // namespace

// The expression is postfix: from the second GUID on, each push is followed by an AND that folds
// it into the result so far. Three GUIDs give 3 * 17 bytes of pushes, 2 ANDs and the END, 54
// bytes; an empty list gives END alone.
std::vector<uint8_t> DepexRequireAll(const std::vector<EFI_GUID>& guids) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < guids.size(); ++i) {
    out.push_back(kDepexPush);
    const auto* g = reinterpret_cast<const uint8_t*>(&guids[i]);
    out.insert(out.end(), g, g + 16);
    if (i > 0) out.push_back(kDepexAnd);
  }
  out.push_back(kDepexEnd);
  return out;
}

// Each byte of the name is widened to one 16-bit unit by a zero high byte, so only ASCII names
// come out as written. "ab" becomes 61 00 62 00 00 00.
std::vector<uint8_t> UserInterface(const std::string& name) {
  std::vector<uint8_t> out;
  for (char c : name) {
    out.push_back((uint8_t)c);
    out.push_back(0);
  }
  out.insert(out.end(), {0, 0});
  return out;
}

std::optional<std::vector<uint8_t>> BuildVolume(const std::vector<File>& files, std::string* error,
                                                uint32_t block_size) {
  if (block_size < 8 || (block_size & (block_size - 1)) != 0) {
    *error = "block size " + std::to_string(block_size) + " is not a power of two";
    return std::nullopt;
  }
  // Sizes are checked before anything is laid out: a 24-bit field never wraps.
  for (const File& f : files) {
    size_t file_size = kFileHeaderSize;
    for (const Section& s : f.sections) {
      if (s.data.size() > kMaxFfsSize - 4) {
        *error = "a section of type " + sim::HexUpper(s.type, 2) + " holds " + std::to_string(s.data.size()) +
                 " bytes; with its header it must fit the 24-bit section size (at most " +
                 std::to_string(kMaxFfsSize) + " bytes)";
        return std::nullopt;
      }
      file_size = Align(file_size, 4) + 4 + s.data.size();
      if (file_size > kMaxFfsSize) {
        *error = "file " + sim::GuidText(f.name) + " needs " + std::to_string(file_size) +
                 " bytes; it must fit the 24-bit file size (at most " + std::to_string(kMaxFfsSize) + " bytes)";
        return std::nullopt;
      }
    }
  }
  std::vector<uint8_t> body;  // files, from the end of the volume header
  for (const File& f : files) {
    size_t start = Align(kFvHeaderSize + body.size(), 8) - kFvHeaderSize;
    body.resize(start, 0xFF);
    std::vector<uint8_t> file(kFileHeaderSize, 0);
    for (const Section& s : f.sections) {
      file.resize(Align(file.size(), 4), 0);  // pad between sections is part of the file
      size_t at = file.size();
      file.resize(at + 4 + s.data.size());
      Put24(file, at, 4 + s.data.size());
      file[at + 3] = s.type;
      std::copy(s.data.begin(), s.data.end(), file.begin() + (long)(at + 4));  // an empty section copies nothing
    }
    std::memcpy(&file[0], &f.name, 16);
    file[18] = f.type;
    file[19] = kAttribChecksum;
    Put24(file, 20, file.size());
    // Header checksum over the header with both checksum bytes and the state zero.
    file[16] = (uint8_t)(0x100 - Sum8(file.data(), kFileHeaderSize));
    file[17] = (uint8_t)(0x100 - Sum8(file.data() + kFileHeaderSize, file.size() - kFileHeaderSize));
    file[23] = (uint8_t)~kFileStateFinal;
    body.insert(body.end(), file.begin(), file.end());
  }
  // Free space after the last file holds at least a file header's worth of
  // erased bytes: fewer would read as a truncated header to a volume reader.
  size_t total = Align(kFvHeaderSize + body.size() + kFileHeaderSize, block_size);
  std::vector<uint8_t> v(kFvHeaderSize, 0);
  std::memcpy(&v[16], &kFfs2Guid, 16);
  Put64(v, 32, total);
  Put32(v, 40, kFvSignature);
  Put32(v, 44, kFvAttributes);
  Put16(v, 48, kFvHeaderSize);
  v[55] = 2;  // revision
  Put32(v, 56, (uint32_t)(total / block_size));
  Put32(v, 60, block_size);
  // 16-bit sum of the header is zero.
  uint16_t sum = 0;
  for (size_t i = 0; i < kFvHeaderSize; i += 2) sum = (uint16_t)(sum + (v[i] | v[i + 1] << 8));
  Put16(v, 50, (uint16_t)(0x10000 - sum));
  v.insert(v.end(), body.begin(), body.end());  // a volume of no files is only its header
  v.resize(total, 0xFF);
  return v;
}

std::optional<Volume> ReadVolume(const std::vector<uint8_t>& v, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return std::nullopt;
  };
  if (v.size() < kFvHeaderSize) return fail("shorter than a volume header");
  uint32_t sig;
  std::memcpy(&sig, &v[40], 4);
  if (sig != kFvSignature) return fail("no volume signature at offset 40");
  uint64_t length;
  std::memcpy(&length, &v[32], 8);
  uint16_t header_length = v[48] | v[49] << 8;
  if (length > v.size() || header_length < kFvHeaderSize || header_length > length || header_length % 2) {
    return fail("volume length fields out of range");
  }
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header_length; i += 2) sum = (uint16_t)(sum + (v[i] | v[i + 1] << 8));
  if (sum != 0) return fail("volume header checksum is wrong");
  if (std::memcmp(&v[16], &kFfs2Guid, 16) != 0) return fail("not an FFS2 file system");
  // The block map: {count, length} pairs up to a zero pair, inside the
  // header, describing exactly the volume's length.
  Volume volume;
  volume.length = length;
  volume.header_length = header_length;
  std::memcpy(&volume.attributes, &v[44], 4);
  volume.revision = v[55];
  uint64_t mapped = 0;
  bool terminated = false;
  for (size_t at = 56; at + 8 <= header_length; at += 8) {
    uint32_t count, block;
    std::memcpy(&count, &v[at], 4);
    std::memcpy(&block, &v[at + 4], 4);
    if (count == 0 && block == 0) {
      terminated = true;
      break;
    }
    if (count == 0 || block == 0) return fail("block map entry at " + std::to_string(at) + " is empty");
    volume.blocks.emplace_back(count, block);
    mapped += (uint64_t)count * block;  // below 2^64 - 2^33 added to at most the length: no wrap
    if (mapped > length) break;
  }
  if (!terminated || mapped != length) return fail("the block map does not describe the volume's length");
  std::vector<FoundFile>& files = volume.files;
  for (size_t at = Align(header_length, 8); at + kFileHeaderSize <= length; at = Align(at, 8)) {
    const uint8_t* h = &v[at];
    bool erased = true;
    for (size_t i = 0; i < kFileHeaderSize; ++i) erased = erased && h[i] == 0xFF;
    if (erased) break;  // free space
    size_t size = Get24(h + 20);
    if (size < kFileHeaderSize || at + size > length) return fail("file at " + std::to_string(at) + " overruns the volume");
    FoundFile f;
    std::memcpy(&f.name, h, 16);
    f.type = h[18];
    f.offset = at;
    f.size = size;
    f.attributes = h[19];
    f.state = h[23];
    f.header_checksum = h[16];
    f.data_checksum = h[17];
    std::vector<uint8_t> header(h, h + kFileHeaderSize);
    header[17] = 0;
    header[23] = 0;
    f.header_checksum_ok = Sum8(header.data(), kFileHeaderSize) == 0;
    f.data_checksum_ok = (h[19] & kAttribChecksum) ? (uint8_t)(Sum8(h + kFileHeaderSize, size - kFileHeaderSize) + h[17]) == 0
                                                   : h[17] == 0xAA;
    for (size_t s = at + kFileHeaderSize; s + 4 <= at + size; s = Align(s, 4)) {
      size_t ssize = Get24(&v[s]);
      if (ssize < 4 || s + ssize > at + size) return fail("section at " + std::to_string(s) + " overruns its file");
      f.sections.push_back({v[s + 3], std::vector<uint8_t>(v.begin() + (long)s + 4, v.begin() + (long)(s + ssize))});
      f.section_offsets.push_back(s + 4);
      s += ssize;
    }
    files.push_back(std::move(f));
    at += size;
  }
  // Free space begins where a next file would: the 8-byte boundary after the last one.
  volume.free_at = std::min<size_t>(Align(files.empty() ? header_length : files.back().offset + files.back().size, 8),
                                    length);
  return volume;
}

std::optional<std::vector<FoundFile>> ParseVolume(const std::vector<uint8_t>& v, std::string* error) {
  auto volume = ReadVolume(v, error);
  if (!volume) return std::nullopt;
  return std::move(volume->files);
}

}  // namespace fv
