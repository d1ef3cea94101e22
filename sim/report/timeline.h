// Boot timing: the timestamp table and the Chrome/Perfetto trace-event
// timeline on the virtual clock, from the outcome.
#pragma once

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/outcome/outcome.h"

namespace sim {

// The boot's timestamps in the order they were taken: entry, each phase's
// start and end as the module marks them, the end of the entry (or where the
// boot stopped), the callbacks.
struct BootTimestamp {
  unsigned id;
  std::string description;  // "start of DmiLinkTuning"
  uint64_t time_ns;
};
std::vector<BootTimestamp> Timestamps(const BootOutcome& outcome);
inline std::vector<BootTimestamp> Timestamps(Boot& boot) { return Timestamps(OutcomeOf(boot)); }

// Chrome/Perfetto trace events of the boots, each boot a process on its own
// clock from 0 (named with the board when the boot has a source): complete events for phases (the preset search's bundles and
// candidates nested in it), polls and stalls; instants for each hang, halt
// and fault met, and one for the polls and stalls past the outcome's bounds;
// the hardware accesses as a rate per virtual millisecond.
nlohmann::json Timeline(const std::vector<BootOutcome>& boots);
nlohmann::json Timeline(std::vector<Boot>& boots);  // OutcomeOf each, then the same

// The same timeline written boot by boot, so that a long run keeps no boot
// after its report: Begin, then Add per boot, then End; the pieces joined
// are the text of Timeline(...).dump().
class TimelineWriter {
 public:
  // With the run's `metadata` (schema, source without the boot's place) when
  // the boots have a source.
  std::string Begin(const std::optional<BootSource>& source = std::nullopt) const;
  std::string Add(const BootOutcome& boot);
  // The same in pieces of about `chunk` bytes, each handed to `out` as it
  // is made: a boot's timeline is never held whole.
  void Add(const BootOutcome& boot, const std::function<void(const std::string&)>& out, size_t chunk = 1 << 20);
  std::string End() const { return "]}"; }

 private:
  size_t boots_ = 0;
  bool any_ = false;
};

}  // namespace sim
