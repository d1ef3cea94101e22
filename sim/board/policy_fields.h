// Every AgentPolicy field by name, with where it lives: used to fill the
// policy from a board file and to report it after a boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linkforge/core/policy.h"

namespace sim {

enum class PolicyStruct { Root, PlatformData, GraphicsConfig, MemoryMapConfig, LinkConfig };

struct PolicyField {
  const char* name;
  PolicyStruct where;
  uint32_t offset;
  uint8_t width;  // bytes of one element
  uint8_t count;  // 1, or the array length
};

const std::vector<PolicyField>& PolicyFields();
const PolicyField* FindPolicyField(const std::string& name);

// The policy and its sub-structures as one allocation-free view. It holds
// the sub-structures' addresses from when the host built them: the module
// may rewrite the policy's pointer fields, which the host never follows
// afterwards.
struct PolicyView {
  linkforge::AgentPolicy* root = nullptr;
  linkforge::PlatformData* platform_data = nullptr;
  linkforge::GraphicsConfig* graphics_config = nullptr;
  linkforge::MemoryMapConfig* memory_map_config = nullptr;
  linkforge::LinkConfig* link_config = nullptr;
  // Through the pointer fields of a policy the host has just built.
  static PolicyView Of(linkforge::AgentPolicy* root);
  uint8_t* Base(PolicyStruct where) const;
  uint64_t Get(const PolicyField& f, unsigned index = 0) const;
  void Set(const PolicyField& f, unsigned index, uint64_t value) const;
};

}  // namespace sim
