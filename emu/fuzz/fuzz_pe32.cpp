// libFuzzer target: PE32 files through the loader, relocated into flash.
#include "emu/fuzz/fuzz_pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  emufuzz::LoadAt(data, size, false, 0xFFF00000);
  return 0;
}
