// A count given on the command line (--boots, --jobs, --timeout).
#pragma once

#include <optional>
#include <string>

namespace sim {

// A decimal count in min..max, or the problem in *problem.
inline std::optional<long> ParseCount(const std::string& option, const std::string& text, long min, long max,
                                      std::string* problem) {
  bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    *problem = option + ": \"" + text + "\" is not a number";
    return std::nullopt;
  }
  long v = std::stol(text);
  if (v < min || v > max) {
    *problem = option + ": " + text + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
    return std::nullopt;
  }
  return v;
}

}  // namespace sim
