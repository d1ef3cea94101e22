// libFuzzer target: the real LinkForge image, patched, booted on the
// emulated processor on the default board. The input is a list of patches
// {offset (4 bytes, little endian, taken modulo the file size), length (1
// byte), bytes}; an image the loader takes must boot to an outcome (a
// status, a halt, a hang at a bound, or a fault of the image), never harm the
// host. Each boot is bounded at 4e7 instructions (a default boot takes about
// a tenth of that). Inputs that create a far branch through a register are
// skipped (far_branch.h).
#include <cstring>
#include <fstream>
#include <iterator>

#include "emu/fuzz/far_branch.h"
#include "emu/linkforge_emulator.h"
#include "sim/board/board.h"
#include "sim/boot/boot.h"

namespace {

const std::vector<uint8_t>& RealImage() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(LF_IMAGE_LINKFORGE, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.empty()) __builtin_trap();
    return b;
  }();
  return bytes;
}

const sim::Board& DefaultBoard() {
  static const sim::Board board = sim::Board::Load(sim::DefaultBoardPath());
  return board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image = RealImage();
  for (unsigned patches = 0; size >= 5 && patches < 16; ++patches) {
    uint32_t offset;
    std::memcpy(&offset, data, 4);
    size_t n = std::min<size_t>(data[4], size - 5);
    offset %= image.size();
    n = std::min<size_t>(n, image.size() - offset);
    std::memcpy(image.data() + offset, data + 5, n);
    data += 5 + n;
    size -= 5 + n;
  }
  if (emu::PatchesCreateFarBranch(RealImage(), image)) return -1;  // the library's abort: contained by the tools
  std::string error;
  auto loaded = emu::LoadLinkForge(image, "fuzzed image", &error);
  if (!loaded) return 0;
  sim::VariableStore store;
  std::unique_ptr<emu::LinkForgeEmulator> emulator;
  try {
    sim::RunBoot(DefaultBoard(), &store, [&](sim::Platform& p) {
      emulator = std::make_unique<emu::LinkForgeEmulator>(*loaded, p.machine, *p.pei, 40000000);
      return emulator->RunEntry();
    }, false);
  } catch (const emu::EmulationFault&) {
    // A fault of the image: the tool's exit 1 with its message.
  }
  return 0;
}
