// libFuzzer target: VerifyCapsule with a crypto service that accepts every
// signature, so inputs reach the layout walk, the tag search and the hashing
// of the collected ranges behind the signature checks.
#include "imagewarden/fuzz/fuzz_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return iwfuzz::RunVerify(data, size, true);
}
