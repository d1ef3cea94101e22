// Where the tools find the files they ship with: the shipped boards and the
// capsule driver. They sit at fixed places relative to the executable, the
// same in the build tree (which mirrors the installed layout) and under any
// install prefix, so no absolute build or install path is compiled in.
#pragma once

#include <filesystem>

namespace sim {

// The folder of the running executable (bin/).
std::filesystem::path ExecutableDir();

// share/<project>/ beside bin/: boards/, the firmware images.
std::filesystem::path DataDir();

// lib/<project>/ beside bin/: the capsule driver's shared object.
std::filesystem::path PackageLibDir();

}  // namespace sim
