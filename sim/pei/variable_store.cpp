// Variable store and its JSON file.
#include "sim/pei/variable_store.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {

namespace {
// Value of one hex digit, or -1.
int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
}  // namespace

std::string GuidToString(const EFI_GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<EFI_GUID> GuidFromString(const std::string& t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  auto hex = [&](size_t at, size_t n, uint64_t* out) {
    uint64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      char c = t[i];
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v << 4 | (uint64_t)d;
    }
    *out = v;
    return true;
  };
  EFI_GUID g{};
  uint64_t v;
  if (!hex(0, 8, &v)) return std::nullopt;
  g.Data1 = (uint32_t)v;
  if (!hex(9, 4, &v)) return std::nullopt;
  g.Data2 = (uint16_t)v;
  if (!hex(14, 4, &v)) return std::nullopt;
  g.Data3 = (uint16_t)v;
  const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, &v)) return std::nullopt;
    g.Data4[i] = (uint8_t)v;
  }
  return g;
}

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? (char)c : '?';
  return out;
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (char c : s) out += (char16_t)(unsigned char)c;
  return out;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '_') continue;
    t += c;
  }
  if (t.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = t[i + k];
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out.push_back((uint8_t)v);
  }
  return out;
}

void VariableStore::Set(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data) {
  vars_[{name, GuidToString(guid)}] = std::move(data);
}

const std::vector<uint8_t>* VariableStore::Get(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = vars_.find({name, GuidToString(guid)});
  return it == vars_.end() ? nullptr : &it->second;
}

void VariableStore::Erase(const std::u16string& name, const EFI_GUID& guid) { vars_.erase({name, GuidToString(guid)}); }

// {"variables": [{"name": "SaPegData", "guid": "C4975200-...", "data": "hex"}]}
std::optional<std::string> VariableStore::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;  // no file yet: first boot
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) return path + ": not valid JSON";
  if (!doc.is_object() || !doc.contains("variables") || !doc["variables"].is_array()) {
    return path + ": expected an object with a \"variables\" list";
  }
  std::map<Key, std::vector<uint8_t>> loaded;
  size_t index = 0;
  for (const auto& v : doc["variables"]) {
    std::string where = path + ": variables[" + std::to_string(index++) + "]";
    if (!v.is_object() || !v.contains("name") || !v.contains("guid") || !v.contains("data") ||
        !v["name"].is_string() || !v["guid"].is_string() || !v["data"].is_string()) {
      return where + ": needs string fields name, guid and data";
    }
    auto guid = GuidFromString(v["guid"].get<std::string>());
    if (!guid) return where + ": guid is not of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
    auto data = ParseHexBytes(v["data"].get<std::string>());
    if (!data) return where + ": data is not a string of hex bytes";
    loaded[{FromUtf8(v["name"].get<std::string>()), GuidToString(*guid)}] = std::move(*data);
  }
  vars_ = std::move(loaded);
  return std::nullopt;
}

std::optional<std::string> VariableStore::Save(const std::string& path) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, data] : vars_) {
    list.push_back({{"name", ToUtf8(key.first)}, {"guid", key.second}, {"data", HexBytes(data.data(), data.size())}});
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return path + ": cannot write";
    out << nlohmann::json{{"variables", list}}.dump(2) << "\n";
    if (!out) return path + ": write failed";
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return path + ": cannot replace";
  return std::nullopt;
}

}  // namespace sim
