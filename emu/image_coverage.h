// Coverage of a real image: the basic blocks the emulated processor ran in
// it, mapped through the line table of its debug file (DWARF, the PE beside
// the image) to source lines, as an lcov tracefile that genhtml renders and
// `lcov --add-tracefile` merges with the host build's (same source paths).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/linkforge_emulator.h"
#include "emu/pe_image.h"

namespace emu {

// Adds `from`'s counts to `into`.
void AddImageBlocks(ImageBlocks* into, const ImageBlocks& from);
// One "RVA SIZE COUNT" line a block (hexadecimal RVA), to pass counts
// between processes; and its reading, added to *into. Returns the problem,
// or nothing.
std::string ImageBlocksText(const ImageBlocks& blocks);
[[nodiscard]] std::optional<std::string> AddImageBlocksText(const std::string& text, ImageBlocks* into);


// Where the sources of a debug file may be: the current folder, then the
// debug file's folder and each above it (build/bin/ lies in the tree).
std::vector<std::string> SourceRoots(const std::string& debug_file);

// The line table of an image's module sources (linkforge/, imagewarden/).
class LineTable {
 public:
  // Reads `debug_file` (llvm-dwarfdump --debug-line) for `image`: its
  // executable sections must hold the image's bytes, wherever it placed
  // them. Source paths relative to the source tree (the build maps it to
  // ".") are made absolute against the first of `roots` that holds them.
  static std::optional<LineTable> Load(const std::string& debug_file, const PeImage& image,
                                       const std::vector<std::string>& roots, std::string* problem);

  // The lcov tracefile: every module line the table names, with the number
  // of times blocks that hold any of its addresses were entered. With the
  // host build's test name (empty), `lcov -a` makes one record of a file.
  std::string Tracefile(const ImageBlocks& blocks, const std::string& test_name) const;

  // Module source files, as absolute paths.
  const std::vector<std::string>& files() const { return files_; }
  // Whether a root held the sources (else they are named under the first).
  bool sources_found() const { return sources_found_; }

 private:
  // [begin, end) of image RVAs that is code of one line.
  struct Range {
    uint32_t begin, end;
    uint32_t file, line;
  };
  std::vector<std::string> files_;
  std::vector<Range> ranges_;  // by begin
  bool sources_found_ = false;
};

}  // namespace emu
