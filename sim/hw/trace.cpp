// Text form of trace events.
#include "sim/hw/trace.h"

#include <cstdio>

#include "sim/files/hex.h"
#include "sim/hw/pci_registers.h"

namespace sim {

// Turns trace events into lines of text. Text and Stream pass each event to Format, which chooses
// the layout by kind and appends what Note returns; Note in turn uses this function for
// configuration addresses, so that 0xF800A0AC prints as 00:01.2+0x0ac. Nothing here changes an
// event.
std::string Trace::ConfigLocation(uint32_t address) {
  ConfigAddressParts at = DecodeConfigAddress(address);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x+0x%03x", at.bus, at.device, at.function, at.reg);
  return buf;
}

// A note stored in the event wins over the one derived from where it landed.
std::string Trace::Note(const TraceEvent& e) {
  using W = TraceEvent::Where;
  if (!e.note.empty()) return e.note;
  switch (e.where) {
    case W::None: return "";
    case W::Config: return ConfigLocation(e.address);
    case W::Mch: return "mch+0x" + HexDigits(e.where_offset, 4);
    case W::Dmi: return "dmi+0x" + HexDigits(e.where_offset, 3);
    case W::Aux: return "aux+0x" + HexDigits(e.where_offset, 3);
    case W::Hub: return "hub+0x" + HexDigits(e.where_offset, 4);
    case W::Unclaimed: return "unclaimed";
    case W::PostCode: return "POST code";
    case W::Smi: return "software SMI";
  }
  return "";
}

// Widths are held in bytes: a 2-byte read prints as r16 with four value digits, two per byte,
// leading zeros kept.
std::string Trace::Format(const TraceEvent& e) {
  using K = TraceEvent::Kind;
  std::string w = std::to_string(e.width * 8);
  std::string line;
  switch (e.kind) {
    case K::Read: line = "r" + w + " " + HexDigits(e.address, 8) + " " + HexDigits(e.value, e.width * 2); break;
    case K::Write: line = "w" + w + " " + HexDigits(e.address, 8) + " " + HexDigits(e.value, e.width * 2); break;
    case K::In: line = "in" + w + " " + HexDigits(e.address, 4) + " " + HexDigits(e.value, e.width * 2); break;
    case K::Out: line = "out" + w + " " + HexDigits(e.address, 4) + " " + HexDigits(e.value, e.width * 2); break;
    case K::Cpuid:
      line = "cpuid " + HexDigits(e.address, 8) + " " + HexDigits(e.regs[0], 8) + " " + HexDigits(e.regs[1], 8) + " " +
             HexDigits(e.regs[2], 8) + " " + HexDigits(e.regs[3], 8);
      break;
    case K::Rdmsr: line = "rdmsr " + HexDigits(e.address, 8) + " " + HexDigits(e.value, 16); break;
    case K::Stall: line = "stall " + std::to_string(e.value); break;
    case K::Pei: line = "pei " + e.text; break;
    case K::Call: line = "call " + e.text; break;
    case K::Halt: line = "halt"; break;
    // Returns at once, so a mark never gets a note appended.
    case K::Mark: return "# " + e.text;
  }
  std::string note = Note(e);
  if (!note.empty()) line += "  # " + note;
  return line;
}

// Compares each field that Format and Note print from, so equal events give equal lines; a field
// newly printed there must be added here too.
bool Trace::SameLine(const TraceEvent& a, const TraceEvent& b) {
  return a.kind == b.kind && a.width == b.width && a.address == b.address && a.value == b.value &&
         a.regs[0] == b.regs[0] && a.regs[1] == b.regs[1] && a.regs[2] == b.regs[2] && a.regs[3] == b.regs[3] &&
         a.where == b.where && a.where_offset == b.where_offset && a.text == b.text && a.note == b.note;
}

std::string Trace::Text() const { return Text(events_); }

std::string Trace::Text(const Events& events) {
  std::string out;
  for (const auto& e : events) {
    out += Format(e);
    out += '\n';
  }
  return out;
}

// Pieces end at line ends, so one may exceed chunk by part of a line, and only the last may be
// shorter. Joined together they equal Text(); with no events, out is never called.
void Trace::Stream(const std::function<void(const std::string&)>& out, size_t chunk) const {
  std::string piece;
  for (const auto& e : events_) {
    piece += Format(e);
    piece += '\n';
    if (piece.size() >= chunk) {
      out(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) out(piece);
}

}  // namespace sim
