// The trace recorder: every hardware access and PEI-core call of a boot, in
// order, on the virtual clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct TraceEvent {
  enum class Kind : uint8_t { Read, Write, In, Out, Cpuid, Rdmsr, Stall, Pei, Call, Halt, Mark };
  explicit TraceEvent(Kind k) : kind(k) {}
  Kind kind;
  uint8_t width = 0;       // bytes, for reads, writes and I/O
  uint32_t address = 0;    // physical address, port, CPUID leaf or MSR index
  uint64_t value = 0;      // value, MSR value or stall microseconds
  uint32_t regs[4] = {};   // CPUID EAX, EBX, ECX, EDX
  uint64_t time_ns = 0;    // virtual time when it happened
  std::string text;        // PEI service line, call name or mark
  std::string note;        // annotation: where an address lands
  uint32_t node = 0;       // configuration accesses: id of the PCI function reached, 0 for none

  bool IsHardware() const {
    return kind != Kind::Stall && kind != Kind::Pei && kind != Kind::Call && kind != Kind::Mark;
  }
};

class Trace {
 public:
  void Add(TraceEvent event) { events_.push_back(std::move(event)); }
  const std::vector<TraceEvent>& events() const { return events_; }
  void Clear() { events_.clear(); }
  size_t size() const { return events_.size(); }

  // One line in the trace format: `w32 f80000e4 00000400  # 00:00.0+0x0e4`.
  static std::string Format(const TraceEvent& event);
  std::string Text() const;

 private:
  std::vector<TraceEvent> events_;
};

}  // namespace sim
