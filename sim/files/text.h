// Text the tools pass on: JSON holds only UTF-8, and a terminal acts on the
// control characters it is sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Where the first byte lies that is not part of well-formed UTF-8 (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, a code
// point beyond U+10FFFF), or nothing when all of `text` is.
std::optional<size_t> FirstNonUtf8(std::string_view text);

// "WHAT VALUE: byte 0xFF at offset N is not UTF-8 text", the value shown
// escaped, for an argument that goes into JSON; nothing when it is UTF-8.
std::optional<std::string> NotUtf8Problem(const std::string& what, std::string_view text);

// `text` as it can be shown on one line of a terminal: the C0 controls, DEL
// and the C1 controls (U+0080..U+009F) as JSON writes them (\n, \t,
// \u001b, \u009b), every byte that is not UTF-8 as \xFF. Printable text,
// other scripts among it, is kept as it is, a backslash too, so that text
// JSON has already escaped (a dump) passes through unchanged but for the
// controls JSON leaves alone.
std::string EscapeControls(std::string_view text);

// The known name nearest an unknown one by edit distance (letters compared
// without case), within about a third of its length; nothing when none is.
std::optional<std::string> Nearest(const std::string& unknown, const std::vector<std::string>& known);

// The Levenshtein distance between two names, letters compared without case.
size_t EditDistance(const std::string& a, const std::string& b);

// " (did you mean NAME?)" for the known name nearest an unknown one, or "".
std::string DidYouMean(const std::string& unknown, const std::vector<std::string>& known);

}  // namespace sim
