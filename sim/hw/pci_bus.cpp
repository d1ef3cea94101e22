// Bus-number routing of configuration cycles through bridges.
#include "sim/hw/pci_bus.h"

namespace sim {

PciFunction& PciBridge::Add(uint8_t device, uint8_t function) {
  return functions_[(uint8_t)((device & 0x1F) << 3 | (function & 7))];
}

PciFunction* PciBridge::Find(uint8_t device, uint8_t function) {
  auto it = functions_.find((uint8_t)((device & 0x1F) << 3 | (function & 7)));
  return it == functions_.end() ? nullptr : &it->second;
}

PciBridge& PciBridge::AddBridge(uint8_t device, uint8_t function) {
  PciFunction& f = Add(device, function);
  if (!f.bridge) f.bridge = std::make_shared<PciBridge>(*f.config);
  return *f.bridge;
}

void PciBridge::ResetBelow() {
  for (auto& [key, f] : functions_) {
    f.captured_bus = -1;
    if (f.bridge) f.bridge->ResetBelow();
  }
}

PciFunction* PciBridge::Route(uint8_t bus, uint8_t device, uint8_t function) {
  uint8_t sec = secondary(), sub = subordinate();
  // Secondary 0 is an unconfigured bridge: it claims nothing.
  if (sec == 0 || bus < sec || bus > sub) return nullptr;
  if (forwards && !forwards()) return nullptr;
  if (bus == sec) return Find(device, function);
  for (auto& [key, f] : functions_) {
    if (!f.bridge) continue;
    if (PciFunction* below = f.bridge->Route(bus, device, function)) return below;
  }
  return nullptr;
}

}  // namespace sim
