// Receiver margin of the 16-lane B0:D1 interface: how much stress each
// two-lane bundle tolerates, given the endpoint transmitter preset the link
// last equalized with. Stress comes from the margin registers of B0:D1:F0
// (code-table steps) and from shifting lane parameters 49 and 50 away from
// the values the link equalized at; a bundle stressed past its margin shows
// errors in the lane error status and the error registers of the port that
// owns its lanes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/hw/lane_param_access.h"
#include "sim/hw/machine.h"

namespace sim {

inline constexpr unsigned kMarginPresets = 11;   // presets 0..10
inline constexpr unsigned kInterfaceBundles = 8;

inline constexpr int kMaxMarginStep = 63;  // the margin step field is 6 bits

// Margin of one bundle: per preset, the highest stress step that still runs
// clean; by default every step (all presets tie).
struct BundleMargin {
  std::array<int, kMarginPresets> table = EveryStep();
  std::array<int, kMarginPresets> offset = EveryStep();
  static constexpr std::array<int, kMarginPresets> EveryStep() {
    std::array<int, kMarginPresets> a{};
    for (int& s : a) s = kMaxMarginStep;
    return a;
  }
};

// One port's margin settings (B0:D1:F0, F1 or F2).
struct PortMarginConfig {
  BundleMargin margin;
  // Overrides by interface bundle 0..7; a key an override leaves out keeps
  // the port's value. Only bundles on the port's lanes use them.
  std::array<std::optional<std::array<int, kMarginPresets>>, kInterfaceBundles> table_override, offset_override;
  uint64_t error_after_us = 0;         // how long a failing stress runs before errors show
  std::optional<int> fallback_step;    // code-table step above which the link drops to 5 GT/s
};

// What happened to one bundle under stress: one stress setting held for a while.
struct MarginEpisode {
  enum class Kind { Table, Offset } kind;
  unsigned bundle;      // interface bundle
  unsigned function;    // port that owns the bundle's lanes
  unsigned step;        // code-table step, or the largest parameter shift
  unsigned direction;   // offset: 1 when parameter 49 went down
  unsigned preset;      // the preset the bundle had equalized with
  uint64_t training;    // the owner port's trainings so far: groups one test
  uint64_t start_ns, end_ns;
  bool failing;         // stress beyond the bundle's margin
  bool errors_shown;    // its errors have reached the status registers
  bool error_read;      // a read of the port's error registers returned the error
  bool link_left_gen3;  // the link was no longer at 8 GT/s when the stress ended
};

struct EqualizationEvent {
  uint64_t time_ns;
  unsigned function, bundle, preset;
  uint64_t training;
};

class PegMargin {
 public:
  PegMargin(Machine& machine, std::array<PortMarginConfig, 3> ports,
            std::vector<std::shared_ptr<LaneParamAccess>> lane_params);

  // Attaches the margin and error registers to B0:D1:F0..F2 (those present).
  void Attach();

  // What the port's link tells the model, and how the model makes it fall
  // back. Set by the link model of the port.
  struct LinkPort {
    std::function<unsigned()> speed;               // Link Status current speed
    std::function<void(unsigned speed)> fall_back;  // drop without a retrain
  };
  std::array<LinkPort, 3> links;

  // The link of port `function` finished training at `speed`. At 8 GT/s the
  // port's bundles equalize (always the first time, then while Perform
  // Equalization is set) with the endpoint presets of Lane Equalization
  // Control, and the operating point of parameters 49/50 is taken anew.
  void LinkTrained(unsigned function, unsigned speed);

  // The port owning interface bundle `bundle` under the lane configuration
  // (B0:D1:F0 register 0x504 bits 17:16), and the bundle's number in it.
  unsigned Owner(unsigned bundle) const { return OwnerUnder(LaneConfig(), bundle); }
  static unsigned OwnerUnder(unsigned lane_config, unsigned bundle);
  unsigned LaneConfig() const;
  static unsigned PortBase(unsigned function) { return function == 0 ? 0 : function == 1 ? 4 : 6; }

  int TableMargin(unsigned bundle, unsigned preset) const;
  int OffsetMargin(unsigned bundle, unsigned preset) const;
  std::optional<unsigned> equalized_preset(unsigned bundle) const { return eq_preset_[bundle]; }

  const std::vector<MarginEpisode>& episodes() const { return episodes_; }
  const std::vector<EqualizationEvent>& equalizations() const { return equalizations_; }

  // Register hooks (used by the behaviours).
  void MarginWritten(unsigned bundle);
  void ParamWritten(unsigned bundle);
  // Errors of port `function` as they stand now: a failing stress setting
  // puts its errors into the status registers once it has run for
  // error_after_ms; cleared, they stay clear until the next setting.
  void UpdateErrors(unsigned function);
  void ErrorsRead(unsigned function, bool nonzero);

 private:
  RegisterFile* file(unsigned function) const { return machine_.Function(0, 1, (uint8_t)function); }
  unsigned Speed(unsigned function) const;
  unsigned LaneEqPreset(unsigned function, unsigned own_bundle) const;
  unsigned ParamShift(unsigned bundle, unsigned* direction) const;
  bool TableOn(unsigned bundle, unsigned* step) const;
  void CloseEpisode(std::optional<size_t>& open);

  Machine& machine_;
  std::array<PortMarginConfig, 3> ports_;
  std::vector<std::shared_ptr<LaneParamAccess>> lane_params_;
  std::array<std::optional<unsigned>, kInterfaceBundles> eq_preset_{};
  std::array<std::array<uint16_t, 4>, kInterfaceBundles> operating_point_{};  // (lane, param) as j + 2k
  std::array<uint64_t, 3> trainings_{};
  std::array<std::optional<size_t>, kInterfaceBundles> open_table_, open_offset_;
  std::vector<MarginEpisode> episodes_;
  std::vector<EqualizationEvent> equalizations_;
};

}  // namespace sim
