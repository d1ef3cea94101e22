// Configuration cycles below bus 0. A bridge passes a cycle for bus N on
// only while secondary <= N <= subordinate (its register 0x18) and it can
// forward at all (a root port whose link is down cannot); N equal to the
// secondary bus reaches the functions on that bus, a higher N goes on to the
// bridges among them. A function below a bridge answers only after it has
// captured its bus number from a configuration write addressed to it, and
// forgets it when its link is reset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "sim/hw/register_file.h"

namespace sim {

class PciBridge;

// A function on a bridge's secondary bus.
struct PciFunction {
  std::unique_ptr<RegisterFile> config = std::make_unique<RegisterFile>(0x1000);
  int captured_bus = -1;               // none until a configuration write reaches it
  std::shared_ptr<PciBridge> bridge;   // when the function is itself a bridge
};

class PciBridge {
 public:
  // `config` is the bridge's own configuration space (type 1 header).
  explicit PciBridge(RegisterFile& config) : config_(config) {}

  uint8_t secondary() const { return (uint8_t)config_.Peek(0x19, 1); }
  uint8_t subordinate() const { return (uint8_t)config_.Peek(0x1A, 1); }
  RegisterFile& config() { return config_; }

  // Whether cycles pass on now; always, unless set.
  std::function<bool()> forwards;

  // Functions on the secondary bus.
  PciFunction& Add(uint8_t device, uint8_t function);
  PciFunction* Find(uint8_t device, uint8_t function);
  // A bridge below this one, on the function given (which it adds).
  PciBridge& AddBridge(uint8_t device, uint8_t function);

  // A link reset: every function below forgets its bus number.
  void ResetBelow();

  // The function a cycle for (bus, device, function) reaches through this
  // bridge, or null when the bridge does not claim or pass it.
  PciFunction* Route(uint8_t bus, uint8_t device, uint8_t function);

 private:
  RegisterFile& config_;
  std::map<uint8_t, PciFunction> functions_;  // device << 3 | function
};

}  // namespace sim
