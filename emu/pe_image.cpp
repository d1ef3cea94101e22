// PE image parsing, layout and relocation.
#include "emu/pe_image.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "sim/files/hex.h"

namespace emu {
namespace {

// None of these readers checks bounds, so the caller must first prove that the bytes lie inside
// the vector. This one builds the value low byte first.
uint16_t U16(const std::vector<uint8_t>& v, size_t at) { return (uint16_t)(v[at] | v[at + 1] << 8); }
// Copying with memcpy allows any offset, aligned or not, and takes the host's byte order.
uint32_t U32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, &v[at], 4);
  return x;
}
uint64_t U64(const std::vector<uint8_t>& v, size_t at) {
  uint64_t x;
  std::memcpy(&x, &v[at], 8);
  return x;
}

constexpr uint16_t kRelocAbsolute = 0, kRelocHighLow = 3, kRelocDir64 = 10;

}  // namespace

std::optional<PeImage> PeImage::Parse(std::vector<uint8_t> bytes, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return std::nullopt;
  };
  PeImage img;
  img.file = std::move(bytes);
  const auto& f = img.file;
  // Every header field is read from inside the file: offsets are checked in
  // 64 bits, so no field near 4 GiB wraps a bound.
  auto fits = [&](uint64_t at, uint64_t size) { return at <= f.size() && size <= f.size() - at; };
  // The 0x40 minimum also covers the four-byte read at 0x3C just below.
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return fail("not a PE image (no MZ header)");
  uint32_t pe = U32(f, 0x3C);
  // 24 bytes are the 4-byte signature plus the 20-byte file header, so the reads up to pe + 20
  // need no further check.
  if (!fits(pe, 24) || U32(f, pe) != 0x00004550) return fail("not a PE image (no PE signature)");
  img.machine = U16(f, pe + 4);
  uint16_t nsections = U16(f, pe + 6);
  uint16_t opt_size = U16(f, pe + 20);
  size_t opt = pe + 24;
  if (!fits(opt, 2)) return fail("optional header truncated");
  uint16_t magic = U16(f, opt);
  if (magic != 0x10B && magic != 0x20B) return fail("unknown optional header magic");
  img.pe32_plus = magic == 0x20B;
  // Up to NumberOfRvaAndSizes: 96 bytes in PE32, 112 in PE32+.
  size_t fixed = img.pe32_plus ? 112 : 96;
  // Once this passes, each fixed field below and the directory count at dirs - 4 are inside the
  // file.
  if (opt_size < fixed || !fits(opt, opt_size)) return fail("optional header truncated");
  img.entry_rva = U32(f, opt + 16);
  // PE32+ has an 8-byte base at offset 24, where PE32 keeps another field and puts its 4-byte base
  // at 28.
  img.image_base = img.pe32_plus ? U64(f, opt + 24) : U32(f, opt + 28);
  img.section_alignment = U32(f, opt + 32);
  img.file_alignment = U32(f, opt + 36);
  img.size_of_image = U32(f, opt + 56);
  img.size_of_headers = U32(f, opt + 60);
  img.subsystem = U16(f, opt + 68);
  size_t dirs = opt + fixed;
  uint32_t ndirs = U32(f, dirs - 4);
  // Base relocations are directory 5, so both the count and the header size must cover six 8-byte
  // entries; for PE32 that takes 96 + 48 = 144 bytes. Otherwise address and size stay 0 and Load
  // has nothing to walk.
  if (ndirs > 5 && dirs + 6 * 8 <= opt + opt_size) {
    img.reloc_rva = U32(f, dirs + 5 * 8);
    img.reloc_size = U32(f, dirs + 5 * 8 + 4);
  }
  size_t sh = opt + opt_size;
  if (!fits(sh, (uint64_t)nsections * 40)) return fail("section table truncated");
  // The 64 MiB cap bounds what Load allocates, and headers no larger than the image keep its
  // header copy inside the buffer.
  if (img.size_of_image > (64u << 20) || img.size_of_headers > img.size_of_image) return fail("image size out of range");
  if (img.size_of_headers > f.size()) return fail("headers run past the end of the file");
  if ((uint64_t)img.reloc_rva + img.reloc_size > img.size_of_image) return fail("base relocations run past the image");
  for (uint16_t i = 0; i < nsections; ++i, sh += 40) {
    PeSection s;
    // A name that fills all eight bytes has no terminator, hence the bounded length.
    s.name.assign(reinterpret_cast<const char*>(&f[sh]), strnlen(reinterpret_cast<const char*>(&f[sh]), 8));
    s.virtual_size = U32(f, sh + 8);
    s.virtual_address = U32(f, sh + 12);
    s.raw_size = U32(f, sh + 16);
    s.raw_offset = U32(f, sh + 20);
    s.characteristics = U32(f, sh + 36);
    if (!fits(s.raw_offset, s.raw_size)) return fail("section " + s.name + " runs past the file");
    // Load copies into the image without checking again, so the larger of the two sizes has to fit
    // here.
    if ((uint64_t)s.virtual_address + std::max(s.virtual_size, s.raw_size) > img.size_of_image) {
      return fail("section " + s.name + " runs past the image");
    }
    img.sections.push_back(s);
  }
  if (img.entry_rva >= img.size_of_image) return fail("entry point outside the image");
  return img;
}

// Sections with no raw data are skipped, as they have no file position to compare.
bool PeImage::ExecutesInPlace() const {
  for (const auto& s : sections) {
    if (s.raw_size && s.virtual_address != s.raw_offset) return false;
  }
  return section_alignment == file_alignment;
}

std::optional<std::string> PeImage::Load(uint64_t base, std::vector<uint8_t>* out) const {
  out->assign(size_of_image, 0);
  std::memcpy(out->data(), file.data(), std::min<size_t>(size_of_headers, file.size()));
  for (const auto& s : sections) {
    uint32_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(out->data() + s.virtual_address, file.data() + s.raw_offset, n);
  }
  uint64_t delta = base - image_base;
  auto& v = *out;
  auto fail = [](const std::string& why) { return std::optional<std::string>(why); };
  auto hex = [](uint64_t x) { return sim::Hex(x); };
  // Blocks of {page RVA, block size, 16-bit entries}. All arithmetic in 64
  // bits: a block size or page near 4 GiB must not wrap the walk or the
  // bounds (Parse put the whole directory inside the image).
  const uint64_t end = (uint64_t)reloc_rva + reloc_size;
  for (uint64_t at = reloc_rva; at < end;) {
    if (end - at < 8) return fail("base relocation block at RVA " + hex(at) + " is truncated");
    uint64_t page = U32(v, at), block = U32(v, at + 4);
    if (block < 8 || block > end - at || block % 2) {
      return fail("base relocation block at RVA " + hex(at) + " has size " + hex(block) +
                  ", which does not fit the relocation directory");
    }
    for (uint64_t e = at + 8; e + 2 <= at + block; e += 2) {
      uint16_t entry = U16(v, e);
      uint64_t rva = page + (entry & 0xFFF);
      unsigned width = 0;
      switch (entry >> 12) {
        case kRelocAbsolute: continue;
        case kRelocHighLow: width = 4; break;
        case kRelocDir64: width = 8; break;
        default: return fail("unsupported base relocation type " + std::to_string(entry >> 12) + " at RVA " + hex(e));
      }
      if (rva + width > v.size()) {
        return fail("base relocation at RVA " + hex(e) + " patches RVA " + hex(rva) + ", outside the image");
      }
      if (width == 4) {
        uint32_t x = U32(v, rva) + (uint32_t)delta;
        std::memcpy(&v[rva], &x, 4);
      } else {
        uint64_t x = U64(v, rva) + delta;
        std::memcpy(&v[rva], &x, 8);
      }
    }
    at += block;
  }
  return std::nullopt;
}

std::optional<uint32_t> MapSymbolRva(const std::string& map_text, const std::string& prefix, uint64_t image_base) {
  // " 0001:000003e0       ?PhaseMarker@linkforge@@YAXIE@Z 0000000000400600     obj"
  std::istringstream in(map_text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string where, name, address;
    if (!(words >> where >> name >> address)) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    auto a = sim::ParseHexNumber(address);
    if (a && *a >= image_base) return (uint32_t)(*a - image_base);
  }
  return std::nullopt;
}

}  // namespace emu
