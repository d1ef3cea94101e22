// PE image parsing, layout and relocation.
#include "emu/pe_image.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace emu {
namespace {

uint16_t U16(const std::vector<uint8_t>& v, size_t at) { return (uint16_t)(v[at] | v[at + 1] << 8); }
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
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return fail("not a PE image (no MZ header)");
  uint32_t pe = U32(f, 0x3C);
  if ((uint64_t)pe + 24 > f.size() || U32(f, pe) != 0x00004550) return fail("not a PE image (no PE signature)");
  img.machine = U16(f, pe + 4);
  uint16_t nsections = U16(f, pe + 6);
  uint16_t opt_size = U16(f, pe + 20);
  size_t opt = pe + 24;
  if (opt + opt_size > f.size() || opt_size < 96) return fail("optional header truncated");
  uint16_t magic = U16(f, opt);
  if (magic != 0x10B && magic != 0x20B) return fail("unknown optional header magic");
  img.pe32_plus = magic == 0x20B;
  img.entry_rva = U32(f, opt + 16);
  img.image_base = img.pe32_plus ? U64(f, opt + 24) : U32(f, opt + 28);
  img.section_alignment = U32(f, opt + 32);
  img.file_alignment = U32(f, opt + 36);
  img.size_of_image = U32(f, opt + 56);
  img.size_of_headers = U32(f, opt + 60);
  img.subsystem = U16(f, opt + 68);
  size_t dirs = opt + (img.pe32_plus ? 112 : 96);
  uint32_t ndirs = U32(f, dirs - 4);
  if (ndirs > 5 && dirs + 6 * 8 <= opt + opt_size) {
    img.reloc_rva = U32(f, dirs + 5 * 8);
    img.reloc_size = U32(f, dirs + 5 * 8 + 4);
  }
  size_t sh = opt + opt_size;
  if (sh + (size_t)nsections * 40 > f.size()) return fail("section table truncated");
  if (img.size_of_image > (64u << 20) || img.size_of_headers > img.size_of_image) return fail("image size out of range");
  for (uint16_t i = 0; i < nsections; ++i, sh += 40) {
    PeSection s;
    s.name.assign(reinterpret_cast<const char*>(&f[sh]), strnlen(reinterpret_cast<const char*>(&f[sh]), 8));
    s.virtual_size = U32(f, sh + 8);
    s.virtual_address = U32(f, sh + 12);
    s.raw_size = U32(f, sh + 16);
    s.raw_offset = U32(f, sh + 20);
    s.characteristics = U32(f, sh + 36);
    if ((uint64_t)s.raw_offset + s.raw_size > f.size()) return fail("section " + s.name + " runs past the file");
    if ((uint64_t)s.virtual_address + std::max(s.virtual_size, s.raw_size) > img.size_of_image) {
      return fail("section " + s.name + " runs past the image");
    }
    img.sections.push_back(s);
  }
  if (img.entry_rva >= img.size_of_image) return fail("entry point outside the image");
  return img;
}

bool PeImage::ExecutesInPlace() const {
  for (const auto& s : sections) {
    if (s.raw_size && s.virtual_address != s.raw_offset) return false;
  }
  return section_alignment == file_alignment;
}

bool PeImage::Load(uint64_t base, std::vector<uint8_t>* out, std::string* error) const {
  out->assign(size_of_image, 0);
  std::memcpy(out->data(), file.data(), std::min<size_t>(size_of_headers, file.size()));
  for (const auto& s : sections) {
    uint32_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(out->data() + s.virtual_address, file.data() + s.raw_offset, n);
  }
  uint64_t delta = base - image_base;
  auto& v = *out;
  for (uint32_t at = reloc_rva; reloc_size && at + 8 <= reloc_rva + reloc_size;) {
    if (at + 8 > v.size()) break;
    uint32_t page = U32(v, at), block = U32(v, at + 4);
    if (block < 8 || at + block > v.size()) {
      *error = "malformed base relocation block at RVA " + std::to_string(at);
      return false;
    }
    for (uint32_t e = at + 8; e + 2 <= at + block; e += 2) {
      uint16_t entry = U16(v, e);
      uint32_t rva = page + (entry & 0xFFF);
      switch (entry >> 12) {
        case kRelocAbsolute: break;
        case kRelocHighLow: {
          if (rva + 4 > v.size()) break;
          uint32_t x = U32(v, rva) + (uint32_t)delta;
          std::memcpy(&v[rva], &x, 4);
          break;
        }
        case kRelocDir64: {
          if (rva + 8 > v.size()) break;
          uint64_t x = U64(v, rva) + delta;
          std::memcpy(&v[rva], &x, 8);
          break;
        }
        default: *error = "unsupported base relocation type " + std::to_string(entry >> 12); return false;
      }
    }
    at += block;
  }
  return true;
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
    try {
      uint64_t a = std::stoull(address, nullptr, 16);
      if (a >= image_base) return (uint32_t)(a - image_base);
    } catch (...) {
    }
  }
  return std::nullopt;
}

}  // namespace emu
