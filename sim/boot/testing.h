// Test fixtures: a platform built from the default board plus overrides,
// with the machine made current so module code can be called directly.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/boot/boot.h"

namespace sim::testing {

// Built with AddressSanitizer: its allocator keeps its own counts (redzones,
// a quarantine) and every step is many times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The default board with `--set` style overrides applied in order, as
// `linkforge-sim boot --set` applies them.
inline Board DefaultBoard(const std::vector<std::string>& sets = {}) {
  Board b = Board::Load(DefaultBoardPath());
  std::vector<BoardChange> changes;
  for (const auto& s : sets) changes.push_back(BoardChange::Set(s));
  b.Apply(changes);
  return b;
}

// The message `action()` is refused with (a BoardError); "" when it is accepted.
template <std::invocable Action>
std::string BoardErrorOf(Action&& action) {
  try {
    action();
  } catch (const BoardError& e) {
    return e.what();
  }
  return "";
}

// The message the default board with these overrides is refused with, when
// loading or when building the platform; "" when it builds.
inline std::string BoardErrorOf(const std::vector<std::string>& sets) {
  return BoardErrorOf([&] {
    Board b = DefaultBoard(sets);
    BuildPlatform(b, nullptr);
  });
}

// A built platform, its machine current for the fixture's lifetime. Call
// module operations directly and inspect machine, PEI core and policy.
class PlatformFixture {
 public:
  explicit PlatformFixture(const std::vector<std::string>& sets = {}, VariableStore* variables = nullptr)
      : board_(DefaultBoard(sets)),
        platform_(BuildPlatform(board_, variables)),
        scope_(std::make_unique<Machine::Scope>(platform_->machine)) {}

  Machine& machine() { return platform_->machine; }
  PeiCore& pei() { return *platform_->pei; }
  const EFI_PEI_SERVICES** services() { return platform_->pei->services(); }
  linkforge::AgentPolicy* policy() { return platform_->policy; }
  Platform& platform() { return *platform_; }
  RegisterFile& function(uint8_t bus, uint8_t dev, uint8_t fn) { return *machine().Function(bus, dev, fn); }

  // Number of hardware events (accesses, CPUID, MSR reads) recorded so far.
  size_t HardwareEvents() const {
    size_t n = 0;
    for (const auto& e : platform_->machine.trace.events()) n += e.IsHardware();
    return n;
  }

 private:
  Board board_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Machine::Scope> scope_;
};

}  // namespace sim::testing
