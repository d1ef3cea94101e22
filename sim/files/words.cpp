/*
 * Turns sizes and status codes into printable text and trims fields, each function keeping no
 * state and the two status functions sharing one helper that pads unnamed codes or not.
 */
#include "sim/files/words.h"

#include <cstdio>

#include "uefi/status_name.h"

namespace sim {

std::string Trim(std::string_view s) {
  // Blank or empty text gives npos for b, tested first because substr would throw on it.
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
}

std::string SizeName(uint64_t v) {
  // The lower bound lets 0 fall through to "0"; 1572864 is no whole M, so it prints "1536K".
  if (v >= (1ull << 40) && v % (1ull << 40) == 0) return std::to_string(v >> 40) + "T";
  if (v >= (1ull << 30) && v % (1ull << 30) == 0) return std::to_string(v >> 30) + "G";
  if (v >= (1ull << 20) && v % (1ull << 20) == 0) return std::to_string(v >> 20) + "M";
  if (v >= (1ull << 10) && v % (1ull << 10) == 0) return std::to_string(v >> 10) + "K";
  return std::to_string(v);
}

std::string SizeNameBinary(uint64_t v) {
  // Zero divides evenly by every unit and would otherwise print as "0 GiB".
  if (v == 0) return "0";
  if (v % (1ull << 30) == 0) return std::to_string(v >> 30) + " GiB";
  if (v % (1ull << 20) == 0) return std::to_string(v >> 20) + " MiB";
  if (v % (1ull << 10) == 0) return std::to_string(v >> 10) + " KiB";
  return std::to_string(v) + " B";
}

namespace {

std::string StatusNameOr(uint64_t status, bool wide) {
  if (const char* name = EfiStatusName(status)) return name;
  char buf[32];
  auto v = static_cast<unsigned long long>(status);
  if (wide) {
    std::snprintf(buf, sizeof buf, "0x%016llx", v);
  } else {
    std::snprintf(buf, sizeof buf, "0x%llx", v);
  }
  return buf;
}

}  // namespace

std::string StatusName(uint64_t status) { return StatusNameOr(status, false); }
std::string StatusNameWide(uint64_t status) { return StatusNameOr(status, true); }

}  // namespace sim
