// libFuzzer target: VerifyCapsule with the OpenSSL crypto service.
#include "imagewarden/fuzz/fuzz_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return iwfuzz::RunVerify(data, size, false);
}
