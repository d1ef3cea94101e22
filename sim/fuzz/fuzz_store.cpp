// libFuzzer target: the variable-store JSON. A store that loads serializes
// to text that loads to the same store, and that text is a fixed point.
#include <cstdlib>
#include <string>

#include "sim/pei/variable_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sim::VariableStore store;
  if (store.Parse(text, "fuzz.json")) return 0;  // refused with a message
  std::string once = store.Serialize();
  sim::VariableStore again;
  if (auto problem = again.Parse(once, "serialized.json")) std::abort();  // our own output refused
  if (again.all() != store.all() || again.Serialize() != once) std::abort();
  return 0;
}
