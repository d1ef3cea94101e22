// Mutated ImageWarden images under the emulator, with the sanitizers. The
// input is a list of byte patches to the image this build made, four bytes
// each (a 24-bit offset taken modulo the image's size, then the new byte),
// so the corpus stays small and follows the image. Whatever the patches do,
// the host survives and the run ends with VerifyCapsule's answer or with a
// message. Inputs that create a far branch through a register are skipped
// (far_branch.h).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emu/file_io.h"
#include "emu/fuzz/far_branch.h"
#include "emu/imagewarden_emulator.h"
#include "imagewarden/testing/capsule_builder.h"

namespace {

// The real image needs about 2·10^5 instructions on this capsule; a mutation
// that loops is cut off at a few times that, so one input costs milliseconds.
constexpr uint64_t kInstructionLimit = 2000000;
constexpr size_t kMaxPatches = 64;

const std::vector<uint8_t>& RealImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes;
    if (emu::ReadWholeFile(LF_IMAGE_IMAGEWARDEN, 1u << 20, &bytes) || bytes.empty()) std::abort();
    return bytes;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  static const std::vector<uint8_t> root_key(iwtest::TestKeys().root_modulus.begin(),
                                             iwtest::TestKeys().root_modulus.end());
  std::vector<uint8_t> image = RealImage();
  for (size_t i = 0; i + 4 <= size && i / 4 < kMaxPatches; i += 4) {
    uint32_t offset = data[i] | data[i + 1] << 8 | data[i + 2] << 16;
    image[offset % image.size()] = data[i + 3];
  }
  if (emu::PatchesCreateFarBranch(RealImage(), image)) return -1;  // the library's abort: contained by the tools
  std::string error;
  auto loaded = emu::LoadImageWardenBytes(image, "mutated", &error);
  if (!loaded) {
    if (error.empty()) std::abort();
    return 0;
  }
  emu::ImageWardenRun run = emu::VerifyWithImage(*loaded, capsule, root_key, kInstructionLimit);
  if (!run.verified && run.error.empty()) std::abort();  // an ended run always says why
  if (run.hang && run.error.compare(0, 8, "hang in ") != 0) std::abort();  // a limit names itself
  return 0;
}
