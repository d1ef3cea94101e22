// The boards behind the GDB stub.
#include "emu/gdb_boards.h"

#include <cstdlib>
#include <cstdio>
#include <sstream>

#include "sim/files/hex.h"
#include "sim/files/words.h"

namespace emu {
namespace {

// "BB:DD.F+0xOFF": a register of a function on buses 0..126 (bus 127 lies
// under the flash), at its natural width (4, 2 or 1 bytes by alignment).
struct ConfigRegister {
  // All five fields are unsigned int because sscanf fills the first four through %x. The width is
  // derived from the offset, not read from the text.
  unsigned bus, device, function, offset, width;
  std::string Name() const { return sim::Trace::ConfigLocation((uint32_t)Address()); }
  uint64_t Address() const {
    return sim::ConfigAddress((uint8_t)bus, (uint8_t)device, (uint8_t)function, offset);
  }
};
std::optional<ConfigRegister> ParseRegister(const std::string& text, std::string* error) {
  ConfigRegister r{};
  int used = -1;
  // The %n is stored only once everything before it has matched, and it is not counted in the
  // result of 4. Comparing it with the length refuses trailing text: "00:01.0+0x11a" must consume
  // all 13 characters.
  if (std::sscanf(text.c_str(), "%2x:%2x.%1x+%x%n", &r.bus, &r.device, &r.function, &r.offset, &used) != 4 ||
      used != (int)text.size()) {
    *error = "expected a register as BB:DD.F+0xOFFSET (00:01.0+0x11a), not \"" + text + "\"";
    return std::nullopt;
  }
  // Two hex digits reach 0xff and the offset has no digit limit, so each field is checked before
  // the casts in Address() could cut it.
  if (r.bus > 126 || r.device > 31 || r.function > 7 || r.offset > 0xFFF) {
    *error = text + ": bus 0..7e, device 0..1f, function 0..7, offset 0..0xfff";
    return std::nullopt;
  }
  // Offset 0x110 gives 4 bytes, 0x11a gives 2 and 0x11b gives 1.
  r.width = r.offset % 4 == 0 ? 4 : r.offset % 2 == 0 ? 2 : 1;
  return r;
}

}  // namespace

GdbTarget LinkForgeDebugTarget(GdbStub& stub, const LinkForgeImage& image, sim::Machine& machine,
                               const std::string& debug_file) {
  GdbTarget t;
  t.images.push_back({"LinkForge (in flash)", debug_file, image.pe.image_base, image.image_address});
  // Stub and machine are captured by reference, so both must outlive the use of this target.
  // Returning nullopt means the command is not known here, and the stub then answers for it.
  t.monitor = [&stub, &machine](const std::string& command) -> std::optional<std::string> {
    std::string error;
    if (command.rfind("reg ", 0) == 0) {
      std::string args = command.substr(4);
      // Without '=' this is npos, and substr(0, npos) below takes the whole argument as the
      // register.
      size_t eq = args.find('=');
      auto r = ParseRegister(sim::Trim(args.substr(0, eq)), &error);
      if (!r) return "monitor reg: " + error + "\n";
      sim::RegisterFile* f = machine.Function((uint8_t)r->bus, (uint8_t)r->device, (uint8_t)r->function);
      if (f == nullptr) return r->Name() + ": no function there\n";
      if (eq != std::string::npos) {
        std::string value = sim::Trim(args.substr(eq + 1));
        char* end = nullptr;
        unsigned long long v = std::strtoull(value.c_str(), &end, 0);
        // Any bits left above the register's width refuse the value: 0x10000 for a 2-byte register
        // leaves 1 after the shift by 16. The shift is at most 32 on a 64-bit value.
        if (value.empty() || *end != 0 || v >> (8 * r->width)) {
          return "monitor reg: " + value + " is no " + std::to_string(8 * r->width) + "-bit value\n";
        }
        // As a configuration write reaches the device (its behaviours run),
        // but untraced: the debugger is not the module.
        f->Write(r->offset, r->width, (uint32_t)v);
      }
      // The value is read again after a write rather than echoed, so the reply shows what the
      // register holds now.
      return r->Name() + " = " + sim::Hex(f->Peek(r->offset, r->width)) + " (" + std::to_string(8 * r->width) +
             " bits)\n";
    }
    if (command.rfind("break-access", 0) == 0) {
      std::string arg = sim::Trim(command.substr(12));
      if (arg == "clear") {
        stub.ClearAccessBreaks();
        return "no register stops\n";
      }
      auto r = ParseRegister(arg, &error);
      if (!r) return "monitor break-access: " + error + "\n";
      // The stop covers the register's natural width. The stub tests for overlap, so a 4-byte
      // access at offset 0x118 also stops for a 2-byte register at 0x11a.
      stub.AddAccessBreak(r->Address(), r->width, r->Name());
      return "stopping when the module reads or writes " + r->Name() + " (" + sim::Hex(r->Address()) + ")\n";
    }
    if (command == "clock") {
      std::ostringstream s;
      s << "virtual clock: " << machine.now_ns() << " ns (" << machine.stalled_us() << " us stalled)\n";
      return s.str();
    }
    if (command == "trace") {
      const auto& events = machine.trace.events();
      std::string out = "trace: " + std::to_string(events.size()) + " events";
      if (!events.empty()) out += "; the last: " + sim::Trace::Format(events.back());
      return out + "\n";
    }
    return std::nullopt;
  };
  return t;
}

}  // namespace emu
