// Fixtures of the PEG tests: a platform from a shipped board (the board
// without cards by default) with overrides, the machine current, and small
// readers of the trace and the ports' state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "linkforge/core/phases.h"
#include "linkforge/peg/peg.h"
#include "sim/board/boot.h"
#include "sim/board/testing.h"

namespace linkforge::testing {

// Overrides are key=value strings, applied in list order on top of the loaded board file.
inline sim::Board PegBoard(const std::vector<std::string>& sets, const std::string& base = "no-card.toml") {
  sim::Board b = sim::Board::Load(std::string(LF_SOURCE_DIR) + "/boards/" + base);
  for (const auto& s : sets) b.Set(s);
  return b;
}

// A working card behind a port: "00:01.0", "00:01.1", "00:01.2", "00:06.0".
inline std::vector<std::string> Card(const std::string& port, unsigned width = 16, unsigned speed = 3) {
  // The port name is quoted inside the key because it contains a dot: Card("00:06.0", 4) yields
  // peg."00:06.0".endpoint_width=4 among its three settings.
  std::string p = "peg.\"" + port + "\".";
  return {p + "endpoint_id=0x7D807E57", p + "endpoint_width=" + std::to_string(width),
          p + "endpoint_speed=" + std::to_string(speed)};
}

// Concatenates in argument order, so a test can mix Card results with its own overrides in one
// list.
inline std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PegFixture {
 public:
  explicit PegFixture(const std::vector<std::string>& sets, const std::string& base = "no-card.toml",
                      sim::VariableStore* variables = nullptr)
      : board_(PegBoard(sets, base)),
        platform_(sim::BuildPlatform(board_, variables)),
        scope_(std::make_unique<sim::Machine::Scope>(platform_->machine)) {
    // Runs with the scope already in place, as it needs the current machine. Its register accesses
    // land in the trace too, so tests that count events take Mark() afterwards.
    EarlyHostBridgeSetup(policy());
  }

  sim::Machine& machine() { return platform_->machine; }
  sim::PeiCore& pei() { return *platform_->pei; }
  const EFI_PEI_SERVICES** services() { return platform_->pei->services(); }
  AgentPolicy* policy() { return platform_->policy; }
  // The pointer is dereferenced unchecked, so the board must contain the function.
  sim::RegisterFile& port(uint8_t dev, uint8_t fn) { return *machine().Function(0, dev, fn); }
  const EFI_PEI_STALL_PPI* stall() {
    EFI_PEI_STALL_PPI* ppi = nullptr;
    (*services())->LocatePpi(services(), &kEfiPeiStallPpiGuid, 0, nullptr, (VOID**)&ppi);
    return ppi;
  }
  // Gives the index of the next event. Passed as from, it limits a count to what happened after
  // this call; the default of 0 takes in the setup as well.
  size_t Mark() const { return platform_->machine.trace.size(); }

  // Trace events from `from` matching kind, address and (0 = any) width.
  size_t Count(sim::TraceEvent::Kind kind, uint32_t address, unsigned width = 0, size_t from = 0) {
    size_t n = 0;
    const auto& ev = machine().trace.events();
    for (size_t i = from; i < ev.size(); ++i) {
      n += ev[i].kind == kind && ev[i].address == address && (width == 0 || ev[i].width == width);
    }
    return n;
  }
  // Matches accesses of any width, but only those at exactly this address: a byte access at the
  // next address is not counted.
  size_t Writes(uint32_t address, size_t from = 0) { return Count(sim::TraceEvent::Kind::Write, address, 0, from); }
  size_t Reads(uint32_t address, size_t from = 0) { return Count(sim::TraceEvent::Kind::Read, address, 0, from); }
  std::vector<uint64_t> Stalls(size_t from = 0) {
    std::vector<uint64_t> out;
    const auto& ev = machine().trace.events();
    for (size_t i = from; i < ev.size(); ++i) {
      if (ev[i].kind == sim::TraceEvent::Kind::Stall) out.push_back(ev[i].value);
    }
    return out;
  }
  size_t StallsOf(uint64_t us, size_t from = 0) {
    size_t n = 0;
    for (auto s : Stalls(from)) n += s == us;
    return n;
  }

 private:
  // Declaration order matters: the platform is built from the board and the scope refers to the
  // platform's machine. Destruction runs in reverse, so the scope ends before its machine goes
  // away.
  sim::Board board_;
  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::Machine::Scope> scope_;
};

inline constexpr UINT32 kMch = 0xFED10000;  // the shipped boards' MCH window
inline constexpr UINT32 kDmi = 0xFED18000;

}  // namespace linkforge::testing
