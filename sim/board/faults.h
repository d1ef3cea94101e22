// Fault injection: each fault a key of the board's [faults] section (or
// `--fault NAME[=ARG]`), standing for the hardware or platform behaviour it
// names. Most faults are other board keys set for the boot; the rest are
// model behaviours of their own. Each fault is one row of faults.cpp.
#pragma once

#include <string>
#include <vector>

#include "sim/board/platform.h"

namespace sim {

struct FaultInfo {
  const char* name;
  const char* arg;   // "" (none), "PORT", "ENTRY", "BDF", "NAME", "HEX"
  const char* what;  // what the hardware or platform does
};
// The faults, in the order the help lists and a boot applies them.
const std::vector<FaultInfo>& Faults();

// `linkforge-sim faults` (and `--fault help`): one line a fault, NAME or
// NAME=ARG with what its argument is, and what the hardware does.
std::string FaultList();

// `--fault NAME[=ARG]` as a board key: faults.NAME = true, the ARG, or a
// list when the same fault is given again.
void AddFault(Board& board, const std::string& spec);

// The board with its faults turned into the keys they stand for; the
// faults applied, with their arguments, in *applied.
Board ExpandFaults(const Board& board, std::vector<Platform::Fault>* applied);

// Whether the boot reached the fault's condition, from what the hardware
// and the PEI core saw: the stuck bit read while set, the card's link seen
// up, a cycling lane parameter read as more than one value, the failed
// function read, the missing PPI looked for, the failing service called,
// the variable read. A fault set up but never reached changed nothing.
bool FaultReached(const Platform& platform, const Platform::Fault& fault);

}  // namespace sim
