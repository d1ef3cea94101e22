// The firmware-volume reader on any bytes: it never reads outside them, and
// what it accepts rebuilds (every size read from a 24-bit field fits one
// again) into a volume that reads back as the same files. The ImageWarden
// lookup runs on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emu/fv.h"
#include "emu/imagewarden_emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  emu::LoadImageWardenBytes(bytes, "input", &error);
  auto files = fv::ParseVolume(bytes, &error);
  if (!files) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::vector<fv::File> plain;
  for (const fv::FoundFile& f : *files) plain.push_back({f.name, f.type, f.sections});
  auto rebuilt = fv::BuildVolume(plain, &error);
  if (!rebuilt) std::abort();
  auto again = fv::ParseVolume(*rebuilt, &error);
  if (!again || again->size() != files->size()) std::abort();
  for (size_t i = 0; i < files->size(); ++i) {
    const fv::FoundFile &a = (*files)[i], &b = (*again)[i];
    if (std::memcmp(&a.name, &b.name, sizeof a.name) != 0 || a.type != b.type || a.sections.size() != b.sections.size())
      std::abort();
    for (size_t s = 0; s < a.sections.size(); ++s) {
      if (a.sections[s].type != b.sections[s].type || a.sections[s].data != b.sections[s].data) std::abort();
    }
    if (!b.header_checksum_ok || !b.data_checksum_ok) std::abort();
  }
  return 0;
}
