// The outcome's timing, worked out from the trace: polls, stalls, the
// access rate, each hang's times, the preset search's slices.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/outcome/outcome.h"

namespace sim {

// Polls (PollSpan, outcome.h) found in the trace.
std::vector<PollSpan> FindPolls(Boot& boot);
// The same, each handed over as it is found (nothing kept); `each`, when
// given, sees every event of the pass.
void ForEachPoll(Boot& boot, const std::function<void(const PollSpan&)>& found,
                 const std::function<void(const TraceEvent&)>& each = {});

// Each stuck poll of the boot with the time of its last read (the boot's
// end when the trace does not show it).
std::vector<std::pair<StuckPoll, uint64_t>> HangTimes(Boot& boot, const std::vector<PollSpan>& polls);

// The outcome's timing from one pass over the trace: polls, stalls, the
// access rate and each hang's times; the preset search's slices and the
// margin tests' error steps from the margin model's records.
void TimingOutcomeOf(Boot& boot, BootOutcome& outcome);

}  // namespace sim
