// Firmware volumes: our own definitions of the volume header, FFS files and
// their sections, enough to package the two images and to find them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/files/guid_text.h"
#include "uefi/base.h"

namespace fv {

// FFS file types and section types used here.
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;

// Dependency-expression opcodes.
inline constexpr uint8_t kDepexPush = 0x02;
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexEnd = 0x08;

struct Section {
  uint8_t type = 0;
  std::vector<uint8_t> data;  // without the 4-byte section header
};

struct File {
  EFI_GUID name{};
  uint8_t type = 0;
  std::vector<Section> sections;
};

// A file as read back: where it and each section's data lie in the volume.
struct FoundFile : File {
  size_t offset = 0;
  size_t size = 0;                      // the whole file, header included
  std::vector<size_t> section_offsets;  // where each section's data (after its header) lies
  uint8_t attributes = 0, state = 0;    // as stored
  uint8_t header_checksum = 0, data_checksum = 0;
  bool header_checksum_ok = false, data_checksum_ok = false;
};

// A volume as read back: its header fields, block map, files and where the
// free space after the last file begins (the 8-byte boundary a next file
// would take; the volume's end when it has none).
struct Volume {
  uint64_t length = 0;
  uint16_t header_length = 0;
  uint32_t attributes = 0;
  uint8_t revision = 0;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // {count, block length}
  std::vector<FoundFile> files;
  size_t free_at = 0;
};

// "PUSH g1, PUSH g2, AND, ..., END": every GUID required.
std::vector<uint8_t> DepexRequireAll(const std::vector<EFI_GUID>& guids);
// UCS-2, NUL-terminated.
std::vector<uint8_t> UserInterface(const std::string& name);

// FFS file and section sizes are 24-bit fields: the largest file, and the
// largest section, headers included.
inline constexpr size_t kMaxFfsSize = 0xFFFFFF;

// Lays the files out in one volume of `block_size` blocks, erase polarity 1
// (free space and unused state bits read 0xFF). Files are 8-byte aligned,
// sections 4-byte aligned; header and data checksums are filled in.
// Nullopt with *error when a file or a section does not fit its size field.
std::optional<std::vector<uint8_t>> BuildVolume(const std::vector<File>& files, std::string* error,
                                                uint32_t block_size = 0x1000);

// Reads a volume back; nullopt with *error when it is not a well-formed one
// (header, block map, file system, every file and section inside its bounds).
std::optional<Volume> ReadVolume(const std::vector<uint8_t>& volume, std::string* error);
// ReadVolume's files.
std::optional<std::vector<FoundFile>> ParseVolume(const std::vector<uint8_t>& volume, std::string* error);

using sim::ParseGuid;

}  // namespace fv
