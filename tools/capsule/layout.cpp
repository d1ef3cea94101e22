// Capsule tool: parsing and checking layout files.
#include "tools/capsule/layout.h"

#include <toml++/toml.h>

#include <set>
#include <sstream>

#include "imagewarden/verify/capsule.h"

namespace capsuletool {

using namespace imagewarden;

bool ParseLayout(const std::string& path, Layout* layout, std::string* error) {
  toml::table doc;
  try {
    doc = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << path << ":" << e.source().begin.line << ": " << e.description();
    *error = s.str();
    return false;
  }
  for (auto& [key, value] : doc) {
    if (key.str() != "area") {
      *error = path + ": unknown key '" + std::string(key.str()) + "' (expected [[area]] tables)";
      return false;
    }
  }
  const toml::array* areas = doc["area"].as_array();
  if (areas == nullptr || areas->empty()) {
    *error = path + ": no [[area]] tables";
    return false;
  }
  size_t index = 0;
  for (const toml::node& node : *areas) {
    const std::string where = path + ": area " + std::to_string(index);
    const toml::table* t = node.as_table();
    if (t == nullptr) {
      *error = where + ": not a table";
      return false;
    }
    Area area;
    auto number = [&](const char* name, bool required, std::optional<uint32_t>* out) {
      const toml::node_view<const toml::node> v = (*t)[name];
      if (!v) {
        if (required) *error = where + ": missing '" + name + "'";
        return !required;
      }
      std::optional<int64_t> n = v.value<int64_t>();
      if (!v.is_integer() || !n || *n < 0 || *n > 0xFFFFFFFFll) {
        *error = where + ": '" + name + "' must be an integer from 0 to 0xFFFFFFFF";
        return false;
      }
      *out = static_cast<uint32_t>(*n);
      return true;
    };
    for (auto& [key, value] : *t) {
      static const std::set<std::string> known = {"offset", "size", "signed", "fid"};
      if (!known.count(std::string(key.str()))) {
        *error = where + ": unknown key '" + std::string(key.str()) + "'";
        return false;
      }
    }
    std::optional<uint32_t> offset, size;
    if (!number("offset", true, &offset) || !number("size", true, &size) || !number("fid", false, &area.fid)) {
      return false;
    }
    area.offset = *offset;
    area.size = *size;
    if (area.size == 0) {
      *error = where + ": 'size' must not be 0 (a zero size ends the table)";
      return false;
    }
    if (auto s = (*t)["signed"]; s) {
      if (!s.is_boolean()) {
        *error = where + ": 'signed' must be true or false";
        return false;
      }
      area.is_signed = *s.value<bool>();
    }
    if (area.fid) {
      if (!area.is_signed) {
        *error = where + ": a $FID record only counts in a signed area";
        return false;
      }
      if (*area.fid % 4 != 0 || static_cast<uint64_t>(*area.fid) + 12 > area.size) {
        *error = where + ": 'fid' must be a multiple of 4 with the 12-byte record inside the area";
        return false;
      }
    }
    layout->areas.push_back(area);
    ++index;
  }
  if (layout->areas.size() > kMaxLayoutEntries - 1) {
    *error = path + ": at most 19 areas (the table ends within 20 entries)";
    return false;
  }
  return true;
}

}  // namespace capsuletool
