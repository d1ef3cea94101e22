// Hex text of numbers and byte strings, as the trace, the reports and the
// tools' messages print them, and the byte strings and numbers that board
// files, the store and the debugger's packets hold. No UEFI header: both
// modules' sides link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Lowercase digits, at least `digits` of them ("0048"), no prefix.
std::string HexDigits(uint64_t v, int digits = 0);
// "0x48", or "0x0048" with `digits` 4.
std::string Hex(uint64_t v, int digits = 0);
// Uppercase, as the volume and image tools print types and fields: "0048", "0x0048".
std::string HexDigitsUpper(uint64_t v, int digits = 0);
std::string HexUpper(uint64_t v, int digits = 0);
// Two lowercase digits a byte, nothing between ("0a1b").
std::string HexBytes(const void* data, size_t size);
inline std::string HexBytes(std::span<const uint8_t> bytes) { return HexBytes(bytes.data(), bytes.size()); }
// Pairs of hex digits; spaces, ':' and '_' between them are ignored.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text);
// Pairs of hex digits and nothing else, as a debugger packet carries them.
std::optional<std::vector<uint8_t>> ParseHexBytesExact(std::string_view text);
// 1 to 16 hex digits, the whole text, no prefix or sign.
std::optional<uint64_t> ParseHexNumber(std::string_view text);
// Value of one hex digit, or -1.
int HexDigit(char c);

}  // namespace sim
