// libFuzzer target: PE32+ files through the loader, relocated above 4 GiB.
#include "emu/fuzz/fuzz_pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  emufuzz::LoadAt(data, size, true, 0x7F1234560000ull);
  return 0;
}
