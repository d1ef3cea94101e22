// The boot page (`linkforge-sim boot --html FILE`): one self-contained HTML
// file, inline SVG and CSS, nothing fetched, of the boots of a run side by
// side: phases on the virtual clock, the lane map, the preset search, the
// settling scan, the device walks, the DMI link and the PEG data record,
// each with the causes of its results as captions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/outcome/outcome.h"

namespace sim {

class BootPage {
 public:
  // `boots`: how many the run boots. A long run shows the first and the
  // last few in full, and a few more in the table of boots.
  BootPage(std::string board, size_t boots);

  // Takes what the page shows of the boot that just ended, so that the boot
  // can be freed. `sa_before`: SaPegData in the store when it started.
  void Add(const BootOutcome& outcome);
  // OutcomeOf the boot, with `sa_before` as the SaPegData it found (tests).
  void Add(Boot& boot, const std::optional<std::vector<uint8_t>>& sa_before);

  std::string Html() const;

  static constexpr size_t kShownAtEachEnd = 3;   // boots shown in full
  static constexpr size_t kTableAtEachEnd = 12;  // boots in the table of boots
  static constexpr size_t kMaxSpans = 500;       // phases and steps drawn per boot

  // One boot as the page draws it.
  struct Span {
    std::string name;
    uint64_t start_ns, end_ns;
    int depth;           // 0 entry and callbacks, 1 phase, 2 step
    std::string status;  // what the phase returned, when it tells
  };
  struct ErrorSteps {
    unsigned preset;
    std::vector<unsigned> steps;  // stress steps whose errors were read, or that lost 8 GT/s
  };
  struct View {
    size_t index = 0;  // 1-based
    bool full = false;
    BootOutcome outcome;  // what the page shows of it (without the trace's records)
    std::vector<Span> spans;
    size_t spans_left_out = 0;  // past kMaxSpans
    uint64_t end_ns = 0;
    std::vector<std::pair<std::string, uint64_t>> marks;  // HANG / HALT at a time
    std::vector<std::vector<ErrorSteps>> errors;         // per interface bundle
  };

 private:
  std::string board_;
  size_t total_;
  std::vector<View> views_;
};

}  // namespace sim
