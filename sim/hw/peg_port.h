// A PEG root port (B0:D1:F0..F2, B0:D6:F0) and its link to the card behind
// it. The link trains at the lowest of the target speed (Link Control 2),
// the port's advertised speed (Link Capabilities) and the card's speed, and
// at the narrowest of the port's advertised width, the card's width, the
// lanes the lane configuration gives the port and the lanes its width code
// enables. The card sits on the port's secondary bus (pci_bus.h), reached
// only while the link is up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/hw/pci_registers.h"

namespace sim {

struct PegPortSetup {
  bool present = false;                  // Slot Status Presence Detect State
  std::optional<uint32_t> endpoint_id;   // the card; none: nothing answers behind the port
  uint8_t endpoint_speed = 3;            // the card's Link Capabilities
  uint8_t endpoint_width = 16;
  int64_t link_up_reads = 0;             // reads of 0x11a still not up; -1 never up
  int64_t training_reads = 3;            // reads of Link Status still training after Retrain Link; -1 sticks
  std::vector<uint16_t> lane_status = {0x0000};  // 0xd08 words after the trigger (function 0)
  uint8_t max_link_speed = 3;            // the port's Link Capabilities speed at reset
  bool card_vanishes = false;            // the card is gone right after the read that saw its link up
  // A faulty port: Link Status bits 9:4 show this width after every
  // training, whatever width the link trained at (0..63).
  std::optional<uint8_t> status_width;
};

class PegPort : public Behaviour {
 public:
  // Builds the port's registers and link on an existing bus 0 function,
  // its card behind it, and its device enable in host bridge register 0x54.
  static std::shared_ptr<PegPort> Attach(Machine& machine, uint8_t device, uint8_t function, PegPortSetup setup);

  PegPort(Machine& machine, uint8_t device, uint8_t function, PegPortSetup setup);

  uint32_t OnReadBytes(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t byteMask) override;
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t byteMask) override;

  uint8_t device() const { return device_; }
  uint8_t function() const { return function_; }
  const PegPortSetup& setup() const { return setup_; }
  bool link_up() const { return state_ == State::Up; }
  bool training() const { return training_; }
  unsigned retrains() const { return retrains_; }
  // Reads of Link Status that saw Link Training set.
  uint64_t training_seen() const { return training_seen_; }
  // The card was removed (card_vanishes).
  bool vanished() const { return gone_; }
  // Bits 4:0 of 0x224 taken when 0x0800 was written to 0xf0; 0 none.
  uint8_t width_code() const { return width_code_; }
  RegisterFile& config() { return config_; }

  // Told the speed each time the link finishes training (the margin model
  // equalizes then).
  std::function<void(unsigned speed)> on_trained;
  // The link drops to a lower speed on its own, without a retrain.
  void FallBack(unsigned speed);

  // Device enable of each port in host bridge register 0x54 (kDeviceEnableBits).
  static uint16_t DeviceEnableBit(uint8_t device, uint8_t function);

 private:
  enum class State { Down, Detect, Up };
  bool CanTrain();
  void StartDetect();
  void TakeDown();
  void Vanish();
  void Train();
  unsigned Lanes();

  Machine& machine_;
  RegisterFile& config_;
  uint8_t device_, function_;
  PegPortSetup setup_;
  PciNode* node_ = nullptr;  // the port in the PCI hierarchy; the card sits below it
  State state_ = State::Down;
  int64_t detect_left_ = 0;
  bool training_ = false;
  bool gone_ = false;  // the card was removed
  int64_t training_left_ = 0;
  unsigned retrains_ = 0;
  uint64_t training_seen_ = 0;
  bool lane_status_armed_ = false;
  size_t lane_status_next_ = 0;
  uint8_t width_code_ = 0;
};

}  // namespace sim
