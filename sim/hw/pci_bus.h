// The PCI hierarchy of the simulated machine: functions on bus 0 at fixed
// addresses, every other function on the secondary bus of the bridge above
// it, and configuration cycles routed the way bridges route them.
//
//   bus 0 ── bridge (sec 1, sub 3) ── bus 1 ── bridge (sec 2, sub 3) ── bus 2 ...
//
// A bridge (header type 1) forwards a cycle for bus N only while its
// secondary bus <= N <= subordinate bus and it can forward at all (a root
// port whose link is down cannot; secondary bus 0 is an unconfigured bridge
// that claims nothing); at N == secondary the cycle becomes a type-0 cycle on
// its secondary bus. A function is reached only when every bridge on the way
// forwards it; otherwise nothing answers (all ones). A function captures its
// bus number from every configuration write addressed to it and forgets it
// when the link above it is reset; one marked `needs_capture` (a PEG card's
// function 0) answers only on the bus it has captured.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/pci_registers.h"
#include "sim/hw/register_file.h"

namespace sim {

// The key of a function among its bus's: device 4:0 << 3 | function 2:0.
inline uint8_t DevFn(uint8_t device, uint8_t function) { return (uint8_t)((device & 0x1F) << 3 | (function & 7)); }

struct PciNode {
  RegisterFile regs{0x1000};
  PciNode* parent = nullptr;  // the bridge above; null on bus 0
  uint8_t device = 0, function = 0;
  uint32_t id = 0;            // 1.. in order of creation
  std::string path;           // "00:1c.0", "00:1c.0/00.0", "00:1c.0/00.0/01.0"
  std::map<uint8_t, std::unique_ptr<PciNode>> below;  // by device << 3 | function
  std::optional<uint8_t> captured_bus;                // from the last configuration write to it
  bool needs_capture = false;
  std::function<bool()> visible;                      // null: always answers
  std::function<bool()> forwards;                     // bridges: null, always forwards

  bool Answers() const { return !visible || visible(); }
  bool Forwards() const { return Answers() && IsBridge() && (!forwards || forwards()); }
  // A reset of the link below: every function there forgets its bus number.
  void ResetBelow() {
    for (auto& [k, c] : below) {
      c->captured_bus.reset();
      c->ResetBelow();
    }
  }
  PciNode* Find(uint8_t dev, uint8_t fn) {
    auto it = below.find(DevFn(dev, fn));
    return it == below.end() ? nullptr : it->second.get();
  }
  bool IsBridge() const { return kPciHeaderLayout.Of(regs.Peek(kPciHeaderType)) == 1; }
  uint8_t devfn() const { return DevFn(device, function); }
};

class PciTopology {
 public:
  // A function on bus 0 (created on first use).
  PciNode& AddRoot(uint8_t device, uint8_t function);
  // A function on the secondary bus of `bridge`.
  PciNode& AddBelow(PciNode& bridge, uint8_t device, uint8_t function);
  void RemoveRoot(uint8_t device, uint8_t function);

  PciNode* Root(uint8_t device, uint8_t function);
  PciNode* Node(const RegisterFile& regs);
  // What a configuration cycle for bus:device.function reaches now; a write
  // lets the function it reaches capture the bus number.
  PciNode* Route(uint8_t bus, uint8_t device, uint8_t function, bool write = false);

  // Every function, parents before children, whether it answers now or not.
  void ForEach(const std::function<void(PciNode&)>& visit);
  size_t size() const { return by_regs_.size(); }
  // Changes whenever a function of bus 0 is added or removed.
  uint64_t generation() const { return generation_; }

 private:
  std::map<uint8_t, std::unique_ptr<PciNode>> root_;
  PciNode* root_index_[256] = {};  // root_ by device << 3 | function
  uint64_t generation_ = 0;
  std::map<const RegisterFile*, PciNode*> by_regs_;
  uint32_t next_id_ = 1;
};

}  // namespace sim
