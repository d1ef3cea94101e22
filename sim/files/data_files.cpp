// The tools' data folders, found from the running executable.
#include "sim/files/data_files.h"

#include <system_error>

namespace sim {

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the relative folders below resolve from the current one,
  // and whatever is looked up there is reported missing by its path.
  if (ec) return std::filesystem::path(".");
  return exe.parent_path();
}

// LF_DATADIR_FROM_BINDIR and LF_LIBDIR_FROM_BINDIR are relative paths
// ("../share/NAME", "../lib/NAME") set by the build from the install layout.
std::filesystem::path DataDir() { return (ExecutableDir() / LF_DATADIR_FROM_BINDIR).lexically_normal(); }

std::filesystem::path PackageLibDir() { return (ExecutableDir() / LF_LIBDIR_FROM_BINDIR).lexically_normal(); }

}  // namespace sim
