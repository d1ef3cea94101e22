// The margin model of the B0:D1 interface and the registers it answers
// through: margin registers in B0:D1:F0, error registers in each port.
#include "sim/hw/peg_margin.h"

#include <cstdlib>

#include "sim/hw/peg_port.h"

namespace sim {

namespace {

constexpr uint32_t kMarginCode = 0x900, kMarginStep = 0x90C, kMarginEnable0 = 0xA00, kMarginEnable1 = 0xA10;
constexpr uint32_t kMarginEnable = 1u << 20;
// Bundle b's copy of a register lies 0x20 * b above the first, so bundle 3 has its margin code at
// 0x960.
constexpr uint32_t kBundleStride = 0x20;
constexpr uint32_t kLaneError0 = 0xE0C, kLaneError1 = 0xE1C;
constexpr uint32_t kLaneErrorBits = 0xFu << 16;
constexpr uint32_t kLaneErrorSeen = 1u << 16;
constexpr uint32_t kPortError1C4 = 0x1C4, kPortError1D0 = 0x1D0, kPortErrorC34 = 0xC34, kLaneErrorStatus = 0xD9C;
constexpr uint32_t kLinkControl3 = 0xD98;
constexpr uint32_t kLaneEqControl = 0xDA0;
// The two lane parameters whose shift counts as offset stress. An index k into this array also
// picks the slot j + 2 * k of operating_point_, so its order must match wherever that array is
// filled or compared.
constexpr unsigned kOffsetParams[2] = {49, 50};

// A write to a margin register of one bundle: stored as written, then the
// stress is looked at again.
class MarginRegister : public Behaviour {
 public:
  MarginRegister(PegMargin& m, unsigned bundle) : m_(m), bundle_(bundle) {}
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t) override {
    file.Poke(offset, merged);
    // The value must be stored first, since MarginWritten reads the registers back to find the
    // step and the enables.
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
  // UpdateErrors runs before the value is fetched, so errors that have become due show in this
  // same read. Only bits in error_ count as an error seen by the reader; with a mask of 0 the read
  // can raise errors but is not recorded as having found them.
  uint32_t OnRead(RegisterFile& file, uint32_t offset, uint32_t) override {
    m_.UpdateErrors(function_);
    uint32_t v = file.Peek(offset);
    m_.ErrorsRead(function_, (v & error_) != 0);
    return v;
  }
  void OnWrite(RegisterFile& file, uint32_t offset, uint32_t stored, uint32_t merged, uint32_t) override {
    // Bits outside clear_ take the new value; bits inside it survive only if they were set and are
    // written as 0. With clear_ 0xF0000, stored 0x30000 and a dword write of 0x10000, 0x20000
    // remains.
    file.Poke(offset, (merged & ~clear_) | (stored & clear_ & ~merged));
  }

 private:
  PegMargin& m_;
  unsigned function_;
  uint32_t clear_, error_;
};

// Signed difference of two 14-bit values: a parameter shifted below 0 wraps.
int Shift14(uint16_t now, uint16_t from) {
  // From 1 to 0x3FFF the masked difference is 0x3FFE, which is at least 0x2000 and so becomes -2.
  // Results run from -8192 to 8191.
  int d = ((int)now - (int)from) & 0x3FFF;
  return d >= 0x2000 ? d - 0x4000 : d;
}

}  // namespace

PegMargin::PegMargin(Machine& machine, std::array<PortMarginConfig, 3> ports,
                     std::vector<std::shared_ptr<LaneParamAccess>> lane_params)
    : machine_(machine), ports_(std::move(ports)), lane_params_(std::move(lane_params)) {
  for (unsigned b = 0; b < kInterfaceBundles && b < lane_params_.size(); ++b) {
    for (unsigned j = 0; j < 2; ++j) {
      // The values found at construction are the first zero point for shifts; LinkTrained replaces
      // them after a training at speed 3.
      for (unsigned k = 0; k < 2; ++k) operating_point_[b][j + 2 * k] = lane_params_[b]->value(j, kOffsetParams[k]);
    }
    // The callback holds this object's address, so the object must not move and must outlive any
    // further parameter writes.
    lane_params_[b]->on_write = [this, b](unsigned, unsigned index) {
      if (index == 49 || index == 50) ParamWritten(b);
    };
  }
}

// Until this has run, register writes do not reach the model and reads raise no errors. Ports
// without a register file are skipped. The installed behaviours refer back to this object, so it
// has to outlive their use.
void PegMargin::Attach() {
  if (RegisterFile* f0 = file(0)) {
    for (unsigned b = 0; b < kInterfaceBundles; ++b) {
      auto r = std::make_shared<MarginRegister>(*this, b);
      for (uint32_t reg : {kMarginCode, kMarginStep, kMarginEnable0, kMarginEnable1}) {
        f0->SetBehaviour(reg + kBundleStride * b, r);
      }
    }
  }
  for (unsigned f = 0; f < 3; ++f) {
    RegisterFile* rf = file(f);
    if (rf == nullptr) continue;
    for (unsigned k = 0; k < kInterfaceBundles; ++k) {
      // One object serves both lane registers of a bundle, which works because it keeps no value
      // of its own and uses the offset it is passed.
      auto lane = std::make_shared<ErrorRegister>(*this, f, kLaneErrorBits, kLaneErrorBits);
      rf->SetBehaviour(kLaneError0 + kBundleStride * k, lane);
      rf->SetBehaviour(kLaneError1 + kBundleStride * k, lane);
    }
    rf->SetBehaviour(kPortError1C4, std::make_shared<ErrorRegister>(*this, f, 0xFFFFFFFFu, 0xFFFFFFFFu));
    rf->SetBehaviour(kPortError1D0, std::make_shared<ErrorRegister>(*this, f, 0x0000FFFFu, 0xFFFFFFFFu));
    rf->SetBehaviour(kPortErrorC34, std::make_shared<ErrorRegister>(*this, f, 0xFFFFFFFFu, 0xFFFFFFFFu));
    rf->SetBehaviour(kLaneErrorStatus, std::make_shared<ErrorRegister>(*this, f, 0x0000FFFFu, 0));
  }
}

unsigned PegMargin::LaneConfig() const {
  RegisterFile* f0 = file(0);
  // Without function 0 the answer is 3, the setting under which OwnerUnder gives every bundle to
  // port 0.
  return f0 ? (f0->Peek(kPegLaneConfig) >> 16) & 3 : 3;
}

// Config 2 splits the bundles into 0..3 for port 0 and the rest for port 1. Configs 0 and 1 split
// the upper part again: 4 and 5 go to port 1, 6 and up to port 2.
unsigned PegMargin::OwnerUnder(unsigned config, unsigned bundle) {
  if (config == 3 || bundle < 4) return 0;
  if (config == 2) return 1;
  return bundle < 6 ? 1 : 2;
}

unsigned PegMargin::Speed(unsigned function) const {
  if (links[function].speed) return links[function].speed();
  RegisterFile* f = file(function);
  return f ? f->Peek(kPegLinkStatus, 2) & 0xF : 0;
}

// The register index counts from the port's own first bundle, not across the interface, so callers
// subtract PortBase first.
unsigned PegMargin::LaneEqPreset(unsigned function, unsigned own_bundle) const {
  RegisterFile* f = file(function);
  return f ? (f->Peek(kLaneEqControl + 4 * own_bundle) >> 8) & 0xF : 0;
}

// The owning port supplies the margin, and a table given for this one bundle takes precedence over
// the port's general one. A margin of 0 makes any step above 0 fail.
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

// A register value of 0x2800 gives step 5. Either enable register is enough to turn the stress on.
// When function 0 is absent, step is left as the caller set it.
bool PegMargin::TableOn(unsigned bundle, unsigned* step) const {
  RegisterFile* f0 = file(0);
  if (f0 == nullptr) return false;
  uint32_t s = kBundleStride * bundle;
  *step = (f0->Peek(kMarginStep + s) >> 11) & 0x3F;
  return ((f0->Peek(kMarginEnable0 + s) | f0->Peek(kMarginEnable1 + s)) & kMarginEnable) != 0;
}

// The result is the largest of four distances from the operating point: shifts of +3, -5, 0 and 1
// give 5. The direction comes from the first parameter alone and is 1 when that one went down.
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
  // The counter holds failing episodes whose errors have not appeared yet. One that ends early
  // must leave it, or UpdateErrors would keep searching for an episode that is no longer open.
  if (e.failing && !e.errors_shown) --unshown_failing_;
  e.end_ns = machine_.now_ns();
  e.link_left_gen3 = Speed(e.function) != 3;
  open.reset();
}

void PegMargin::MarginWritten(unsigned bundle) {
  unsigned step = 0;
  bool on = TableOn(bundle, &step);
  auto& open = open_table_[bundle];
  // Code, step and enables arrive as separate writes, so this runs several times per setting. An
  // unchanged step keeps its episode; a changed step ends it and starts another below.
  if (open && (!on || episodes_[*open].step != step)) CloseEpisode(open);
  if (!on || open) return;
  unsigned owner = Owner(bundle);
  // The preset from the last equalization counts, even if the register has changed since; the
  // register is used only before the first one.
  unsigned preset = eq_preset_[bundle].value_or(LaneEqPreset(owner, bundle - PortBase(owner)));
  // The comparison is strict: with a margin of 5, step 5 holds and step 6 fails.
  episodes_.push_back({MarginEpisode::Kind::Table, bundle, owner, step, 0, preset, trainings_[owner],
                       machine_.now_ns(), 0, (int)step > TableMargin(bundle, preset), false, false, false});
  // An index is kept rather than a pointer, because episodes_ grows while episodes are open.
  open = episodes_.size() - 1;
  unshown_failing_ += episodes_.back().failing;
  // Stress beyond the fallback step knocks the link down a speed.
  const auto& fallback = ports_[owner].fallback_step;
  // Reached only when an episode opens, so one setting drops the link at most once, from speed 3
  // to 2. The callback has priority; without it the speed field of Link Status is rewritten and
  // its other bits are kept.
  if (fallback && (int)step > *fallback && Speed(owner) == 3) {
    if (links[owner].fall_back) {
      links[owner].fall_back(2);
    } else if (RegisterFile* f = file(owner)) {
      f->Poke(kPegLinkStatus, (f->Peek(kPegLinkStatus, 2) & ~0xFu) | 2, 2);
    }
  }
}

void PegMargin::ParamWritten(unsigned bundle) {
  unsigned direction = 0;
  unsigned shift = ParamShift(bundle, &direction);
  auto& open = open_offset_[bundle];
  // Moving the parameters back to the operating point gives shift 0, which ends the open episode
  // here and starts none.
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
  // Error registers may be polled often; this returns early when no failing episode still has
  // errors to show.
  if (unshown_failing_ == 0) return;
  RegisterFile* f = file(function);
  if (f == nullptr) return;
  uint64_t now = machine_.now_ns();
  uint64_t after = ports_[function].error_after_us * 1000;
  unsigned config = LaneConfig();
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    if (OwnerUnder(config, b) != function) continue;
    bool failing = false;
    for (const auto* open : {&open_table_[b], &open_offset_[b]}) {
      if (!*open) continue;
      MarginEpisode& e = episodes_[**open];
      // Errors wait for the port's delay: with error_after_us 5 they appear from 5000 ns after the
      // start. errors_shown limits this to once per episode, so bits cleared by software stay
      // clear until another episode fails.
      if (e.failing && !e.errors_shown && now - e.start_ns >= after) {
        failing = e.errors_shown = true;
        --unshown_failing_;
      }
    }
    if (!failing) continue;
    unsigned own = b - PortBase(function);
    f->Poke(kLaneError0 + kBundleStride * own, f->Peek(kLaneError0 + kBundleStride * own) | kLaneErrorSeen);
    f->Poke(kLaneError1 + kBundleStride * own, f->Peek(kLaneError1 + kBundleStride * own) | kLaneErrorSeen);
    // Each bundle has two bits here: the port's second bundle (own 1) sets 0xC.
    f->Poke(kLaneErrorStatus, f->Peek(kLaneErrorStatus) | 3u << (2 * own));
    f->Poke(kPortError1C4, f->Peek(kPortError1C4) | 1);
    f->Poke(kPortError1D0, f->Peek(kPortError1D0) | 1);
    f->Poke(kPortErrorC34, f->Peek(kPortErrorC34) | 1);
  }
}

void PegMargin::ErrorsRead(unsigned function, bool nonzero) {
  if (!nonzero) return;
  unsigned config = LaneConfig();
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    if (OwnerUnder(config, b) != function) continue;
    for (const auto* open : {&open_table_[b], &open_offset_[b]}) {
      if (*open && episodes_[**open].failing) episodes_[**open].error_read = true;
    }
  }
}

void PegMargin::LinkTrained(unsigned function, unsigned speed) {
  // Trainings at every speed are counted, and each episode records the count at its start.
  ++trainings_[function];
  if (speed != 3) return;
  RegisterFile* f = file(function);
  bool perform = f && (f->Peek(kLinkControl3) & 1) != 0;
  unsigned config = LaneConfig();
  for (unsigned b = 0; b < kInterfaceBundles; ++b) {
    if (OwnerUnder(config, b) != function) continue;
    // The first training at speed 3 takes the preset from the register. Later ones keep it unless
    // bit 0 of kLinkControl3 asks for a new equalization.
    if (!eq_preset_[b] || perform) {
      eq_preset_[b] = LaneEqPreset(function, b - PortBase(function));
      equalizations_.push_back({machine_.now_ns(), function, b, *eq_preset_[b], trainings_[function]});
    }
    // The link's receivers settle at the parameters they now have.
    if (b < lane_params_.size()) {
      for (unsigned j = 0; j < 2; ++j) {
        // Shifts are measured from here on: a parameter moved by 4 before this training counts as
        // unshifted at the next parameter write.
        for (unsigned k = 0; k < 2; ++k) operating_point_[b][j + 2 * k] = lane_params_[b]->value(j, kOffsetParams[k]);
      }
    }
  }
}

}  // namespace sim
