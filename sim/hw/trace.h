// The trace recorder: every hardware access and PEI-core call of a boot, in
// order, on the virtual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
  // Where an access landed, kept compact and turned into its annotation
  // ("00:01.0+0x0ac", "mch+0x7010") only when the trace is printed.
  enum class Where : uint8_t { None, Config, Mch, Dmi, Aux, Hub, Unclaimed, PostCode, Smi };
  Where where = Where::None;
  uint32_t where_offset = 0;  // offset inside a register window
  std::string note;        // annotation worked out when recorded (functions off bus 0), or empty
  uint32_t node = 0;       // configuration accesses: id of the PCI function reached, 0 for none

  bool IsHardware() const {
    return kind != Kind::Stall && kind != Kind::Pei && kind != Kind::Call && kind != Kind::Mark;
  }
};

class Trace {
 public:
  // A deque: it grows in small blocks, never by copying what it holds, so
  // the host memory it takes stays what the record budget charges.
  using Events = std::deque<TraceEvent>;
  void Add(TraceEvent&& event) { events_.push_back(std::move(event)); }
  const Events& events() const { return events_; }
  void Clear() { events_.clear(); }
  // The events, leaving the trace empty.
  Events Take() {
    Events out = std::move(events_);
    events_.clear();
    return out;
  }
  size_t size() const { return events_.size(); }

  // One line in the trace format: `w32 f80000e4 00000400  # 00:00.0+0x0e4`.
  // A function of the event's kind, width, address, value, registers, text,
  // note and where it landed: events equal in those print the same line.
  static std::string Format(const TraceEvent& event);
  // The annotation of an event: where its address landed, or "".
  static std::string Note(const TraceEvent& event);
  // "BB:DD.F+0xOFF" of a configuration-space address.
  static std::string ConfigLocation(uint32_t address);
  std::string Text() const;
  static std::string Text(const Events& events);
  // The text in pieces of about `chunk` bytes, each handed to `out` as it
  // is made: a long trace is never held whole.
  void Stream(const std::function<void(const std::string&)>& out, size_t chunk = 1 << 20) const;
  // Whether two events print the same line (equal in what Format reads).
  static bool SameLine(const TraceEvent& a, const TraceEvent& b);

 private:
  Events events_;
};

}  // namespace sim
