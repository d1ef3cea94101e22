// fvpack: list and inspect.
#include "tools/fvpack/listing.h"

#include <cstdio>
#include <cstring>

#include "sim/files/hex.h"

namespace fvpack {
namespace {

// Offsets and attributes use the default eight digits; Inspect passes 0 for lengths and block
// sizes.
std::string Hex(uint64_t value, int digits = 8) { return sim::HexDigitsUpper(value, digits); }
std::string Hex8(uint8_t value) { return sim::HexUpper(value, 2); }

// A dependency expression as the dispatcher reads it: PUSH GUID, AND, END, ...
std::string DepexText(const std::vector<uint8_t>& d) {
  // The index is the opcode, from 0 for BEFORE to 9 for SOR, so the order must stay. The tests for
  // op <= 2 and op == 8 below rely on it too.
  static constexpr const char* kOps[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  std::string text;
  for (size_t at = 0; at < d.size();) {
    const uint8_t op = d[at++];
    if (!text.empty()) text += ' ';
    // How many operand bytes follow an unknown opcode cannot be told, so the next opcode cannot be
    // found and decoding ends here.
    if (op >= std::size(kOps)) {
      text += "(opcode " + Hex8(op) + ")";
      break;
    }
    text += kOps[op];
    if (op <= 2) {  // BEFORE, AFTER and PUSH carry a GUID
      // The index is already past the opcode and never beyond the end, so the subtraction cannot
      // wrap. PUSH, its GUID and END take 1 + 16 + 1 = 18 bytes; with 17 or more the GUID is
      // whole.
      if (d.size() - at < sizeof(EFI_GUID)) {
        text += " (GUID cut short)";
        break;
      }
      EFI_GUID g;
      // The GUID starts at whatever byte follows the opcode, often unaligned, so it is copied out
      // rather than read through a cast pointer.
      std::memcpy(&g, &d[at], sizeof g);
      text += ' ' + sim::GuidText(g);
      at += sizeof g;
    }
    // END has already been added to the text; bytes after it are not decoded.
    if (op == 8) break;  // END
  }
  return text;
}

// UCS-2 up to the terminator; characters outside ASCII as \uXXXX.
std::string Ucs2Text(const std::vector<uint8_t>& d) {
  std::string text;
  // Text without a terminator ends with the data, and an odd last byte is left out.
  for (size_t at = 0; at + 1 < d.size(); at += 2) {
    const unsigned c = d[at] | d[at + 1] << 8;
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      // Two bytes give at most FFFF, so the escape is six characters and a terminator, seven of
      // the eight bytes.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", c);
      text += esc;
    }
  }
  return text;
}

// The first section of the type wins; null when there is none. The pointer leads into the file's
// own section list and lasts only as long as that does.
const fv::Section* FindSection(const fv::FoundFile& f, uint8_t type) {
  for (const fv::Section& s : f.sections) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

std::string SectionDetail(const fv::Section& s) {
  switch (s.type) {
    case fv::kSectionPeiDepex:
    case fv::kSectionDxeDepex:
      return DepexText(s.data);
    case fv::kSectionUserInterface:
      return "\"" + Ucs2Text(s.data) + "\"";
    // An empty text means there is nothing to add; both Inspect and InspectJson then leave the
    // detail out.
    default:
      return "";
  }
}

}  // namespace

std::string FileTypeName(uint8_t type) {
  static constexpr const char* kNames[] = {nullptr,        "Raw",          "Freeform",          "SEC core",
                                           "PEI core",     "DXE core",     "PEI module",        "DXE driver",
                                           "Combined PEI/DXE", "Application", "SMM module",     "Volume image",
                                           "Combined SMM/DXE", "SMM core"};
  // The index is the type, so the order must stay. Type 0 has a null entry and falls through to
  // the number, as does 0x0E, the first value past the table.
  if (type < std::size(kNames) && kNames[type] != nullptr) return kNames[type];
  // Pad lies far outside the table, so it has its own test.
  if (type == 0xF0) return "Pad";
  return "type " + Hex8(type);
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case 0x01: return "Compressed";
    case 0x02: return "GUID defined";
    case 0x10: return "PE32 image";
    case 0x11: return "PIC image";
    case 0x12: return "TE image";
    case 0x13: return "DXE dependency";
    case 0x14: return "Version";
    case 0x15: return "UI";
    case 0x16: return "16-bit image";
    case 0x17: return "Volume image";
    case 0x18: return "Freeform subtype GUID";
    case 0x19: return "Raw";
    case 0x1B: return "PEI dependency";
    case 0x1C: return "MM dependency";
    default: return "type " + Hex8(type);
  }
}

// A file without a UI section and one whose UI text is empty both give "", which the text listings
// treat as no name.
std::string UserInterfaceName(const fv::FoundFile& file) {
  const fv::Section* ui = FindSection(file, fv::kSectionUserInterface);
  return ui ? Ucs2Text(ui->data) : "";
}

void List(const fv::Volume& v, std::ostream& out) {
  out << Hex(0) << ' ' << Hex(v.length) << " Volume FFSv2, " << v.files.size() << " files\n";
  for (const fv::FoundFile& f : v.files) {
    const std::string name = UserInterfaceName(f);
    out << Hex(f.offset) << ' ' << Hex(f.size) << ' ' << FileTypeName(f.type) << ' ' << sim::GuidText(f.name)
        << (name.empty() ? "" : " " + name) << "\n";
  }
  // A full volume gets no free space row. With length 0x10000 and free_at 0xC000 the row shows
  // 0x4000 bytes.
  if (v.free_at < v.length) out << Hex(v.free_at) << ' ' << Hex(v.length - v.free_at) << " Free space\n";
}

void Inspect(const fv::Volume& v, std::ostream& out) {
  // The conversion to unsigned makes the revision print as a number; a byte-sized value would be
  // streamed as a character.
  out << "volume: FFSv2, " << v.length << " bytes (0x" << Hex(v.length, 0) << "), header " << v.header_length
      << " bytes, revision " << unsigned(v.revision) << ", attributes 0x" << Hex(v.attributes) << "\n";
  for (auto [count, block] : v.blocks) out << "  blocks: " << count << " x 0x" << Hex(block, 0) << "\n";
  for (const fv::FoundFile& f : v.files) {
    const std::string name = UserInterfaceName(f);
    out << "file " << sim::GuidText(f.name) << (name.empty() ? "" : " " + name) << "\n";
    out << "  type        " << FileTypeName(f.type) << " (" << Hex8(f.type) << ")\n";
    out << "  at          0x" << Hex(f.offset) << ", " << f.size << " bytes (0x" << Hex(f.size, 0)
        << "), header 24 bytes\n";
    out << "  attributes  " << Hex8(f.attributes) << ", state " << Hex8(f.state) << "\n";
    // A wrong checksum is only reported; the file's sections are still listed below.
    out << "  checksums   header " << Hex8(f.header_checksum) << (f.header_checksum_ok ? " ok" : " WRONG") << ", data "
        << Hex8(f.data_checksum) << (f.data_checksum_ok ? " ok" : " WRONG") << "\n";
    // Walked by index because section_offsets runs parallel to sections: entry i of one belongs to
    // entry i of the other.
    for (size_t i = 0; i < f.sections.size(); ++i) {
      const fv::Section& s = f.sections[i];
      const std::string detail = SectionDetail(s);
      // The stored offset is that of the data, so the four header bytes are taken off the offset
      // and added to the size. Data at 0x4C with 20 bytes is shown as a section at 0x48 of 24
      // bytes.
      out << "  section     " << SectionTypeName(s.type) << " at 0x" << Hex(f.section_offsets[i] - 4) << ", "
          << s.data.size() + 4 << " bytes" << (detail.empty() ? "" : ": " + detail) << "\n";
    }
  }
  if (v.free_at < v.length) {
    out << "free space at 0x" << Hex(v.free_at) << ", " << v.length - v.free_at << " bytes\n";
  }
}

nlohmann::json InspectJson(const fv::Volume& v) {
  // Unlike the text listings, free_space is present even for a full volume, with length 0.
  nlohmann::json j = {{"length", v.length},       {"header_length", v.header_length}, {"revision", v.revision},
                      {"attributes", v.attributes}, {"blocks", nlohmann::json::array()}, {"files", nlohmann::json::array()},
                      {"free_space", {{"at", v.free_at}, {"length", v.length - v.free_at}}}};
  for (auto [count, block] : v.blocks) j["blocks"].push_back({{"count", count}, {"length", block}});
  for (const fv::FoundFile& f : v.files) {
    nlohmann::json file = {{"guid", sim::GuidText(f.name)},
                           {"name", UserInterfaceName(f)},
                           {"type", f.type},
                           {"type_name", FileTypeName(f.type)},
                           {"at", f.offset},
                           {"length", f.size},
                           {"attributes", f.attributes},
                           {"state", f.state},
                           {"header_checksum", {{"value", f.header_checksum}, {"ok", f.header_checksum_ok}}},
                           {"data_checksum", {{"value", f.data_checksum}, {"ok", f.data_checksum_ok}}},
                           {"sections", nlohmann::json::array()}};
    for (size_t i = 0; i < f.sections.size(); ++i) {
      const fv::Section& s = f.sections[i];
      // "at" and "length" include the four-byte header while "data_at" does not, so "data_at" is
      // "at" + 4 and the data ends at "at" + "length".
      nlohmann::json section = {{"type", s.type},
                                {"type_name", SectionTypeName(s.type)},
                                {"at", f.section_offsets[i] - 4},
                                {"length", s.data.size() + 4},
                                {"data_at", f.section_offsets[i]}};
      // The key is absent when there is no detail, so a reader of the JSON must not count on it.
      if (const std::string detail = SectionDetail(s); !detail.empty()) section["detail"] = detail;
      file["sections"].push_back(section);
    }
    // push_back copies the object, so the file is added only once its sections are filled in.
    j["files"].push_back(file);
  }
  return j;
}

}  // namespace fvpack
