// Hex text of numbers and byte strings.
#include "sim/hw/hex.h"

#include <cstdio>

namespace sim {

// `digits` is a minimum width: 0x48 with 4 gives "0048", while a longer value keeps all its
// digits. The buffer holds the 16 digits of the largest value, but padding beyond 23 characters is
// cut off by snprintf.
std::string HexDigits(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, (unsigned long long)v);
  return buf;
}

std::string Hex(uint64_t v, int digits) { return "0x" + HexDigits(v, digits); }

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '_') continue;
    t += c;
  }
  // Separators are already gone here, so "a b" parses as the single byte 0xab. Empty text passes
  // and yields an empty vector, not nullopt.
  if (t.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back((uint8_t)(hi * 16 + lo));
  }
  return out;
}

}  // namespace sim
