// GUIDs as text.
#include "sim/files/guid_text.h"

#include <cstring>
#include <string_view>

#include "sim/files/hex.h"

namespace sim {

std::string GuidText(const EFI_GUID& g) {
  std::string t = HexDigitsUpper(g.Data1, 8) + "-" + HexDigitsUpper(g.Data2, 4) + "-" + HexDigitsUpper(g.Data3, 4) + "-";
  for (int i = 0; i < 8; ++i) t += (i == 2 ? "-" : "") + HexDigitsUpper(g.Data4[i], 2);
  return t;
}

std::string GuidTextAt(const uint8_t* bytes) {
  EFI_GUID g;
  std::memcpy(&g, bytes, sizeof g);
  return GuidText(g);
}

std::optional<EFI_GUID> ParseGuid(const std::string& t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  const std::string_view text(t);
  std::optional<uint64_t> field[11] = {ParseHexNumber(text.substr(0, 8)), ParseHexNumber(text.substr(9, 4)),
                                       ParseHexNumber(text.substr(14, 4))};
  const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) field[3 + i] = ParseHexNumber(text.substr(pos[i], 2));
  for (const auto& f : field) {
    if (!f) return std::nullopt;
  }
  EFI_GUID g{};
  g.Data1 = (uint32_t)*field[0];
  g.Data2 = (uint16_t)*field[1];
  g.Data3 = (uint16_t)*field[2];
  for (int i = 0; i < 8; ++i) g.Data4[i] = (uint8_t)*field[3 + i];
  return g;
}

}  // namespace sim
