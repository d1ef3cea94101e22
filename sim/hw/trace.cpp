// Text form of trace events.
#include "sim/hw/trace.h"

#include <cstdio>

namespace sim {

namespace {
std::string Hex(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, (unsigned long long)v);
  return buf;
}
}  // namespace

std::string Trace::Format(const TraceEvent& e) {
  using K = TraceEvent::Kind;
  std::string w = std::to_string(e.width * 8);
  std::string line;
  switch (e.kind) {
    case K::Read: line = "r" + w + " " + Hex(e.address, 8) + " " + Hex(e.value, e.width * 2); break;
    case K::Write: line = "w" + w + " " + Hex(e.address, 8) + " " + Hex(e.value, e.width * 2); break;
    case K::In: line = "in" + w + " " + Hex(e.address, 4) + " " + Hex(e.value, e.width * 2); break;
    case K::Out: line = "out" + w + " " + Hex(e.address, 4) + " " + Hex(e.value, e.width * 2); break;
    case K::Cpuid:
      line = "cpuid " + Hex(e.address, 8) + " " + Hex(e.regs[0], 8) + " " + Hex(e.regs[1], 8) + " " +
             Hex(e.regs[2], 8) + " " + Hex(e.regs[3], 8);
      break;
    case K::Rdmsr: line = "rdmsr " + Hex(e.address, 8) + " " + Hex(e.value, 16); break;
    case K::Stall: line = "stall " + std::to_string(e.value); break;
    case K::Pei: line = "pei " + e.text; break;
    case K::Call: line = "call " + e.text; break;
    case K::Halt: line = "halt"; break;
    case K::Mark: return "# " + e.text;
  }
  if (!e.note.empty()) line += "  # " + e.note;
  return line;
}

std::string Trace::Text() const {
  std::string out;
  for (const auto& e : events_) {
    out += Format(e);
    out += '\n';
  }
  return out;
}

}  // namespace sim
