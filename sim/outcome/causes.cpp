// Why each result of a boot is what it is (see causes.h).
#include "sim/outcome/causes.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "sim/files/hex.h"
#include "sim/files/words.h"
#include "sim/hw/link_names.h"
#include "sim/hw/peg_port.h"
#include "sim/hw/pci_registers.h"
#include "sim/outcome/checks.h"

namespace sim {

namespace {

// The speed code of 8 GT/s.
constexpr unsigned kGen3Speed = 3;

// Matches on device and function together. The result points at an object the platform keeps
// owning, and is null when the board models no such port; PegCauses then leaves that port without
// causes.
const PegPort* ModelOf(Boot& boot, const PegPortOutcome& p) {
  for (const auto& port : boot.platform->peg_ports) {
    if (port->device() == p.device && port->function() == p.function) return port.get();
  }
  return nullptr;
}

bool Missing(const BootOutcome& o, const char* ppi) {
  return std::find(o.missing_ppis.begin(), o.missing_ppis.end(), ppi) != o.missing_ppis.end();
}

// The first call of `service` that failed, if any.
const PeiCore::Call* Failed(Boot& boot, const char* service) {
  // Calls are scanned from the front of the list, so a later failure of the same service is not
  // the one reported. The pointer leads into the PEI core's own call list and must not outlive it.
  for (const auto& call : boot.pei().calls()) {
    if (call.service == service && EFI_ERROR(call.status)) return &call;
  }
  return nullptr;
}

std::string Speed(unsigned code) { return LinkSpeedText(code, "speed code "); }

// The processor facts the speed and Gen3 causes depend on. The defaults stand when the host bridge
// cannot be found: generation 0 and not fused off.
struct Part {
  unsigned generation = 0, stepping = 0;
  bool fused_off = false;  // the 8 GT/s fuse of the host bridge's capabilities
  bool newer() const { return generation == kNewerPartGeneration; }
};

Part PartOf(Boot& boot) {
  Part part;
  Machine& m = boot.machine();
  if (RegisterFile* host = m.Function(0, 0, 0)) {
    part.generation = host->Peek(kPciDeviceId) & kHostBridgeIdGeneration.mask();
    part.fused_off = kCapability1Gen3Off.Of(host->Peek(kHostBridgeCapability1)) != 0;
  }
  // CPUID leaf 1 EAX holds the stepping in its low four bits: 0x306A9 gives 9.
  part.stepping = m.cpu.leaf1[0] & 0xF;
  return part;
}

std::string PartText(const Part& part) { return "generation byte " + Hex(part.generation, 2); }

// ---- PEG ports ----

// The lanes of the device a port's width code walks, in walking order
// (reversed: from the port's highest lane down).
std::vector<unsigned> WalkOf(const PegPortOutcome& p, unsigned lane_config, bool reversed) {
  unsigned first = 0, last = 3;
  // Device 1 shares sixteen lanes among its functions by lane configuration; other devices get the
  // fixed lanes 0-3. Configuration 2, function 1 gives lanes 8-15. A function without lanes
  // returns an empty walk, which callers must accept.
  if (p.device == 1) {
    const std::optional<LaneRange> range = PegLanesOf(lane_config, p.function);
    if (!range) return {};
    first = range->first;
    last = range->last;
  }
  std::vector<unsigned> lanes;
  // Reversal mirrors the lane number across the whole device, not inside the port's own range: for
  // device 1, lanes 8-15 become 7, 6, down to 0. For a four-lane device, 0-3 become 3-0.
  for (unsigned l = first; l <= last; ++l) lanes.push_back(reversed ? (p.device == 1 ? 15 : 3) - l : l);
  return lanes;
}

std::string LaneList(const std::vector<unsigned>& lanes) {
  if (lanes.empty()) return "none";
  if (lanes.size() == 1) return "lane " + std::to_string(lanes[0]);
  bool run = true;
  // The first pair sets the direction, so a reversed walk counts as a run too: 7, 6, 5, 4 prints
  // as "lanes 4-7". A list with gaps, such as 1, 3, is spelled out number by number.
  int step = lanes[1] > lanes[0] ? 1 : -1;
  // The casts to int matter: unsigned subtraction would wrap on a descending list instead of
  // giving -1.
  for (size_t i = 1; i < lanes.size(); ++i) run = run && (int)lanes[i] - (int)lanes[i - 1] == step;
  if (run) return "lanes " + std::to_string(std::min(lanes.front(), lanes.back())) + "-" +
                  std::to_string(std::max(lanes.front(), lanes.back()));
  std::string s = "lanes";
  for (size_t i = 0; i < lanes.size(); ++i) s += (i ? ", " : " ") + std::to_string(lanes[i]);
  return s;
}

// The lane status word the width codes were worked out from: device 1 uses
// its last read, device 6 every read ANDed together.
std::optional<uint16_t> LaneStatus(Boot& boot, uint8_t device) {
  // Stays empty when the trace holds no 16-bit read of function 0's lane status, which WidthLimit
  // takes as "no lane to name".
  std::optional<uint16_t> word;
  const uint32_t address = ConfigAddress(0, device, 0, kPegLaneStatus.offset);
  for (const auto& e : boot.machine().trace.events()) {
    if (e.kind != TraceEvent::Kind::Read || e.address != address || e.width != 2) continue;
    // 0xFFFF is the neutral start for the AND, so the first read passes unchanged. For device 6,
    // reads of 0x0005 and 0x0004 leave 0x0004: a bit must be set in every read to count.
    word = device == 1 ? (uint16_t)e.value : (uint16_t)(word.value_or(0xFFFF) & e.value);
  }
  return word;
}

// The tests run from the most to the least specific cause and the first match returns, so their
// order decides which cause is named when several hold. The function shares its name with the
// enum; a name before :: ignores functions, so SpeedLimit::kNone still finds the enum.
void SpeedLimit(const Part& part, const std::vector<PolicyValue>& policy, size_t port_number, unsigned cap,
                unsigned target, unsigned card, PegPortOutcome& p) {
  const unsigned reached = p.speed;
  if (reached >= kGen3Speed) {
    p.speed_limit = SpeedLimit::kNone;
    p.speed_limit_text = "reached " + Speed(reached) + ", the highest PEG speed";
    return;
  }
  // The port can go no faster than both its advertised speed and its target speed. With cap 3 and
  // target 0 the minimum is 0, which the max raises to 1.
  const unsigned port_side = std::max(1u, std::min(cap, target));  // speed code 0 trains at 2.5 GT/s
  // Below both ends means neither end's limit explains the speed. Port side 3, card 2 and reached
  // 1 is a training result; reached 2 falls through to the card test.
  if (reached < std::min(port_side, card)) {
    p.speed_limit = SpeedLimit::kTraining;
    p.speed_limit_text = "the link is at " + Speed(reached) + " although the port offers " + Speed(port_side) +
                         " and the card " + Speed(card) + ": it trained or fell back below both";
    return;
  }
  // A tie goes to the card: when card and port side both stop at the same speed, the card is
  // named. Past this point the card is faster than the port side, so the cause lies with the port.
  if (card <= port_side) {
    p.speed_limit = SpeedLimit::kCard;
    p.speed_limit_text = "the card advertises at most " + Speed(card) + " (its Link Capabilities)";
    return;
  }
  // 0 stands for no request: the policy has no such field or its list is too short for this port.
  uint64_t wanted = 0;
  for (const auto& v : policy) {
    if (v.name == "PegMaxLinkSpeed" && port_number < v.values.size()) wanted = v.values[port_number];
  }
  // Must precede the tests below: they explain the advertised cap, while here the target sits
  // under the cap and is what held the link.
  if (target < cap) {
    p.speed_limit = SpeedLimit::kGen3Off;
    p.speed_limit_text = "Gen3 is not turned on for the port: its target speed (Link Control 2) was left at " +
                         Speed(target) + ", below the " + Speed(cap) + " it advertises";
  } else if (wanted != 0 && wanted == cap) {
    // The policy is tested before the part and the fuse, so a policy of 2 on an older part with
    // cap 2 is reported as policy. The nonzero test keeps an absent policy from matching a cap of
    // 0.
    p.speed_limit = SpeedLimit::kPolicy;
    p.speed_limit_text = "policy PegMaxLinkSpeed[" + std::to_string(port_number) + "] = " + std::to_string(wanted) +
                         " caps the port at " + Speed(cap);
  } else if (!part.newer() && cap == 2) {
    p.speed_limit = SpeedLimit::kPart;
    p.speed_limit_text = "an older-generation part (" + PartText(part) + ") offers at most 5.0 GT/s";
  } else if (part.fused_off && cap == 2) {
    p.speed_limit = SpeedLimit::kFuse;
    p.speed_limit_text = "8 GT/s is fused off (host bridge 0xe8 bit 20 set): the port offers at most 5.0 GT/s";
  } else {
    p.speed_limit = SpeedLimit::kPort;
    p.speed_limit_text = "the port's Link Capabilities offer " + (cap ? Speed(cap) : "speed code 0 (trains at 2.5 GT/s)");
  }
}

// Compares the width reached with four bounds: the port's capability, the card, the lane
// configuration and the width code. As in SpeedLimit, the first matching cause returns, so the
// order of the tests is their priority.
void WidthLimit(Boot& boot, unsigned lane_config, unsigned cap_width, unsigned card_width, PegPortOutcome& p) {
  const unsigned reached = p.width;
  // Device 1's functions 0, 1 and 2 can have at most 16, 8 and 4 lanes.
  const unsigned most = p.device == 6 ? 4 : 16u >> p.function;  // the port's lanes in its widest configuration
  const std::vector<unsigned> walk0 = WalkOf(p, lane_config, false);
  const unsigned config_lanes = p.device == 6 ? 4 : (unsigned)walk0.size();
  // Turns the width code into a lane count by integer division: codes 7 and 8 both give 4, 1 gives
  // 1. Code 0 gives 0, meaning no bound from it.
  const unsigned code_lanes = p.width_code ? (p.width_code + 1u) / 2 : 0;
  if (reached >= most) {
    p.width_limit = WidthLimit::kNone;
    p.width_limit_text = "x" + std::to_string(reached) + ", every lane the port can have";
    return;
  }
  unsigned bound = 0;
  // Takes the smallest nonzero bound; zeros are skipped because they carry no limit. Capability
  // 16, card 8, configuration 16 and code 0 give 8.
  for (unsigned v : {cap_width, card_width, config_lanes, code_lanes}) {
    if (v != 0 && (bound == 0 || v < bound)) bound = v;
  }
  if (reached < bound) {
    p.width_limit = WidthLimit::kTraining;
    p.width_limit_text = "Link Status shows x" + std::to_string(reached) + ", narrower than both ends offer (x" +
                         std::to_string(bound) + ")";
    return;
  }
  // Tested before the card, so a x4 card on a port whose code also allows just 4 of 16 lanes is
  // put down to the lanes.
  if (code_lanes != 0 && code_lanes == reached && code_lanes < config_lanes) {
    RegisterFile* f0 = boot.machine().Function(0, p.device, 0);
    bool reversed = f0 != nullptr && kPegLaneReversal.Of(f0->Peek(kPegLaneControl)) != 0;
    // The earlier walk served only to count lanes. This one follows the reversal bit, read from
    // the device's function 0, because the order decides which lane is met first and which lanes
    // are lost.
    std::vector<unsigned> walk = WalkOf(p, lane_config, reversed);
    std::optional<uint16_t> status = LaneStatus(boot, p.device);
    std::string faulty;
    if (status) {
      // Stops at the first lane in walking order whose status bit is set. If no bit is set, or no
      // status was read, the text starts at the width code and names no lane.
      for (unsigned lane : walk) {
        if (*status & (1u << lane)) {
          faulty = "lane " + std::to_string(lane) + " reports a fault (lane status " + Hex(*status, 4) + "), so ";
          break;
        }
      }
    }
    // Lanes past the reached width in walking order are the lost ones. A sixteen-lane walk at x8
    // loses lanes 8-15, or 0-7 when reversed. The size test keeps the start iterator inside the
    // walk.
    if (reached < walk.size()) p.lanes_lost.assign(walk.begin() + reached, walk.end());
    p.width_limit = WidthLimit::kLaneFault;
    p.width_limit_text = faulty + "width code " + Hex(p.width_code, 2) + " enables " + std::to_string(code_lanes) +
                         " lanes: " + LaneList(p.lanes_lost) + " lost";
    return;
  }
  if (card_width == reached && card_width < config_lanes) {
    p.width_limit = WidthLimit::kCard;
    p.width_limit_text = "the card is x" + std::to_string(card_width) + " (its Link Capabilities)";
    return;
  }
  // What is left once training, the width code and the card are ruled out.
  p.width_limit = WidthLimit::kLaneConfig;
  p.width_limit_text = "PegLaneConfig " + std::to_string(lane_config) + " gives the port " +
                       std::to_string(reached) + " lanes";
}

void PegCauses(Boot& boot, const Part& part, PegOutcome& peg) {
  Machine& m = boot.machine();
  for (size_t k = 0; k < peg.ports.size(); ++k) {
    PegPortOutcome& p = peg.ports[k];
    // Only ports with a link that are active or classed as stuck get causes; on the others the
    // speed and width limits stay as they were.
    if (!p.link_up || !(p.active || p.cls == PortClass::kStuck)) continue;
    RegisterFile* f = m.Function(0, p.device, p.function);
    const PegPort* model = ModelOf(boot, p);
    if (f == nullptr || model == nullptr) continue;
    uint32_t cap = f->Peek(kLinkCapabilities);
    unsigned target = kLinkControl2TargetSpeed.Of(f->Peek(kLinkControl2));
    // The index k also selects the port's entry in PegMaxLinkSpeed, so the order of peg.ports has
    // to follow that policy list.
    SpeedLimit(part, boot.policy_before, k, kLinkCapabilitiesSpeed.Of(cap), target, model->setup().endpoint_speed, p);
    WidthLimit(boot, peg.lane_config, kLinkCapabilitiesWidth.Of(cap), model->setup().endpoint_width, p);
  }
}

// ---- Gen3 ----

void Gen3Causes(Boot& boot, const BootOutcome& o, const Part& part, Gen3Outcome& g) {
  // Explains a search that ended before all three presets were tried. Other modes and complete
  // searches are skipped.
  for (auto& b : g.bundles) {
    if (b.mode != Gen3Mode::kSearched || b.candidates.size() >= 3) continue;
    for (unsigned preset : kPresetSearchOrder) {
      bool tried = std::any_of(b.candidates.begin(), b.candidates.end(),
                               [&](const Gen3Candidate& c) { return c.preset == preset; });
      if (!tried) b.untried.push_back(preset);
    }
    // A poll stuck on this port's Link Status is preferred over the general "boot stopped" below,
    // as it says where the boot stood. If several match, the last one is used.
    const StuckPoll* stuck = nullptr;
    for (const auto& h : o.hangs) {
      if (h.address == ConfigAddress(0, 1, (uint8_t)b.function, kLinkStatus.offset)) stuck = &h;
    }
    if (stuck != nullptr) {
      b.untried_why = UntriedWhy::kTraining;
      b.untried_text = "the link never finished training (stuck poll at " + stuck->where + " after " +
                       std::to_string(stuck->reads) + " reads): no margin test ran with them";
    } else if (o.stopped()) {
      b.untried_why = UntriedWhy::kStopped;
      b.untried_text = "the boot stopped before they were tried";
    } else {
      b.untried_why = UntriedWhy::kNo8gt;
      b.untried_text = "the link did not reach 8 GT/s with them: they score 0 without a test";
    }
  }
  // One touched bundle is enough to leave the search limit unset. With no bundles at all any_of is
  // false, so the reasons below are still worked out.
  if (std::any_of(g.bundles.begin(), g.bundles.end(),
                  [](const Gen3BundleOutcome& b) { return b.mode != Gen3Mode::kUntouched; })) {
    return;
  }
  auto say = [&](SearchLimit word, const std::string& text) {
    g.search_limit = word;
    g.search_limit_text = text;
  };
  bool searched = false;
  for (const auto& step : boot.steps) searched |= step.name == "SearchGen3Presets";
  auto search = PolicyValueOf(boot.policy_before, "PegPresetSearch");
  // Must come before the port loop below, which dereferences o.peg without testing it again.
  if (!o.peg) return say(SearchLimit::kNoPeg, "PEG bring-up did not run");
  if (!part.newer()) {
    return say(SearchLimit::kPart, "an older-generation part (" + PartText(part) + "): no Gen3 equalization");
  }
  if (part.fused_off) return say(SearchLimit::kFuse, "8 GT/s is fused off (host bridge 0xe8 bit 20 set)");
  // The tests guarded by !searched explain why the step is absent from the boot's steps. Once it
  // is there, only the policy and the state of the links remain as reasons.
  if (!searched && part.stepping < kPresetSearchMinStepping) {
    return say(SearchLimit::kPart, "stepping " + std::to_string(part.stepping) + ": the preset search needs stepping " +
                                      std::to_string(kPresetSearchMinStepping) + " or later");
  }
  if (!searched && Missing(o, "Stall")) {
    return say(SearchLimit::kNoStall, "the Stall PPI is missing: InitPegPorts returned before the search");
  }
  if (!searched && o.stopped()) return say(SearchLimit::kStopped, "the boot stopped before the preset search");
  if (!searched) return say(SearchLimit::kNotRun, "InitPegPorts never reached the preset search");
  // An absent policy field gives no reason here and falls through to the ports.
  if (search && *search != 1) {
    return say(SearchLimit::kPolicy, "policy PegPresetSearch = " + std::to_string(*search) + ": the search is off");
  }
  // Which D1 ports could have run at 8 GT/s, and what kept each below.
  std::string ports;
  // Both flags start true and are cleared by the first linked port that does not fit, so they mean
  // nothing until `any` shows that at least one port was linked.
  bool policy_only = true, training_only = true, any = false;
  for (size_t k = 0; k < o.peg->ports.size(); ++k) {
    const PegPortOutcome& p = o.peg->ports[k];
    if (p.device != 1 || !p.exists) continue;
    std::string why;
    if (!p.link_up) {
      why = "no link";
    } else {
      // A link still training is not up for the search, whatever speed its status shows.
      why = p.training      ? "still training at " + Speed(p.speed)
            : p.speed_limit ? std::string(Name(*p.speed_limit))
                            : "at " + Speed(p.speed);
      // An unset speed limit compares unequal to kPolicy, so a port without a worked-out cause
      // also rules out the policy explanation.
      policy_only = policy_only && !p.training && p.speed_limit == SpeedLimit::kPolicy;
      training_only = training_only && p.training;
      any = true;
    }
    ports += (ports.empty() ? "" : ", ") + p.name + " " + why;
  }
  if (any && training_only) {
    return say(SearchLimit::kTraining, "no D1 link finished training, so none was up for the search (" + ports + ")");
  }
  if (any && policy_only) {
    return say(SearchLimit::kPolicy, "policy PegMaxLinkSpeed keeps every D1 link below 8 GT/s (" + ports + ")");
  }
  say(SearchLimit::kNo8gtPort,
      "no D1 port has an 8 GT/s link (" + (ports.empty() ? std::string("none exists") : ports) + ")");
}

// ---- DMI ----

void DmiCauses(const BootOutcome& o, const std::vector<PolicyValue>& policy, DmiOutcome& d) {
  if (!d.placed) return;
  const unsigned speed = kLinkStatusSpeed.Of(d.link_status);
  const std::string gen2 = d.gen2_after ? std::to_string(*d.gen2_after) : std::string("(no policy)");
  // Code 2 is 5 GT/s. Below it, the missing HubWindowPpi is tested before the policy value,
  // because without that PPI a value of 0 is not the whole reason.
  if (speed >= 2) {
    d.why.push_back("speed: " + Speed(speed) + ": DmiGen2Enable " + gen2 + " raised the link");
  } else if (Missing(o, "HubWindowPpi")) {
    d.why.push_back("speed: " + Speed(speed) + ": HubWindowPpi is missing, so DmiGen2Enable stayed " + gen2 +
                    " and the link was not raised");
  } else if (d.gen2_after && *d.gen2_after == 0) {
    d.why.push_back("speed: " + Speed(speed) + ": DmiGen2Enable 0 keeps the link at 2.5 GT/s");
  } else if (Missing(o, "HubDmiPpi")) {
    d.why.push_back("speed: " + Speed(speed) + " although DmiGen2Enable is " + gen2 +
                    ": HubDmiPpi is missing, so the hub's side was not set up for 5 GT/s");
  } else {
    d.why.push_back("speed: " + Speed(speed) + " although DmiGen2Enable is " + gen2 +
                    ": the link trains at the lower of its Link Capabilities (max " +
                    Speed(kLinkCapabilitiesSpeed.Of(d.link_capabilities)) + ") and the hub's speed");
  }
  // Also true for an empty list. A missing PPI explains all entries at once, so the per-entry
  // policy reasons are given only when neither PPI accounts for it.
  bool all_off = std::none_of(d.vc.begin(), d.vc.end(), [](const DmiOutcome::Vc& v) { return v.enabled; });
  if (all_off && Missing(o, "HubDmiPpi")) {
    d.why.push_back("virtual channels: every entry off: HubDmiPpi is missing, so none was set up");
  } else if (all_off && Missing(o, "DmiTcVcPpi")) {
    d.why.push_back("virtual channels: every entry off: DmiTcVcPpi is missing, so none was set up");
  } else {
    // Starts at 1, so entry 0 gets no policy reason. An entry that is off without a policy of 0
    // gets no line.
    for (unsigned n = 1; n < d.vc.size(); ++n) {
      const std::string field = "DmiVc" + std::to_string(n) + "Enable";
      auto enable = PolicyValueOf(policy, field);
      if (!d.vc[n].enabled && enable && *enable == 0) {
        d.why.push_back("virtual channels: entry " + std::to_string(n) + " off: policy " + field + " = 0");
      }
    }
  }
}

// ---- Saved data ----

void SavedDataCauses(Boot& boot, const BootOutcome& o, SavedDataOutcome& s) {
  const bool peg_ran = o.peg.has_value();
  // A missing HOB needs a reason only if PEG bring-up ran. A failed CreateHob is named before the
  // revision; if neither applies, hob_missing stays unset.
  if (peg_ran && !boot.peg_data_hob) {
    auto revision = PolicyValueOf(boot.policy_before, "Revision");
    if (const PeiCore::Call* call = Failed(boot, "CreateHob")) {
      s.hob_missing = HobMissing::kCreateHobFailed;
      s.hob_missing_text = "CreateHob returned " + StatusName(call->status);
    } else if (revision && *revision < kPegDataHobMinRevision) {
      s.hob_missing = HobMissing::kRevision;
      s.hob_missing_text = "policy Revision " + std::to_string(*revision) + " is below " +
                           std::to_string(kPegDataHobMinRevision) + ": the module keeps no record";
    }
  }
  const size_t stored = boot.sa_peg_data_before ? boot.sa_peg_data_before->size() : 0;
  if (boot.peg_data_hob) {
    std::optional<SavedWhy> why;
    if (Missing(o, "ReadOnlyVariable")) {
      why = SavedWhy::kVariablePpiMissing;
    } else if (Failed(boot, "AllocatePool")) {
      why = SavedWhy::kPoolFailed;
    }
    // With either failure the saved data was never read, so the state set earlier is overridden
    // and the lists of its effects are cleared, lest the outcome credit data the boot did not see.
    if (why) {
      s.state = SavedState::kNotRead;
      s.why = why;
      s.link_wait_skipped.clear();
      s.presets_reapplied.clear();
      s.detail.push_back(boot.sa_peg_data_before ? "the store held a SaPegData of " + std::to_string(stored) +
                                                       " bytes; the boot never read it"
                                                 : "the store held no SaPegData");
      return;
    }
  }
  if (!boot.sa_peg_data_before) return;
  if (stored > kSaPegDataBytes) {
    s.detail.push_back("SaPegData is " + std::to_string(stored) + " bytes, more than " +
                       std::to_string(kSaPegDataBytes) + ": GetVariable refuses it");
  }
  // The parts list makes sense only if the record was used, or was read and then partly dropped
  // because PegPresetSearch changed.
  if (s.state != SavedState::kUsed && !(s.state == SavedState::kIgnored && s.why == SavedWhy::kPresetSearchChanged)) return;
  if (stored < kSaPegDataBytes) {
    s.short_by = (unsigned)(kSaPegDataBytes - stored);
    s.detail.push_back("SaPegData is " + std::to_string(stored) + " bytes, " + std::to_string(*s.short_by) +
                       " short of " + std::to_string(kSaPegDataBytes) + ": bytes " + std::to_string(stored) + ".." +
                       std::to_string(kSaPegDataBytes - 1) + " read as 0");
  }
  if (s.state == SavedState::kUsed) {
    s.used_parts = {"EndpointId", "BundlePreset"};
  } else {
    s.dropped_parts = {"EndpointId", "BundlePreset"};
  }
  // LinkDownMask is judged apart from the identities and presets: it can be in use even when those
  // were dropped, and the skipped link waits are the evidence.
  if (!s.link_wait_skipped.empty()) s.used_parts.push_back("LinkDownMask");
  if (s.state == SavedState::kIgnored) {
    auto search = PolicyValueOf(boot.policy_before, "PegPresetSearch");
    // A record too short to hold this byte counts as 0, the same reading ReadSavedDataRule gives
    // it.
    unsigned saved = stored > kSaPegDataPresetSearchByte ? (*boot.sa_peg_data_before)[kSaPegDataPresetSearchByte] : 0;
    std::string line = "PegPresetSearch changed from " + std::to_string(saved) + " to " +
                       (search ? std::to_string(*search) : std::string("?")) +
                       ": the saved identities and presets were dropped";
    if (!s.link_wait_skipped.empty()) {
      line += ", yet the saved LinkDownMask still skipped the link wait for";
      for (const auto& port : s.link_wait_skipped) line += " " + port;
    }
    s.detail.push_back(line);
  }
}

// ---- Sizing ----

void SizingCauses(SizingOutcome& z) {
  if (!z.mmio_size) return;
  if (z.keep_mmio_size && *z.keep_mmio_size != 0) {
    z.mmio_row = "KeepMmioSize: the platform's value, no row";
    return;
  }
  // Looks the row up from the size the module wrote, not from the BAR total: 1536 finds the
  // 0x20000000 row whatever the total is. CheckSizing is what compares the two.
  if (const MmioRow* row = MmioRowOf(*z.mmio_size)) {
    z.mmio_row = std::string("row ") + row->text + ", the BARs sized total " + Hex(z.total, 8);
  }
  if (z.mmio_row.empty()) z.mmio_row = "no threshold row gives " + std::to_string(*z.mmio_size) + " MB";
}

}  // namespace

// PegCauses has to run before Gen3Causes, which reads each port's speed_limit through the same
// outcome object. SavedDataCauses refines the state and why already stored there, so the outcome
// must be filled in beforehand.
void AddCauses(Boot& boot, BootOutcome& o) {
  const Part part = PartOf(boot);
  if (o.peg) PegCauses(boot, part, *o.peg);
  Gen3Causes(boot, o, part, o.gen3);
  DmiCauses(o, boot.policy_before, o.dmi);
  SavedDataCauses(boot, o, o.saved_data);
  if (o.sizing) SizingCauses(*o.sizing);
}

}  // namespace sim
