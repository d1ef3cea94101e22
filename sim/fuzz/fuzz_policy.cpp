// libFuzzer target: raw AgentPolicy bytes through a whole boot. The first
// byte picks a shipped board; the rest overwrites, in order, the policy
// record and its PlatformData, GraphicsConfig, MemoryMapConfig and
// LinkConfig (bytes not given keep the board's values). The four
// sub-structure pointers keep pointing at the platform's sub-structures, and
// the margin repeat counts are kept small (below).
#include <cstring>

#include "linkforge/core/phases.h"
#include "sim/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const sim::Board& board = lffuzz::BoardFor(data[0]);
  const uint8_t* in = data + 1;
  size_t left = size - 1;
  auto overlay = [&](void* target, size_t length) {
    size_t n = left < length ? left : length;
    std::memcpy(target, in, n);
    in += n;
    left -= n;
  };
  sim::VariableStore store;
  // A policy that places a register window over the flash makes the module
  // store to it: the boot ends there (Boot::fault), as the tools report it.
  sim::RunBoot(board, &store, [&](sim::Platform& p) -> EFI_STATUS {
    if (linkforge::AgentPolicy* policy = p.policy) {
      linkforge::AgentPolicy keep = *policy;
      overlay(policy, sizeof *policy);
      policy->PlatformData = keep.PlatformData;
      policy->GraphicsConfig = keep.GraphicsConfig;
      policy->MemoryMapConfig = keep.MemoryMapConfig;
      policy->LinkConfig = keep.LinkConfig;
      overlay(linkforge::GetPlatformData(policy), sizeof(linkforge::PlatformData));
      overlay(linkforge::GetGraphicsConfig(policy), sizeof(linkforge::GraphicsConfig));
      overlay(linkforge::GetMemoryMapConfig(policy), sizeof(linkforge::MemoryMapConfig));
      overlay(linkforge::GetLinkConfig(policy), sizeof(linkforge::LinkConfig));
      // The margin repeat counts only say how often the same loops run (up
      // to 255 x 3 candidates x 8 bundles of speed changes, seconds of host
      // time a boot): kept at 0..3 so the fuzzer spends its time on new paths.
      linkforge::LinkConfig* link = linkforge::GetLinkConfig(policy);
      link->PegTableMarginRepeats %= 4;
      link->PegOffsetMarginRepeats %= 4;
    }
    return linkforge::LinkForgeEntry(nullptr, p.pei->services());
  }, false);
  return 0;
}
