// The margin model of the B0:D1 interface and the registers it answers
// through: margin registers in B0:D1:F0, error registers in each port.
#include "sim/hw/peg_margin.h"

#include <cstdlib>

#include "sim/hw/peg_port.h"

namespace sim {

namespace {

// What an error sets: the lowest bit of a lane's error field, of each port
// error register, and both bits of the bundle in the lane error status.
constexpr uint32_t kLaneErrorSeen = 1u << kLaneErrorBits.lo;
constexpr uint32_t kPortErrorSeen = 1;
// Write 1 to clear: the lane error field, all of 0x1c4 and 0xc34, 15:0 of 0x1d0 and 0xd9c.
constexpr uint32_t kClearsAll = 0xFFFFFFFFu, kClearsLow = 0x0000FFFFu;
// The order fixes the slots of operating_point_: lane j and parameter k sit at j + 2k, so lane 1
// of the up parameter is slot 3. ParamShift also relies on index 0 being the down parameter.
constexpr unsigned kOffsetParams[2] = {kLaneParamOffsetDown, kLaneParamOffsetUp};

// A write to a margin register of one bundle: stored as written, then the
// stress is looked at again.
class MarginRegister : public Behaviour {
 public:
  MarginRegister(PegMargin& m, unsigned bundle) : m_(m), bundle_(bundle) {}
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t) override {
    // Stored first, because MarginWritten takes no value and reads the bundle's registers back
    // through TableOn.
    file.Poke(offset, merged);
    m_.MarginWritten(bundle_);
  }

 private:
  PegMargin& m_;
  unsigned bundle_;
};

// An error status register of a port: errors appear when it is read while a
// bundle is stressed past its margin, and set bits written clear them.
class ErrorRegister : public Behaviour {
 public:
  // clear_mask: the bits a written 1 clears; the others are plain.
  ErrorRegister(PegMargin& m, unsigned function, uint32_t clear_mask, uint32_t error_mask)
      : m_(m), function_(function), clear_(clear_mask), error_(error_mask) {}
  uint32_t OnRead(RegisterFile& file, uint32_t offset, uint32_t) override {
    // Errors are worked out lazily, at the read. This has to come before the Peek, so that the
    // read that finds a stress old enough already returns its error bits.
    m_.UpdateErrors(function_);
    uint32_t v = file.Peek(offset);
    m_.ErrorsRead(function_, (v & error_) != 0);
    return v;
  }
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t) override {
    // Bits in clear_ can only go from 1 to 0: with clear_ 0xFFFF, stored 3 and merged 1 leave 2.
    // Bits outside clear_ take the merged value.
    file.Poke(offset, (merged & ~clear_) | (stored & clear_ & ~merged));
  }

 private:
  PegMargin& m_;
  unsigned function_;
  uint32_t clear_, error_;
};

// Signed difference of two 14-bit values: a parameter shifted below 0 wraps.
int Shift14(uint16_t now, uint16_t from) {
  // The mask drops the borrow, and the upper half of the range then counts as negative: from 2 to
  // 0x3FFF gives 0x3FFD, which is -3.
  int d = ((int)now - (int)from) & 0x3FFF;
  return d >= 0x2000 ? d - 0x4000 : d;
}

}  // namespace

PegMargin::PegMargin(Machine& machine, std::array<PortMarginConfig, 3> ports,
                     std::vector<std::shared_ptr<LaneParamAccess>> lane_params)
    : machine_(machine), ports_(std::move(ports)), lane_params_(std::move(lane_params)) {
  // Until the first training at 8 GT/s, shifts are measured from the values the parameters hold at
  // construction.
  for (unsigned b = 0; b < kInterfaceBundles && b < lane_params_.size(); ++b) {
    for (unsigned j = 0; j < 2; ++j) {
      for (unsigned k = 0; k < 2; ++k) operating_point_[b][j + 2 * k] = lane_params_[b]->value(j, kOffsetParams[k]);
    }
    // The callback keeps `this`, as the registers of Attach keep a reference, so the model must
    // stay at its address for as long as either can be written or read.
    lane_params_[b]->on_write = [this, b](unsigned, unsigned index) {
      if (index == kLaneParamOffsetDown || index == kLaneParamOffsetUp) ParamWritten(b);
    };
  }
}

void PegMargin::Attach() {
  if (RegisterFile* f0 = file(0)) {
    for (unsigned b = 0; b < kInterfaceBundles; ++b) {
      // The four registers of a bundle share one behaviour, since a write to any of them calls for
      // the same new look at the whole bundle.
      auto r = std::make_shared<MarginRegister>(*this, b);
      for (auto reg : {kMarginCode, kMarginStep, kMarginEnableLane0, kMarginEnableLane1}) {
        f0->SetBehaviour(OfBundle(reg, b), r);
      }
    }
  }
  for (unsigned f = 0; f < 3; ++f) {
    RegisterFile* rf = file(f);
    // A port that does not exist yet is skipped and not revisited, so the ports have to be added
    // before Attach.
    if (rf == nullptr) continue;
    for (unsigned k = 0; k < kInterfaceBundles; ++k) {
      // Here k is the bundle's number within the port. Each port gets all eight because the lane
      // configuration, and with it the owner, is looked up anew at each use.
      auto lane = std::make_shared<ErrorRegister>(*this, f, kLaneErrorBits.mask(), kLaneErrorBits.mask());
      rf->SetBehaviour(OfBundle(kBundleLaneError0, k), lane);
      rf->SetBehaviour(OfBundle(kBundleLaneError1, k), lane);
    }
    rf->SetBehaviour(kPortError1C4, std::make_shared<ErrorRegister>(*this, f, kClearsAll, kClearsAll));
    rf->SetBehaviour(kPortError1D0, std::make_shared<ErrorRegister>(*this, f, kClearsLow, kClearsAll));
    rf->SetBehaviour(kPortErrorC34, std::make_shared<ErrorRegister>(*this, f, kClearsAll, kClearsAll));
    // With an error mask of 0, reading the lane error status brings errors up but does not mark an
    // episode as error_read.
    rf->SetBehaviour(kLaneErrorStatus, std::make_shared<ErrorRegister>(*this, f, kClearsLow, 0));
  }
}

unsigned PegMargin::LaneConfig() const {
  RegisterFile* f0 = file(0);
  return f0 ? kPegLaneConfigField.Of(f0->Peek(kPegLaneConfig)) : 3;
}

// Configuration 3 gives all bundles to function 0; 2 splits them 0-3 and 4-7; the rest split 0-3,
// 4-5 and 6-7. PortBase holds the first bundle of each share and must match.
unsigned PegMargin::OwnerUnder(unsigned config, unsigned bundle) {
  if (config == 3 || bundle < 4) return 0;
  if (config == 2) return 1;
  return bundle < 6 ? 1 : 2;
}

unsigned PegMargin::Speed(unsigned function) const {
  if (links[function].speed) return links[function].speed();
  RegisterFile* f = file(function);
  return f ? kLinkStatusSpeed.Of(f->Peek(kLinkStatus)) : 0;
}

unsigned PegMargin::LaneEqPreset(unsigned function, unsigned own_bundle) const {
  RegisterFile* f = file(function);
  return f ? kLaneEqUpstreamPreset.Of(f->Peek(LaneEqControl(own_bundle))) : 0;
}

// The margin is the last step that passes, as callers test step > margin. A margin of 0 therefore
// fails from step 1 on.
int PegMargin::TableMargin(unsigned bundle, unsigned preset) const {
  const PortMarginConfig& c = ports_[Owner(bundle)];
  const auto& a = c.table_override[bundle] ? *c.table_override[bundle] : c.margin.table;
  return preset < kMarginPresets ? a[preset] : 0;  // reserved presets: no margin
}

int PegMargin::OffsetMargin(unsigned bundle, unsigned preset) const {
  const PortMarginConfig& c = ports_[Owner(bundle)];
  const auto& a = c.offset_override[bundle] ? *c.offset_override[bundle] : c.margin.offset;
  return preset < kMarginPresets ? a[preset] : 0;
}

bool PegMargin::TableOn(unsigned bundle, unsigned* step) const {
  RegisterFile* f0 = file(0);
  if (f0 == nullptr) return false;
  *step = kMarginStepField.Of(f0->Peek(OfBundle(kMarginStep, bundle)));
  // Enabling either lane puts the whole bundle under stress.
  return kMarginEnable.Of(f0->Peek(OfBundle(kMarginEnableLane0, bundle)) | f0->Peek(OfBundle(kMarginEnableLane1, bundle))) != 0;
}

// Returns the largest distance of the four values from the operating point, whatever its sign:
// shifts of -5, 3, 0 and 2 give 5. The direction comes from lane 0's down parameter alone.
unsigned PegMargin::ParamShift(unsigned bundle, unsigned* direction) const {
  *direction = 0;
  if (bundle >= lane_params_.size()) return 0;
  unsigned largest = 0;
  for (unsigned j = 0; j < 2; ++j) {
    for (unsigned k = 0; k < 2; ++k) {
      int d = Shift14(lane_params_[bundle]->value(j, kOffsetParams[k]), operating_point_[bundle][j + 2 * k]);
      if ((unsigned)std::abs(d) > largest) largest = (unsigned)std::abs(d);
      if (j == 0 && k == 0 && d < 0) *direction = 1;
    }
  }
  return largest;
}

void PegMargin::CloseEpisode(std::optional<size_t>& open) {
  if (!open) return;
  MarginEpisode& e = episodes_[*open];
  // unshown_failing_ counts open failing episodes whose errors have not appeared. One that has
  // shown them was already taken off in UpdateErrors.
  if (e.failing && !e.errors_shown) --unshown_failing_;
  e.end_ns = machine_.now_ns();
  e.link_left_gen3 = Speed(e.function) != kSpeed8;
  open.reset();
}

// Keeps at most one table episode open per bundle. Rewriting the same step leaves it running,
// going from step 5 to 6 closes one and opens another, and disabling only closes.
void PegMargin::MarginWritten(unsigned bundle) {
  unsigned step = 0;
  bool on = TableOn(bundle, &step);
  auto& open = open_table_[bundle];
  if (open && (!on || episodes_[*open].step != step)) CloseEpisode(open);
  if (!on || open) return;
  unsigned owner = Owner(bundle);
  // Before the first equalization the preset comes from the register, indexed by the bundle's
  // number in its port: bundle 6 is number 2 of function 1 under configuration 2, but number 0 of
  // function 2 under 0.
  unsigned preset = eq_preset_[bundle].value_or(LaneEqPreset(owner, bundle - PortBase(owner)));
  episodes_.push_back({MarginEpisode::Kind::Table, bundle, owner, step, 0, preset, trainings_[owner],
                       machine_.now_ns(), 0, (int)step > TableMargin(bundle, preset), false, false, false});
  // An index, not a pointer, since a later push_back may move the episodes.
  open = episodes_.size() - 1;
  unshown_failing_ += episodes_.back().failing;
  // Stress beyond the fallback step knocks the link down a speed.
  const auto& fallback = ports_[owner].fallback_step;
  // Reached only when an episode opens, so repeating the same step does not drop the link again.
  if (fallback && (int)step > *fallback && Speed(owner) == kSpeed8) {
    if (links[owner].fall_back) {
      links[owner].fall_back(kSpeed5);
    } else if (RegisterFile* f = file(owner)) {
      f->Poke(kLinkStatus, kLinkStatusSpeed.With(f->Peek(kLinkStatus), kSpeed5));
    }
  }
}

void PegMargin::ParamWritten(unsigned bundle) {
  unsigned direction = 0;
  unsigned shift = ParamShift(bundle, &direction);
  auto& open = open_offset_[bundle];
  // Each parameter write arrives singly. Moving lane 0 and then lane 1 by 5 keeps one episode, as
  // the largest shift stays 5; moving everything back gives 0 and closes it.
  if (open && episodes_[*open].step != shift) CloseEpisode(open);
  if (shift == 0 || open) return;
  unsigned owner = Owner(bundle);
  unsigned preset = eq_preset_[bundle].value_or(LaneEqPreset(owner, bundle - PortBase(owner)));
  episodes_.push_back({MarginEpisode::Kind::Offset, bundle, owner, shift, direction, preset, trainings_[owner],
                       machine_.now_ns(), 0, (int)shift > OffsetMargin(bundle, preset), false, false, false});
  open = episodes_.size() - 1;
  unshown_failing_ += episodes_.back().failing;
}

void PegMargin::UpdateErrors(unsigned function) {
  if (unshown_failing_ == 0) return;
  RegisterFile* f = file(function);
  if (f == nullptr) return;
  uint64_t now = machine_.now_ns();
  // Microseconds to the nanoseconds of now_ns: 50 becomes 50000. With 0 the errors appear at the
  // first read.
  uint64_t after = ports_[function].error_after_us * 1000;
  unsigned config = LaneConfig();
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    if (OwnerUnder(config, b) != function) continue;
    bool failing = false;
    for (const auto* open : {&open_table_[b], &open_offset_[b]}) {
      if (!*open) continue;
      MarginEpisode& e = episodes_[**open];
      if (e.failing && !e.errors_shown && now - e.start_ns >= after) {
        // errors_shown latches, so an episode raises its bits once and a later clear by software
        // holds while the same stress goes on.
        failing = e.errors_shown = true;
        --unshown_failing_;
      }
    }
    if (!failing) continue;
    unsigned own = b - PortBase(function);
    for (auto lane : {OfBundle(kBundleLaneError0, own), OfBundle(kBundleLaneError1, own)}) {
      f->Poke(lane, f->Peek(lane) | kLaneErrorSeen);
    }
    // Two bits per bundle, one for each lane: own bundle 1 sets bits 3:2, or 0xC.
    f->Poke(kLaneErrorStatus, f->Peek(kLaneErrorStatus) | 3u << (2 * own));
    for (auto reg : {kPortError1C4, kPortError1D0, kPortErrorC34}) f->Poke(reg, f->Peek(reg) | kPortErrorSeen);
  }
}

void PegMargin::ErrorsRead(unsigned function, bool nonzero) {
  if (!nonzero) return;
  unsigned config = LaneConfig();
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    if (OwnerUnder(config, b) != function) continue;
    for (const auto* open : {&open_table_[b], &open_offset_[b]}) {
      // Only open episodes are marked; a closed one keeps its record even if its error bits are
      // still set.
      if (*open && episodes_[**open].failing) episodes_[**open].error_read = true;
    }
  }
}

void PegMargin::LinkTrained(unsigned function, unsigned speed) {
  // Counted at every speed and before the events below, so an equalization carries the number of
  // the training that caused it.
  ++trainings_[function];
  if (speed != kSpeed8) return;
  RegisterFile* f = file(function);
  bool perform = f && kLinkControl3PerformEqualization.Of(f->Peek(kLinkControl3)) != 0;
  unsigned config = LaneConfig();
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    if (OwnerUnder(config, b) != function) continue;
    // Without Perform Equalization a retrain keeps the earlier preset, even if Lane Equalization
    // Control has changed since.
    if (!eq_preset_[b] || perform) {
      eq_preset_[b] = LaneEqPreset(function, b - PortBase(function));
      equalizations_.push_back({machine_.now_ns(), function, b, *eq_preset_[b], trainings_[function]});
    }
    // The link's receivers settle at the parameters they now have.
    if (b < lane_params_.size()) {
      // Done at each training at 8 GT/s, equalized or not: values shifted before the retrain
      // become the new zero for ParamShift.
      for (unsigned j = 0; j < 2; ++j) {
        for (unsigned k = 0; k < 2; ++k) operating_point_[b][j + 2 * k] = lane_params_[b]->value(j, kOffsetParams[k]);
      }
    }
  }
}

}  // namespace sim
