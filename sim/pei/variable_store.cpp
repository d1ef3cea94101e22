// Variable store and its JSON file.
#include "sim/pei/variable_store.h"


#include "sim/files/file_io.h"
#include "sim/files/hex.h"
#include "sim/files/text.h"

namespace sim {

// Keeps variables in maps keyed by UTF-16 name and GUID text, and converts them to and from a JSON
// file. Load reads the file and hands its text to Parse, which checks everything into local maps
// and replaces the members only once nothing can be refused. Serialize rebuilds the document from
// the variables and the uninterpreted fields kept beside them, and Save writes that text. Names
// cross between UTF-16 and UTF-8 only in ToUtf8 and FromUtf8. A returned string is a problem;
// nullopt means success.
std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      // The shift binds tighter than the or: U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
      out += (char)(0xC0 | c >> 6);
      out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += (char)(0xE0 | c >> 12);
      out += (char)(0x80 | (c >> 6 & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xF0 | c >> 18);
      out += (char)(0x80 | (c >> 12 & 0x3F));
      out += (char)(0x80 | (c >> 6 & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::u16string> FromUtf8(const std::string& s) {
  if (FirstNonUtf8(s)) return std::nullopt;  // from here on every sequence is whole and in range
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = (uint8_t)s[i];
    unsigned n = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    // n is the number of continuation bytes, and the mask keeps the lead byte's payload: 0x1F,
    // 0x0F or 0x07. For E2 82 AC, n is 2 and c goes 0x2, 0x82, 0x20AC.
    uint32_t c = n == 0 ? b : b & (0x3F >> n);
    for (unsigned k = 1; k <= n; ++k) c = c << 6 | ((uint8_t)s[i + k] & 0x3F);
    if (c >= 0x10000) {
      out += (char16_t)(0xD800 + ((c - 0x10000) >> 10));
      out += (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += (char16_t)c;
    }
    i += n + 1;
  }
  return out;
}

void VariableStore::Set(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data) {
  // Replaces the data only; uninterpreted fields already kept for this key stay and are written
  // with the new data.
  vars_[{name, GuidText(guid)}] = std::move(data);
}

const std::vector<uint8_t>* VariableStore::Get(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = vars_.find({name, GuidText(guid)});
  return it == vars_.end() ? nullptr : &it->second;
}

void VariableStore::Erase(const std::u16string& name, const EFI_GUID& guid) {
  vars_.erase({name, GuidText(guid)});
  // Without this, a later Set of the same key would bring the erased variable's extra fields back
  // into the file.
  var_extra_.erase({name, GuidText(guid)});
}

// {"variables": [{"name": "SaPegData", "guid": "C4975200-...", "data": "hex"}]}
std::optional<std::string> VariableStore::Load(const std::string& path, bool* is_new) {
  std::string text;
  bool missing = false;
  if (is_new) *is_new = false;
  ReadOptions options;
  options.limit = kMaxFileSize;
  options.regular_only = true;  // the store is replaced by rename: only a plain file can be
  options.missing_is_empty = true;
  options.what = "the variable store";
  if (auto problem = ReadWholeFile(path, options, &text, &missing)) return problem;
  if (missing) {  // no file yet: first boot
    if (is_new) *is_new = true;
    vars_.clear();
    var_extra_.clear();
    extra_ = nlohmann::json::object();
    return std::nullopt;
  }
  return Parse(text, path);
}

std::optional<std::string> VariableStore::Parse(const std::string& text, const std::string& path) {
  // Writing JSON back recurses per level: a store nested deeper than any
  // sensible file is refused while it is read.
  constexpr int kMaxDepth = 64;
  bool too_deep = false;
  // Returning false makes the parser discard values instead of throwing, so the flag is what tells
  // a too deep document from an ordinary one.
  auto depth_check = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, depth_check);
  } catch (const nlohmann::json::parse_error& e) {
    // Includes anything after the document: a store is one JSON value.
    return path + ": not valid JSON at byte " + std::to_string(e.byte) + " (" + e.what() + ")";
  } catch (const nlohmann::json::exception& e) {
    // A number no double holds (1e999) is refused by the parser this way.
    return path + ": not valid JSON (" + e.what() + ")";
  }
  // Must come before the shape check, which would otherwise report the discarded document as
  // lacking its list.
  if (too_deep) return path + ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
  if (!doc.is_object() || !doc.contains("variables") || !doc["variables"].is_array()) {
    return path + ": expected an object with a \"variables\" list";
  }
  std::map<Key, std::vector<uint8_t>> loaded;
  std::map<Key, nlohmann::json> loaded_extra;
  size_t index = 0;
  for (const auto& v : doc["variables"]) {
    std::string where = path + ": variables[" + std::to_string(index++) + "]";
    if (!v.is_object() || !v.contains("name") || !v.contains("guid") || !v.contains("data") ||
        !v["name"].is_string() || !v["guid"].is_string() || !v["data"].is_string()) {
      return where + ": needs string fields name, guid and data";
    }
    auto name = FromUtf8(v["name"].get<std::string>());
    if (!name) return where + ": name is not valid UTF-8";
    if (name->empty() || name->find(u'\0') != std::u16string::npos) return where + ": name is empty or holds a NUL";
    auto guid = ParseGuid(v["guid"].get<std::string>());
    if (!guid) return where + ": guid is not of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
    auto data = ParseHexBytes(v["data"].get<std::string>());
    if (!data) return where + ": data is not a string of hex bytes";
    Key key{*name, GuidText(*guid)};
    // The key uses the text of the parsed GUID, so two spellings that ParseGuid reads as one value
    // count as duplicates.
    if (loaded.count(key)) return where + ": a second variable with this name and guid";
    nlohmann::json extra = v;
    extra.erase("name");
    extra.erase("guid");
    extra.erase("data");
    loaded[key] = std::move(*data);
    loaded_extra[key] = std::move(extra);
  }
  // The list is taken out so that extra_ holds only the other top-level fields; no refusal can
  // follow from here on.
  doc.erase("variables");
  vars_ = std::move(loaded);
  var_extra_ = std::move(loaded_extra);
  extra_ = std::move(doc);
  return std::nullopt;
}

std::string VariableStore::Serialize() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, data] : vars_) {
    nlohmann::json v = {{"name", ToUtf8(key.first)}, {"guid", key.second}, {"data", HexBytes(data.data(), data.size())}};
    auto extra = var_extra_.find(key);
    // Parse removed name, guid and data from these fields, so the update cannot overwrite the
    // values just set.
    if (extra != var_extra_.end()) v.update(extra->second);
    list.push_back(std::move(v));
  }
  nlohmann::json doc = extra_;
  doc["variables"] = std::move(list);
  return doc.dump(2) + "\n";
}

std::optional<std::string> VariableStore::Save(const std::string& path) const {
  return WriteWholeFile(path, Serialize());
}

}  // namespace sim
