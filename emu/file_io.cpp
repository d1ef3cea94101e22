// Byte-vector adapters over sim/files.
#include "emu/file_io.h"

#include "sim/files/file_io.h"

namespace emu {

// Both adapters pass the bytes through a std::string, because the sim layer works in text. *out is
// assigned only after a read that reported no problem, so a failed read leaves it unchanged.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
  sim::ReadOptions options;
  options.limit = limit;
  options.regular_only = true;
  std::string text;
  if (auto problem = sim::ReadWholeFile(path, options, &text)) return problem;
  out->assign(text.begin(), text.end());
  return std::nullopt;
}

std::optional<std::string> WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
  return sim::WriteWholeFile(path, std::string(data.begin(), data.end()));
}

}  // namespace emu
