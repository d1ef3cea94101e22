// Routing of configuration cycles through the bridges of the hierarchy.
#include "sim/hw/pci_bus.h"

#include <cstdio>

namespace sim {

namespace {
// Owns the tree of PCI functions and finds which one a configuration cycle reaches. The maps of
// each level own the nodes; the register-file and bus 0 indexes only point into them, so adding
// and removing must keep both in step. Routing reads the bridges' bus numbers afresh on each call,
// so a rewritten bus number counts from the next cycle on.
std::string DevFnName(uint8_t device, uint8_t function) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x.%x", device, function);
  return buf;
}
}  // namespace

PciNode& PciTopology::AddRoot(uint8_t device, uint8_t function) {
  auto& slot = root_[DevFn(device, function)];
  if (!slot) {
    slot = std::make_unique<PciNode>();
    slot->device = device & 0x1F;
    slot->function = function & 7;
    slot->id = next_id_++;
    slot->path = "00:" + DevFnName(slot->device, slot->function);
    // The node sits behind a unique_ptr, so its address and that of its registers hold while the
    // maps grow.
    by_regs_[&slot->regs] = slot.get();
    root_index_[slot->devfn()] = slot.get();
    ++generation_;
  }
  return *slot;
}

PciNode& PciTopology::AddBelow(PciNode& bridge, uint8_t device, uint8_t function) {
  auto& slot = bridge.below[DevFn(device, function)];
  if (!slot) {
    slot = std::make_unique<PciNode>();
    slot->parent = &bridge;
    slot->device = device & 0x1F;
    slot->function = function & 7;
    slot->id = next_id_++;
    slot->path = bridge.path + "/" + DevFnName(slot->device, slot->function);
    by_regs_[&slot->regs] = slot.get();
  }
  return *slot;
}

void PciTopology::RemoveRoot(uint8_t device, uint8_t function) {
  auto it = root_.find(DevFn(device, function));
  if (it == root_.end()) return;
  // The whole subtree must leave the index before the erase below destroys it, or lookups would
  // return dangling pointers.
  std::function<void(PciNode&)> forget = [&](PciNode& n) {
    by_regs_.erase(&n.regs);
    for (auto& [k, c] : n.below) forget(*c);
  };
  forget(*it->second);
  root_index_[it->first] = nullptr;
  ++generation_;
  root_.erase(it);
}

PciNode* PciTopology::Root(uint8_t device, uint8_t function) {
  return root_index_[DevFn(device, function)];
}

PciNode* PciTopology::Node(const RegisterFile& regs) {
  auto it = by_regs_.find(&regs);
  return it == by_regs_.end() ? nullptr : it->second;
}

PciNode* PciTopology::Route(uint8_t bus, uint8_t device, uint8_t function, bool write) {
  uint8_t devfn = DevFn(device, function);
  auto answers = [bus, write](PciNode* n) -> PciNode* {
    if (n == nullptr || !n->Answers()) return nullptr;
    // Capture comes before the check: a function with needs_capture and no bus yet ignores reads,
    // but its first write captures the bus and gets through.
    if (write) n->captured_bus = bus;
    if (n->needs_capture && n->captured_bus != bus) return nullptr;
    return n;
  };
  if (bus == 0) return answers(root_index_[devfn]);
  // Each step goes one bridge deeper into a finite tree, so the walk ends.
  std::map<uint8_t, std::unique_ptr<PciNode>>* level = &root_;
  for (;;) {
    PciNode* forwarding = nullptr;
    for (auto& [key, node] : *level) {
      if (!node->Forwards()) continue;
      uint8_t secondary = node->regs.Peek(kPciSecondaryBus);
      uint8_t subordinate = node->regs.Peek(kPciSubordinateBus);
      // For bus 2, a bridge with secondary 1 and subordinate 3 matches, and the walk descends to
      // look for the bridge whose secondary is 2. If ranges overlap, the lowest device and
      // function wins.
      if (secondary != 0 && secondary <= bus && bus <= subordinate) {
        forwarding = node.get();
        break;
      }
    }
    if (forwarding == nullptr) return nullptr;
    if (forwarding->regs.Peek(kPciSecondaryBus) == bus) {
      auto it = forwarding->below.find(devfn);
      return answers(it == forwarding->below.end() ? nullptr : it->second.get());
    }
    level = &forwarding->below;
  }
}

void PciTopology::ForEach(const std::function<void(PciNode&)>& visit) {
  std::function<void(PciNode&)> walk = [&](PciNode& n) {
    // Visiting comes before the descent, so children added by the callback are walked too; it must
    // not remove the root being walked.
    visit(n);
    for (auto& [k, c] : n.below) walk(*c);
  };
  for (auto& [k, n] : root_) walk(*n);
}

}  // namespace sim
