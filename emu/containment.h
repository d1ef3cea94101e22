// The second wall around an emulated run: the run happens in a child process
// that a defect of the emulator library (an abort while it translates, a
// crash), exhausted memory or exhausted CPU time can end without ending the
// tool. The child has an address-space and a CPU-time limit and a system-call
// filter; its standard output and error are held by the parent and passed
// on only when it finished on its own.
//
// When the child dies inside the emulator, the parent runs the same work
// again in a new child told to stop cleanly just before the instruction the
// first one died at (every guest instruction of the process is counted in a
// page both share, emu::RunWatch; the emulation is deterministic, so the
// count reaches the same place again). The stop is a hang naming the cause
// (WatchStop::limit), so the replay writes every output as for an ordinary
// hang, once. A replay that dies too ends the tool with a message, exit 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace emu {

// What ends a contained run, as the hang names it.
inline constexpr const char* kLimitLibraryAborted = "emulator library aborted";
inline constexpr const char* kLimitLibraryCrashed = "emulator library crashed";
inline constexpr const char* kLimitMemory = "memory";
inline constexpr const char* kLimitHostTime = "host time";

// The address space every emulated run gets before what its inputs add (a
// record budget, a capsule): far above what a run within its bounds needs
// (the emulator library alone reserves 1 GiB for translated code).
inline constexpr uint64_t kContainedBaseAddressSpace = 4ull << 30;

struct ContainLimits {
  // Bytes of address space of the child (0: none). The emulator library
  // alone reserves 1 GiB for translated code. Never applied in sanitizer
  // builds, whose shadow memory needs terabytes of address space.
  uint64_t address_space = 0;
  // Seconds of CPU time of the child (0: none); a replay gets twice this and
  // ten seconds more, since it redoes the work up to the point of death.
  uint64_t cpu_seconds = 0;
  // The system calls an emulated run never needs (starting programs,
  // sockets, tracing other processes) fail with EPERM in the child.
  bool syscall_filter = true;
  // The filter lets the child accept connections on sockets it inherited
  // (the GDB stub's listening socket); it still cannot make or bind any.
  bool allow_accept = false;
};

// Whether this build can limit the address space (false under sanitizers).
bool AddressSpaceLimitApplies();

// Runs `body` contained and returns the exit status the tool should give:
// the body's own when its child finished on its own (its output passed on),
// else that of the replay (at least 1), else 1 with "TOOL: ..." on stderr.
// `body` runs in a child process: it must not rely on state it changes in
// the parent. Nothing may run between this call's forks that changes what
// the child would do.
int RunContained(const std::string& tool, const ContainLimits& limits, const std::function<int()>& body);

// In a replay child: whether the run reached the stop (the run then ends
// there: later boots are not run).
bool ContainedStopReached();

// Whether this process is a replay child (the first child died).
bool ContainedReplay();

}  // namespace emu
