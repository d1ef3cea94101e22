// The PEG root ports and link speeds by the names board files and reports
// give them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The four PEG root ports on bus 0, in the order the module walks them.
struct PegPortName {
  const char* name;  // "00:01.0"
  uint8_t device, function;
  bool lane_status;  // function 0 of its device holds that interface's lane status word
};
inline constexpr PegPortName kPegPorts[] = {
    {"00:01.0", 1, 0, true}, {"00:01.1", 1, 1, false}, {"00:01.2", 1, 2, false}, {"00:06.0", 6, 0, true}};

// The PEG port at `name`, or null.
inline const PegPortName* FindPegPort(const std::string& name) {
  for (const auto& p : kPegPorts) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Current Link Speed / Max Link Speed codes: "2.5 GT/s", "5.0 GT/s", "8.0 GT/s";
// null for a code that names no speed.
inline const char* LinkSpeedName(unsigned code) {
  switch (code) {
    case 1: return "2.5 GT/s";
    case 2: return "5.0 GT/s";
    case 3: return "8.0 GT/s";
  }
  return nullptr;
}

// The name above, or `unknown` and the code ("speed 7"; the DMI section
// writes "speed code 7").
inline std::string LinkSpeedText(unsigned code, const char* unknown = "speed ") {
  const char* name = LinkSpeedName(code);
  return name ? name : unknown + std::to_string(code);
}

}  // namespace sim
