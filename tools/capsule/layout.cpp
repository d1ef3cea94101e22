// Capsule tool: parsing and checking layout files.
#include "tools/capsule/layout.h"

#include <toml++/toml.h>

#include <set>
#include <string_view>
#include <sstream>

#include "imagewarden/verify/capsule.h"
#include "tools/capsule/capsule_io.h"

namespace capsuletool {

using namespace imagewarden;

namespace {

// The TOML parser recurses once per part of a dotted key ([a.b.c...] or
// a.b.c = ...) and overflows the stack on tens of thousands of them. A layout
// needs two levels; anything past kMaxKeyParts is refused before parsing.
constexpr size_t kMaxKeyParts = 32;

// Counts dots outside strings and comments, per line: a line of a layout file
// holds one key, so that bounds the parts of every key.
bool KeysWithinDepth(std::string_view text, size_t* line_out) {
  // Lines count from 1, to match the parser's own messages.
  size_t line = 1, dots = 0;
  // Each branch leaves i on the last character it used, and the loop's own step moves past it. The
  // comment branch therefore stops just before the newline, so that the newline is still seen and
  // resets the dots.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      dots = 0;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      // Tells a multi-line string from a plain one by its first three characters. An empty "" is
      // not triple: it opens and closes with single quotes.
      const bool triple = text.compare(i, 3, std::string(3, c)) == 0;
      const std::string close = triple ? std::string(3, c) : std::string(1, c);
      for (i += close.size(); i < text.size() && text.compare(i, close.size(), close) != 0; ++i) {
        // Only double-quoted strings have escapes in TOML. Without this skip, \" would end the
        // string early. A skipped newline is still counted by the next line.
        if (c == '"' && text[i] == '\\' && i + 1 < text.size()) ++i;  // escaped character
        if (text[i] == '\n') ++line;
      }
      // Leaves i on the last closing quote. An unterminated string puts i past the end, which ends
      // the scan and leaves the error to the parser.
      i += close.size() - 1;
    } else if (c == '.' && ++dots >= kMaxKeyParts) {
      *line_out = line;
      // Reached at the 32nd dot on a line, which means 33 parts; 31 dots, or 32 parts, still pass.
      return false;
    }
  }
  return true;
}

}  // namespace

// Areas are appended as they pass, so the layout must come in empty, and after a failure it may
// hold the areas before the bad one. The image is not known here, so offsets and sizes are not
// held against its length.
[[nodiscard]] std::optional<std::string> ParseLayout(const std::string& path, Layout* layout) {
  std::vector<uint8_t> bytes;
  if (auto problem = ReadFile(path, kMaxTextFileBytes, &bytes)) return problem;
  const std::string text(bytes.begin(), bytes.end());
  if (size_t line = 0; !KeysWithinDepth(text, &line)) {
    return path + ":" + std::to_string(line) + ": key with more than " + std::to_string(kMaxKeyParts) +
           " dotted parts (a layout needs two)";
  }
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << path << ":" << e.source().begin.line << ": " << e.description();
    return s.str();
  }
  for (auto& [key, value] : doc) {
    if (key.str() != "area") {
      return path + ": unknown key '" + std::string(key.str()) + "' (expected [[area]] tables)";
    }
  }
  // Null when the key is absent or holds something else, such as a single [area] table.
  const toml::array* areas = doc["area"].as_array();
  if (areas == nullptr || areas->empty()) {
    return path + ": no [[area]] tables";
  }
  size_t index = 0;
  for (const toml::node& node : *areas) {
    const std::string where = path + ": area " + std::to_string(index);
    const toml::table* t = node.as_table();
    if (t == nullptr) {
      return where + ": not a table";
    }
    Area area;
    std::string problem;
    // Reads one key into *out. On failure it sets problem and returns false; an absent optional
    // key returns true and leaves *out empty.
    auto number = [&](const char* name, bool required, std::optional<uint32_t>* out) {
      const toml::node_view<const toml::node> v = (*t)[name];
      if (!v) {
        if (required) problem = where + ": missing '" + name + "'";
        return !required;
      }
      std::optional<int64_t> n = v.value<int64_t>();
      // The written type must be an integer, whatever value() would convert. The upper bound
      // protects the cast below, where 0x100000000 would become 0.
      if (!v.is_integer() || !n || *n < 0 || *n > 0xFFFFFFFFll) {
        problem = where + ": '" + name + "' must be an integer from 0 to 0xFFFFFFFF";
        return false;
      }
      *out = static_cast<uint32_t>(*n);
      return true;
    };
    // A misspelt "signed" would otherwise leave the area unsigned without a word.
    for (auto& [key, value] : *t) {
      static const std::set<std::string> known = {"offset", "size", "signed", "fid"};
      if (!known.count(std::string(key.str()))) {
        return where + ": unknown key '" + std::string(key.str()) + "'";
      }
    }
    std::optional<uint32_t> offset, size;
    // Stops at the first failure, so problem describes that one. Past this point offset and size
    // both hold values.
    if (!number("offset", true, &offset) || !number("size", true, &size) || !number("fid", false, &area.fid)) {
      return problem;
    }
    area.offset = *offset;
    area.size = *size;
    if (area.size == 0) {
      return where + ": 'size' must not be 0 (a zero size ends the table)";
    }
    if (auto s = (*t)["signed"]; s) {
      if (!s.is_boolean()) {
        return where + ": 'signed' must be true or false";
      }
      area.is_signed = *s.value<bool>();
    }
    if (area.fid) {
      if (!area.is_signed) {
        return where + ": a $FID record only counts in a signed area";
      }
      // Added in 64 bits, since 0xFFFFFFFC + 12 would wrap to 8 in 32. In an area of 256 bytes,
      // fid 244 just fits (244 + 12 = 256) and 248 is refused.
      if (*area.fid % 4 != 0 || static_cast<uint64_t>(*area.fid) + 12 > area.size) {
        return where + ": 'fid' must be a multiple of 4 with the 12-byte record inside the area";
      }
    }
    layout->areas.push_back(area);
    ++index;
  }
  // One of the entries is kept for the zero size that ends the table. The message spells out 19
  // and 20, so it has to follow the constant.
  if (layout->areas.size() > kMaxLayoutEntries - 1) {
    return path + ": at most 19 areas (the table ends within 20 entries)";
  }
  return std::nullopt;
}

}  // namespace capsuletool
