// Where an image's debug file lies (the DWARF file the image build writes
// beside each image), for the debugger and for coverage.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace emu {

// IMAGE with the extension .debug, or MODULE.debug in the image's folder
// (beside a firmware volume: firmware.fv -> LinkForge.debug).
inline std::string DebugFileBeside(const std::string& image_path, const std::string& module_name) {
  std::filesystem::path p(image_path);
  std::filesystem::path same = std::filesystem::path(p).replace_extension(".debug");
  std::error_code ec;
  if (std::filesystem::exists(same, ec)) return same.string();
  return (p.parent_path() / (module_name + ".debug")).string();
}

}  // namespace emu
