// The boot's timestamp table as boot-time tools keep one: every kind of
// event has its own fixed ID, the same on every board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/outcome/outcome.h"

namespace sim {

struct StableTimestamp {
  unsigned id;
  std::string description;
  uint64_t time_ns;
};

// Entry, phases, steps and callbacks (start and end), each stuck poll
// (HANG), the halt and a bound that stopped the boot, in time order.
std::vector<StableTimestamp> StableTimestamps(const BootOutcome& outcome);

// The fixed ID of an event ("start of InitPegPorts", "HANG", ...); 999 for
// a name the table does not know.
unsigned TimestampId(const std::string& event);

}  // namespace sim
