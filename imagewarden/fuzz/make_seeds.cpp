// Writes the seed corpus: capsules that reach each stage of verification.
// Keys are generated afresh; only public moduli end up in the files.
#include <cstdio>
#include <fstream>
#include <string>

#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/verify/platform_tag.h"

using iwtest::CapsuleBuilder;
// Short name for the flag that marks a layout entry as signed; entries given 0 instead are
// unsigned.
constexpr uint32_t S = CapsuleBuilder::kSigned;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string tag = imagewarden::kPlatformTag;
  // Takes the builder by value, so signing works on a copy. The stream is a temporary and closes
  // at the end of the statement. OUT_DIR must already exist, since ofstream creates no
  // directories.
  auto write = [&](const char* name, CapsuleBuilder b) {
    std::vector<uint8_t> bytes = b.Sign();
    std::ofstream(std::string(argv[1]) + "/seed-" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("standard", iwtest::StandardCapsule());
  {
    CapsuleBuilder b(1024, 21);
    b.Entry(0, 0, 256, S).Fid(0, tag);
    // Entries 1 to 18 are 16 bytes each, from 272 up to 560, with odd ones signed and even ones
    // not.
    for (size_t i = 1; i < 19; ++i) b.Entry(i, 256 + 16 * i, 16, i % 2 ? S : 0);
    write("nineteen-entries", b);
  }
  {
    CapsuleBuilder b(2048, 8);
    // Two tables, at 1112 and 1208, cover different ranges: 1024 to 1536 and 0 to 512. Each range
    // holds one tag, so the table that is followed decides which tag is covered.
    b.SetLayoutOffset(1112 + 96).Entry(1112, 0, 1024, 512, S).Entry(1112, 1, 0, 0, 0);
    b.Entry(1112 + 96, 0, 0, 512, S).Entry(1112 + 96, 1, 0, 0, 0);
    write("layout-elsewhere", b.Fid(1024, tag).Fid(16, tag));
  }
  {
    CapsuleBuilder b(2048, 2);
    // Entry 1 starts at 0 but has size 64, unlike the all-zero closing entries of other seeds; a
    // signed range with its own tag follows it.
    b.Entry(0, 512, 512, S).Entry(1, 0, 64, 0).Entry(2, 1024, 512, S);
    write("entry-at-image-start", b.Fid(1024, tag).Fid(516, tag));
  }
  {
    CapsuleBuilder b(512, 4);
    // Only 10 bytes lie between the tag's start at 500 and the range's end at 510.
    b.Entry(0, 0, 510, S).Entry(1, 0, 0, 0).Fid(500, tag);
    write("tag-crosses-end", b);
  }
  {
    CapsuleBuilder b(64, 2);
    b.Entry(0, 0, 64, S).Entry(1, 0, 0, 0).Fid(0, tag);
    write("small", b);
  }
  {
    CapsuleBuilder b(2048, 4);
    b.Entry(0, 0, 1024, S).Entry(1, 1024, 1024, S).Entry(2, 0, 0, 0).Fid(16, "OTHER").Fid(1040, tag);
    write("two-tags", b);
  }
  {
    CapsuleBuilder b(256, 4);
    // The entry itself carries 1112, as the image offset adds nothing.
    b.SetImageOffset(0).Entry(0, 1112, 256, S).Entry(1, 0, 0, 0);
    write("image-offset-zero", b);
  }
  return 0;
}
