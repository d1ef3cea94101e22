// Hex text of numbers and byte strings.
#include "sim/files/hex.h"

namespace sim {
namespace {

std::string Digits(uint64_t v, int digits, const char* alphabet) {
  std::string out;
  do {
    out.insert(out.begin(), alphabet[v & 15]);
    v >>= 4;
  } while (v);
  if ((int)out.size() < digits) out.insert(0, (size_t)digits - out.size(), '0');
  return out;
}

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

std::string HexDigits(uint64_t v, int digits) { return Digits(v, digits, kLower); }
std::string Hex(uint64_t v, int digits) { return "0x" + HexDigits(v, digits); }
std::string HexDigitsUpper(uint64_t v, int digits) { return Digits(v, digits, kUpper); }
std::string HexUpper(uint64_t v, int digits) { return "0x" + HexDigitsUpper(v, digits); }

std::string HexBytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += kLower[p[i] >> 4];
    out += kLower[p[i] & 15];
  }
  return out;
}

int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::optional<std::vector<uint8_t>> ParseHexBytesExact(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back((uint8_t)(hi * 16 + lo));
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '_') continue;
    t += c;
  }
  return ParseHexBytesExact(t);
}

std::optional<uint64_t> ParseHexNumber(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | (uint64_t)d;
  }
  return v;
}

}  // namespace sim
