// Tables of refused inputs: every input of a table is refused, and the
// message names the problem (and, when given, the file it is reported against).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::testing {

// An input and a part of the message it must be refused with.
template <class Input = std::string>
struct Refusal {
  Input input;
  std::string message;
};

inline std::string Shown(const std::string& input) { return input; }
inline std::string Shown(const std::vector<std::string>& sets) {
  std::string out;
  for (const auto& s : sets) out += (out.empty() ? "" : " ") + s;
  return out;
}

// `error_of(input)` is the message an input is refused with, "" when it is
// accepted. Each message must contain the case's text and `context`.
template <class Input, class ErrorOf>
void ExpectRefused(const std::vector<Refusal<Input>>& cases, ErrorOf&& error_of, const std::string& context = "") {
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.input));
    const std::string what = error_of(c.input);
    if (what.empty()) {
      ADD_FAILURE() << "accepted, expected a refusal containing: " << c.message;
      continue;
    }
    EXPECT_NE(what.find(context), std::string::npos) << "expected a message naming " << context
                                                     << "\nmessage: " << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << "expected a message containing: " << c.message
                                                       << "\nmessage: " << what;
  }
}

}  // namespace sim::testing
