// UTF-8 checks and control-character escapes for what the tools print.
#include "sim/files/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace sim {

namespace {

// The length of the well-formed sequence at `at`, or 0. The lead byte fixes
// the length and the range of the second byte (which rules out overlong
// forms, surrogates D800..DFFF and code points past 10FFFF); later bytes
// are 80..BF.
size_t SequenceAt(std::string_view t, size_t at) {
  const auto b = [&](size_t i) { return (uint8_t)t[i]; };
  uint8_t lead = b(at);
  if (lead < 0x80) return 1;
  size_t n;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + n > t.size() || b(at + 1) < low || b(at + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(at + i) < 0x80 || b(at + i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::optional<size_t> FirstNonUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t n = SequenceAt(text, at);
    if (n == 0) return at;
    at += n;
  }
  return std::nullopt;
}

std::optional<std::string> NotUtf8Problem(const std::string& what, std::string_view text) {
  auto at = FirstNonUtf8(text);
  if (!at) return std::nullopt;
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", (unsigned)(uint8_t)text[*at]);
  return what + " " + EscapeControls(text) + ": byte " + byte + " at offset " + std::to_string(*at) +
         " is not UTF-8 text";
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (size_t at = 0; at < text.size();) {
    uint8_t c = (uint8_t)text[at];
    size_t n = SequenceAt(text, at);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", (unsigned)c);
      out += buf;
      ++at;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    unsigned code = n == 2 && c == 0xC2 && (uint8_t)text[at + 1] <= 0x9F ? (uint8_t)text[at + 1] : c;
    if (n == 1 || code != c) {
      switch (code) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (code < 0x20 || code >= 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", code);
            out += buf;
          } else {
            out += (char)code;
          }
      }
    } else {
      out.append(text.substr(at, n));
    }
    at += n;
  }
  return out;
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::optional<std::string> Nearest(const std::string& unknown, const std::vector<std::string>& known) {
  const std::string* best = nullptr;
  size_t best_distance = std::max<size_t>(2, unknown.size() / 3) + 1;
  for (const auto& k : known) {
    const size_t d = EditDistance(unknown, k);
    if (d < best_distance) {
      best = &k;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string DidYouMean(const std::string& unknown, const std::vector<std::string>& known) {
  auto best = Nearest(unknown, known);
  return best ? " (did you mean " + *best + "?)" : "";
}

}  // namespace sim
