// PE32 / PE32+ images: headers, sections, base relocations, and symbol
// addresses from the linker's map file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// Section characteristics: what the section's pages allow.
inline constexpr uint32_t kSectionExecute = 0x20000000u;
inline constexpr uint32_t kSectionRead = 0x40000000u;
inline constexpr uint32_t kSectionWrite = 0x80000000u;

struct PeSection {
  std::string name;
  uint32_t virtual_address = 0, virtual_size = 0;
  uint32_t raw_offset = 0, raw_size = 0;
  uint32_t characteristics = 0;
};

struct PeImage {
  std::vector<uint8_t> file;
  bool pe32_plus = false;
  uint16_t machine = 0, subsystem = 0;
  uint64_t image_base = 0;
  uint32_t size_of_image = 0, size_of_headers = 0, entry_rva = 0;
  uint32_t section_alignment = 0, file_alignment = 0;
  uint32_t reloc_rva = 0, reloc_size = 0;
  std::vector<PeSection> sections;

  // Nullopt with *error when the bytes are not a PE image this loader takes.
  static std::optional<PeImage> Parse(std::vector<uint8_t> bytes, std::string* error);
  // True when every section lies in the file where it runs (execute in place).
  bool ExecutesInPlace() const;
  // The image laid out for `base`: sections at their RVAs, the rest zero,
  // base relocations applied; else the problem, a malformed relocation.
  [[nodiscard]] std::optional<std::string> Load(uint64_t base, std::vector<uint8_t>* out) const;
};

// RVA of the first symbol in a linker map whose name starts with `prefix`.
std::optional<uint32_t> MapSymbolRva(const std::string& map_text, const std::string& prefix, uint64_t image_base);

}  // namespace emu
