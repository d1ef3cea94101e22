// The first wall of the in-process fuzz targets against one known defect of
// the emulator library: Unicorn 2.0.1 aborts (tcg fatal error) while it
// translates a block holding FF /3 or FF /5 with a register operand (far CALL
// or far JMP through a register, an invalid encoding), before any hook runs.
// The tools contain that abort (emu/containment.h: a child process, then a
// replay that stops before it); a fuzz target runs the emulator in-process
// and cannot. So an input whose patches create such a byte pair (FF, then a
// ModRM byte D8-DF or E8-EF) where the image had none is skipped. Only new
// pairs count: a jump into a pair the unpatched image already holds (inside
// another instruction's bytes) is not caught here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

inline bool FarBranchThroughRegister(const uint8_t* p) {
  return p[0] == 0xFF && ((p[1] >= 0xD8 && p[1] <= 0xDF) || (p[1] >= 0xE8 && p[1] <= 0xEF));
}

// Whether `patched` holds an FF /3 or FF /5 register-operand pair where
// `original` (of the same size) does not.
inline bool PatchesCreateFarBranch(const std::vector<uint8_t>& original, const std::vector<uint8_t>& patched) {
  for (size_t i = 0; i + 1 < patched.size() && i + 1 < original.size(); ++i) {
    if (FarBranchThroughRegister(&patched[i]) && !(original[i] == patched[i] && original[i + 1] == patched[i + 1])) {
      return true;
    }
  }
  return false;
}

}  // namespace emu
