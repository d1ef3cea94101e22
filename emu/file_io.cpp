// Byte-vector adapters over sim/files.
#include "emu/file_io.h"

#include "sim/files/file_io.h"

namespace emu {

bool ReadWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>* out, std::string* error) {
  sim::ReadOptions options;
  options.limit = limit;
  options.regular_only = true;
  std::string text;
  if (auto problem = sim::ReadWholeFile(path, options, &text)) {
    *error = *problem;
    return false;
  }
  out->assign(text.begin(), text.end());
  return true;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string* error) {
  if (auto problem = sim::WriteWholeFile(path, std::string(data.begin(), data.end()))) {
    *error = *problem;
    return false;
  }
  return true;
}

}  // namespace emu
