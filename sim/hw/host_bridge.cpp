// Hiding of system-agent functions by the host bridge's device-enable bits.
#include "sim/hw/host_bridge.h"

namespace sim {

// A gated function the board lacks keeps its bit clear.
uint32_t DeviceEnableAtReset(Machine& machine) {
  uint32_t value = kDevenHostBridge;
  for (const auto& g : kDeviceEnableBits) {
    if (machine.pci().Root(g.device, g.function)) value |= g.bit;
  }
  return value;
}

void AttachDeviceEnable(Machine& machine) {
  PciNode* host = machine.pci().Root(0, 0);
  if (host == nullptr) return;
  RegisterFile* regs = &host->regs;
  for (const auto& g : kDeviceEnableBits) {
    if (PciNode* n = machine.pci().Root(g.device, g.function)) {
      uint16_t bit = g.bit;
      // The bit is looked up at every call, so a later write to the register takes effect at once.
      // The captured pointer needs the host bridge's node to outlive this one.
      n->visible = [regs, bit] { return (regs->Peek(kHostBridgeDeviceEnable) & bit) != 0; };
    }
  }
}

}  // namespace sim
