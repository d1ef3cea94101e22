// Writes seed inputs of the policy and SaPegData targets from the shipped
// boards: each board's policy bytes, and what its first boot saved.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/fuzz/fuzz_common.h"

namespace {
void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

template <typename T>
void Append(std::vector<uint8_t>& out, const T* p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + sizeof(T));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  const auto& boards = lffuzz::ShippedBoards();
  for (size_t i = 0; i < boards.size(); ++i) {
    sim::VariableStore store;
    sim::Boot boot = sim::RunBoot(boards[i], &store, false);
    const linkforge::AgentPolicy* policy = boot.platform->policy;
    std::vector<uint8_t> seed{(uint8_t)i};
    // The policy as the platform installed it: the boot wrote some fields
    // back, so rebuild it.
    auto fresh = sim::BuildPlatform(boards[i], nullptr);
    policy = fresh->policy;
    Append(seed, policy);
    Append(seed, linkforge::GetPlatformData(policy));
    Append(seed, linkforge::GetGraphicsConfig(policy));
    Append(seed, linkforge::GetMemoryMapConfig(policy));
    Append(seed, linkforge::GetLinkConfig(policy));
    Write(dir + "/policy/board" + std::to_string(i), seed);
    if (boot.sa_peg_data) {
      std::vector<uint8_t> saved{(uint8_t)i};
      saved.insert(saved.end(), boot.sa_peg_data->begin(), boot.sa_peg_data->end());
      Write(dir + "/sa_peg_data/board" + std::to_string(i), saved);
    }
  }
  return 0;
}
