// The PE loader both emulators share, on small images built here: the
// relocations it applies, and every malformed header or relocation it must
// refuse before laying anything out (block sizes and pages near 4 GiB that
// would wrap a 32-bit bound, headers that run past the file).
#include <gtest/gtest.h>

#include <cstring>

#include "emu/pe_image.h"

namespace {

// A two-section image (.text with one absolute address to relocate, .reloc),
// file alignment = section alignment = 32, as the LinkForge image is laid out.
struct TinyPe {
  bool plus;
  std::vector<uint8_t> bytes;
  uint32_t opt = 0x58, text_rva = 0, reloc_rva = 0, dirs = 0;
  uint64_t base;

  explicit TinyPe(bool pe32_plus) : plus(pe32_plus), base(pe32_plus ? 0x180000000ull : 0x400000) {
    uint32_t opt_size = plus ? 0xF0 : 0xE0;
    uint32_t headers = (0x40 + 24 + opt_size + 80 + 31) & ~31u;
    text_rva = headers;
    reloc_rva = text_rva + 0x20;
    uint32_t image_size = reloc_rva + 0x20;
    bytes.assign(image_size, 0);
    bytes[0] = 'M', bytes[1] = 'Z';
    Put32(0x3C, 0x40);
    Put32(0x40, 0x00004550);
    Put16(0x44, plus ? 0x8664 : 0x14C);
    Put16(0x46, 2);
    Put16(0x54, opt_size);
    Put16(opt, plus ? 0x20B : 0x10B);
    Put32(opt + 16, text_rva);
    if (plus) {
      Put64(opt + 24, base);
    } else {
      Put32(opt + 28, (uint32_t)base);
    }
    Put32(opt + 32, 0x20);
    Put32(opt + 36, 0x20);
    Put32(opt + 56, image_size);
    Put32(opt + 60, headers);
    dirs = opt + (plus ? 112 : 96);
    Put32(dirs - 4, 16);
    Put32(dirs + 40, reloc_rva);
    Put32(dirs + 44, 12);
    Section(opt + opt_size, ".text", text_rva);
    Section(opt + opt_size + 40, ".reloc", reloc_rva);
    bytes[text_rva] = 0xC3;
    if (plus) {
      Put64(text_rva + 8, base + text_rva);
    } else {
      Put32(text_rva + 8, (uint32_t)(base + text_rva));
    }
    // One block: page 0, size 12, one entry at text + 8, one padding entry.
    Put32(reloc_rva, 0);
    Put32(reloc_rva + 4, 12);
    Put16(reloc_rva + 8, (uint16_t)((plus ? 10 : 3) << 12 | (text_rva + 8)));
  }
  void Section(uint32_t at, const char* name, uint32_t rva) {
    std::memcpy(&bytes[at], name, std::strlen(name));
    Put32(at + 8, 0x20);
    Put32(at + 12, rva);
    Put32(at + 16, 0x20);
    Put32(at + 20, rva);
  }
  void Put16(uint32_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  void Put32(uint32_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void Put64(uint32_t at, uint64_t v) { std::memcpy(&bytes[at], &v, 8); }
};

// Both kinds relocate their absolute address by the distance to the new base.
TEST(PeImage, RelocatesPe32AndPe32PlusToTheNewBase) {
  for (bool plus : {false, true}) {
    TinyPe t(plus);
    std::string error;
    auto pe = emu::PeImage::Parse(t.bytes, &error);
    ASSERT_TRUE(pe) << error;
    EXPECT_EQ(pe->pe32_plus, plus);
    EXPECT_TRUE(pe->ExecutesInPlace());
    uint64_t base = plus ? 0x7F0000000000ull : 0xFFF00000ull;
    std::vector<uint8_t> out;
    ASSERT_EQ(pe->Load(base, &out), std::nullopt);
    uint64_t value = 0;
    std::memcpy(&value, &out[t.text_rva + 8], plus ? 8 : 4);
    EXPECT_EQ(value, base + t.text_rva) << (plus ? "PE32+" : "PE32");
  }
}

// Each row patches one field of a good image; the loader refuses it with a
// message, in Parse or in Load, and never walks or writes out of bounds.
TEST(PeImage, RefusesMalformedHeadersAndRelocations) {
  struct Row {
    const char* name;
    bool plus;
    std::function<void(TinyPe&)> patch;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"block size wraps the walk", false, [](TinyPe& t) { t.Put32(t.reloc_rva + 4, 0xFFFFFFF8); },
       "does not fit the relocation directory"},
      {"block size zero", false, [](TinyPe& t) { t.Put32(t.reloc_rva + 4, 0); }, "does not fit"},
      {"block size odd", true, [](TinyPe& t) { t.Put32(t.reloc_rva + 4, 11); }, "does not fit"},
      {"entry on page 0xFFFFF000 wraps the bound", false,
       [](TinyPe& t) {
         t.Put32(t.reloc_rva, 0xFFFFF000);
         t.Put16(t.reloc_rva + 8, 3 << 12 | 0xFFE);
       },
       "outside the image"},
      {"64-bit entry past the image", true, [](TinyPe& t) { t.Put32(t.reloc_rva, 0x1000); }, "outside the image"},
      {"unknown relocation type", false, [](TinyPe& t) { t.Put16(t.reloc_rva + 8, 7 << 12); },
       "unsupported base relocation type 7"},
      {"relocation directory past the image", false, [](TinyPe& t) { t.Put32(t.dirs + 44, 0xFFFFFFF0); },
       "base relocations run past the image"},
      {"PE32+ optional header ends the file", true,
       [](TinyPe& t) {
         t.Put16(0x54, 96);  // a PE32 size on a PE32+ header
         t.bytes.resize(t.opt + 96);
       },
       "optional header truncated"},
      {"optional header past the file", false, [](TinyPe& t) { t.bytes.resize(t.opt + 100); },
       "optional header truncated"},
      {"headers past the file", false, [](TinyPe& t) { t.Put32(t.opt + 60, (uint32_t)t.bytes.size() + 32); },
       "image size out of range"},
      {"section past the file", false, [](TinyPe& t) { t.Put32(t.opt + 0xE0 + 40 + 16, 0xFFFFFFF0); },
       "runs past the file"},
      {"PE header offset near 4 GiB", false, [](TinyPe& t) { t.Put32(0x3C, 0xFFFFFFF0); }, "no PE signature"},
  };
  for (const auto& row : rows) {
    TinyPe t(row.plus);
    row.patch(t);
    std::string error;
    auto pe = emu::PeImage::Parse(t.bytes, &error);
    std::vector<uint8_t> out;
    if (pe) {
      auto problem = pe->Load(0xFFF00000, &out);
      EXPECT_TRUE(problem.has_value()) << row.name;
      error = problem.value_or("");
    }
    EXPECT_NE(error.find(row.message), std::string::npos) << row.name << ": " << error;
  }
}

}  // namespace
