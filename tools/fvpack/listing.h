// Reading a firmware volume back for people: one line a file (list), each
// file with its sections and checksums (inspect, as text or JSON), and the
// names UEFI image tools give file and section types.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "emu/fv.h"

namespace fvpack {

// "PEI module", "DXE driver", ...; "type 0xNN" for a type without a name here.
std::string FileTypeName(uint8_t type);
// "PE32 image", "UI", "PEI dependency", ...
std::string SectionTypeName(uint8_t type);
// The UI section's name, or empty.
std::string UserInterfaceName(const fv::FoundFile& file);

// One line for the volume, one a file, one for the free space:
//   OFFSET SIZE TYPE GUID NAME   (offset and size in hex, as UEFIExtract's report)
void List(const fv::Volume& volume, std::ostream& out);
void Inspect(const fv::Volume& volume, std::ostream& out);
nlohmann::json InspectJson(const fv::Volume& volume);

}  // namespace fvpack
