// The policy field table, built from the module's own layout.
#include "sim/board/policy_fields.h"

#include <cstring>

namespace sim {

using namespace linkforge;

// Describes the fields of the policy structures as data, so that board files can set them by name.
// The two macros take offset and width from the structures themselves, and PolicyFields() holds
// the resulting table. FindPolicyField looks up a name there, and PolicyView's Get and Set use an
// entry to reach the bytes: Base picks the structure, then offset and index pick the element.
#define LF_FIELD(S, T, F) \
  PolicyField { #F, PolicyStruct::S, (uint32_t)offsetof(T, F), (uint8_t)sizeof(((T*)nullptr)->F), 1 }
// N has to be the member's true element count, as the width is the whole size divided by it: 16
// bytes with N 16 give width 1. A wrong N would shift every element after the first.
#define LF_ARRAY(S, T, F, N)                                                                       \
  PolicyField {                                                                                    \
#F, PolicyStruct::S, (uint32_t)offsetof(T, F), (uint8_t)(sizeof(((T*)nullptr)->F) / (N)), N \
  }

const std::vector<PolicyField>& PolicyFields() {
  // S picks the block and T supplies the offset, so both must name the same structure; otherwise
  // the offset would be applied to another block. The table is built once, so pointers to its
  // entries stay valid.
  static const std::vector<PolicyField> fields = {
      LF_FIELD(Root, AgentPolicy, Revision),
      LF_FIELD(Root, AgentPolicy, MemoryDiscoveredFlag),
      LF_FIELD(PlatformData, PlatformData, MchWindowBase),
      LF_FIELD(PlatformData, PlatformData, DmiWindowBase),
      LF_FIELD(PlatformData, PlatformData, AuxWindowBase),
      LF_FIELD(PlatformData, PlatformData, PlatformType),
      LF_FIELD(PlatformData, PlatformData, S3ResumeSmiValue),
      LF_FIELD(GraphicsConfig, GraphicsConfig, MmioSize),
      LF_FIELD(GraphicsConfig, GraphicsConfig, GttSize),
      LF_FIELD(GraphicsConfig, GraphicsConfig, GraphicsMemorySize),
      LF_FIELD(GraphicsConfig, GraphicsConfig, KeepPegPortsEnabled),
      LF_FIELD(GraphicsConfig, GraphicsConfig, InternalGraphicsMode),
      LF_FIELD(GraphicsConfig, GraphicsConfig, ExternalDisplayFirst),
      LF_FIELD(GraphicsConfig, GraphicsConfig, ApertureSize),
      LF_FIELD(MemoryMapConfig, MemoryMapConfig, KeepMmioSize),
      LF_FIELD(LinkConfig, LinkConfig, DmiVc1Enable),
      LF_FIELD(LinkConfig, LinkConfig, DmiVc2Enable),
      LF_FIELD(LinkConfig, LinkConfig, DmiVc3Enable),
      LF_FIELD(LinkConfig, LinkConfig, DmiGen2Enable),
      LF_ARRAY(LinkConfig, LinkConfig, PegMaxLinkSpeed, 4),
      LF_FIELD(LinkConfig, LinkConfig, PegEqPresetEnable),
      LF_ARRAY(LinkConfig, LinkConfig, PegRootPortTxPreset, 16),
      LF_ARRAY(LinkConfig, LinkConfig, PegEndpointTxPreset, 16),
      LF_FIELD(LinkConfig, LinkConfig, PegRxCalibration),
      LF_FIELD(LinkConfig, LinkConfig, PegEqModeSelect),
      LF_FIELD(LinkConfig, LinkConfig, PegPresetSearch),
      LF_FIELD(LinkConfig, LinkConfig, PegSearchDwellMs),
      LF_FIELD(LinkConfig, LinkConfig, PegTableMarginRepeats),
      LF_FIELD(LinkConfig, LinkConfig, PegTableMarginStart),
      LF_FIELD(LinkConfig, LinkConfig, LinkRecipeProfile),
      LF_ARRAY(LinkConfig, LinkConfig, PegEndpointRxHint, 16),
      LF_FIELD(LinkConfig, LinkConfig, PegUseSavedLinkState),
      LF_FIELD(LinkConfig, LinkConfig, PegLaneSelectEnable),
      LF_FIELD(LinkConfig, LinkConfig, PegLaneSelect),
      LF_FIELD(LinkConfig, LinkConfig, PegSearchAlways),
      LF_FIELD(LinkConfig, LinkConfig, PegOffsetMarginRepeats),
      LF_FIELD(LinkConfig, LinkConfig, PegOffsetMarginStart),
      LF_FIELD(LinkConfig, LinkConfig, PegTableMarginOnly),
      LF_FIELD(LinkConfig, LinkConfig, PegC38Bit26),
      LF_FIELD(LinkConfig, LinkConfig, PegBundleTuning),
      LF_ARRAY(LinkConfig, LinkConfig, PegBundleTuningPerBundle, 8),
  };
  return fields;
}

#undef LF_FIELD
#undef LF_ARRAY

// The name must match exactly, case included. An unknown name gives nullptr, which the caller has
// to test.
const PolicyField* FindPolicyField(const std::string& name) {
  for (const auto& f : PolicyFields()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Finds the blocks again from the root alone, for callers that did not build the policy
// themselves.
PolicyView PolicyView::Of(AgentPolicy* root) {
  return {root, GetPlatformData(root), GetGraphicsConfig(root), GetMemoryMapConfig(root), GetLinkConfig(root)};
}

// Returns a byte pointer so that the offsets added to it count bytes.
uint8_t* PolicyView::Base(PolicyStruct where) const {
  switch (where) {
    case PolicyStruct::Root: return reinterpret_cast<uint8_t*>(root);
    case PolicyStruct::PlatformData: return reinterpret_cast<uint8_t*>(platform_data);
    case PolicyStruct::GraphicsConfig: return reinterpret_cast<uint8_t*>(graphics_config);
    case PolicyStruct::MemoryMapConfig: return reinterpret_cast<uint8_t*>(memory_map_config);
    case PolicyStruct::LinkConfig: return reinterpret_cast<uint8_t*>(link_config);
  }
  return nullptr;
}

uint64_t PolicyView::Get(const PolicyField& f, unsigned index) const {
  // Starts at zero because the copy fills only f.width bytes. On a little-endian machine these are
  // the low ones: bytes 34 12 read as 0x1234.
  uint64_t v = 0;
  // With offset 8 and width 2, index 3 starts at byte 14. The index is not compared with f.count,
  // so the caller must keep it below that. Copying bytes also avoids any demand on alignment.
  std::memcpy(&v, Base(f.where) + f.offset + index * f.width, f.width);
  return v;
}

void PolicyView::Set(const PolicyField& f, unsigned index, uint64_t value) const {
  // Stores the low f.width bytes on a little-endian machine, so 0x1FF in a field of width 1
  // becomes 0xFF. The limits PolicySection sets keep board values from being cut this way.
  std::memcpy(Base(f.where) + f.offset + index * f.width, &value, f.width);
}

}  // namespace sim
