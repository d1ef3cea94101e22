// Hex text of numbers and byte strings, as the trace and the reports print
// them, and the byte strings board files and the store hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Lowercase digits, at least `digits` of them ("0048"), no prefix.
std::string HexDigits(uint64_t v, int digits);
// "0x48", or "0x0048" with `digits` 4.
std::string Hex(uint64_t v, int digits = 0);
// Two lowercase digits a byte, nothing between ("0a1b").
std::string HexBytes(const uint8_t* data, size_t size);
inline std::string HexBytes(const std::vector<uint8_t>& bytes) { return HexBytes(bytes.data(), bytes.size()); }
// Pairs of hex digits; spaces, ':' and '_' between them are ignored.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text);
// Value of one hex digit, or -1.
int HexDigit(char c);

}  // namespace sim
