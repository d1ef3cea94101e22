// Axes, scenarios, one scenario's record and the matrix summary.
#include "tools/linkforge-sim/matrix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/boot/boot.h"
#include "sim/files/text.h"
#include "sim/files/hex.h"
#include "sim/files/words.h"
#include "sim/files/json_time.h"
#include "sim/report/report.h"
#include "tools/linkforge-sim/change_cache.h"

namespace sim {

namespace {

// A range longer than the largest matrix could never be run.
constexpr size_t kMaxRangeValues = kMaxScenarios;
// Host times are counted in logarithmic bins, this many to each factor of e, so a bin is about
// 0.01% wide whatever the time. A host time of 1000 us has the logarithm 6.90776 and falls in bin
// 69077.
constexpr double kHostBinsPerE = 10000;

// Values split on commas outside brackets, braces and quotes.
std::vector<std::string> SplitValues(const std::string& text) {
  // Brackets and braces share one depth count, and inside quotes only the matching quote counts,
  // so "[1,2],3" gives "[1,2]" and "3". The quotes and brackets stay in the value, since the
  // board's own parser reads it later.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket with none open is kept as plain text, so the depth never goes below zero
      // and later commas still split.
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last value has no comma after it. The result therefore has at least one entry: an empty
  // text gives one empty value, which AxisProblem and ParseFailOn then judge.
  out.push_back(Trim(cur));
  return out;
}

// A decimal or 0x-hex integer, nothing else.
std::optional<long long> ParseInteger(const std::string& t, bool* hex) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  *hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  // The digits begin after "0x" or a minus sign; a sign is taken for decimals only.
  size_t start = *hex ? 2 : (t[0] == '-' ? 1 : 0);
  // A lone "-" has no digits. A bare "0x" is too short to count as hex and is refused at its x.
  if (start >= t.size()) return std::nullopt;
  // Each character is checked here because stoll would skip leading spaces and stop quietly at the
  // first foreign one, reading "12ab" as 12.
  for (size_t i = start; i < t.size(); ++i) {
    if (*hex ? !std::isxdigit((unsigned char)t[i]) : !std::isdigit((unsigned char)t[i])) return std::nullopt;
  }
  // The base is given outright rather than detected, so a leading zero does not mean octal: "010"
  // is ten.
  return std::stoll(t, nullptr, *hex ? 16 : 10);
}

// A value "A..B" as an axis keeps it: its ends and their spelling.
struct Range {
  // Both ends belong to the range, and first <= last must hold, which RangeOf sees to; size()
  // would otherwise wrap around. "3..5" has size 3.
  long long first = 0, last = 0;
  bool hex = false;
  size_t size() const { return (size_t)(last - first) + 1; }
  // The text of value i, counted from 0. The index is not checked against size(): callers do that
  // first.
  std::string at(size_t i) const {
    long long v = first + (long long)i;
    return hex ? Hex((uint64_t)v, 0) : std::to_string(v);
  }
};

// Whether a value is written as a range (quoted text and arrays are not).
bool LooksLikeRange(const std::string& v) {
  return v.find("..") != std::string::npos && !v.empty() && v.front() != '"' && v.front() != '\'' && v.front() != '[';
}

// The range a value stands for: nothing for a value that is not written as
// one; *bad when it is written as one but is none (or too long).
std::optional<Range> RangeOf(const std::string& v, bool* bad) {
  *bad = false;
  if (!LooksLikeRange(v)) return std::nullopt;
  // The first ".." divides the ends, so "1...3" leaves ".3" as its second end, which is no
  // integer, and the range is bad.
  size_t dots = v.find("..");
  bool hex_a = false, hex_b = false;
  std::optional<long long> a = ParseInteger(v.substr(0, dots), &hex_a), b = ParseInteger(v.substr(dots + 2), &hex_b);
  // The difference of the ends is one less than the number of values, hence >= here: a range of
  // exactly kMaxRangeValues values still passes. "5..3" runs downwards and is bad.
  if (!a || !b || *b < *a || (unsigned long long)(*b - *a) >= kMaxRangeValues) {
    *bad = true;
    return std::nullopt;
  }
  // The first end's spelling decides for the whole range: "0x10..20" runs from 16 to 20 and its
  // values are written in hex.
  return Range{*a, *b, hex_a};
}

std::string NotARange(const std::string& key, const std::string& v) {
  return "--axis " + key + ": " + v + " is not a range A..B of at most " + std::to_string(kMaxRangeValues) +
         " integers";
}

// The characters TOML allows in a key without quotes. An empty part is no bare key, so
// CanonicalKey writes it as a pair of quotes. The cast matters: isalnum is undefined for a
// negative char, which a byte above 0x7F can be.
bool BareKeyPart(const std::string& part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!std::isalnum((unsigned char)c) && c != '_' && c != '-') return false;
  }
  return true;
}

// A word as a POSIX shell reads it back. A word with a control character or
// a byte that is not UTF-8 (a tool installed under such a folder) is
// written $'...' with those bytes as \xHH, which bash, ksh and zsh read back
// in any locale: the command stays one line of UTF-8, as JSON and the
// summary need it.
std::string ShellQuote(const std::string& s) {
  // An empty word must not be left bare: the shell would drop it and the arguments after it would
  // move up by one.
  bool plain = !s.empty();
  for (char c : s) {
    if (!std::isalnum((unsigned char)c) && std::string("_./=:+,-@%").find(c) == std::string::npos) plain = false;
  }
  if (plain) return s;
  // Printable UTF-8, which EscapeControls leaves as it is: single quotes.
  if (EscapeControls(s) == s) {
    std::string out = "'";
    // Nothing can be escaped within single quotes, so a quote in the text closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  char hex[8];
  for (char c : s) {
    unsigned char b = (unsigned char)c;
    // Within $'...' a backslash starts an escape and a quote ends the word, so both need a
    // backslash of their own.
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7F) {
      // Bytes are written one by one with two digits each, so a character after them that happens
      // to be a hex digit is not read as part of the escape. In this form even valid UTF-8 beyond
      // ASCII is escaped, not just the bytes that forced it.
      std::snprintf(hex, sizeof hex, "\\x%02x", (unsigned)b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A number too long for the buffer is cut short by snprintf, not written past its end.
std::string Fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// One spelling for keys that mean the same path, made by splitting the key and joining it again
// with quotes only where a part needs them. MergeAxes and the summary compare keys in this form. A
// part such as 00:01.0+0x504 keeps its quotes, since the dot in it would otherwise split it.
std::string CanonicalKey(const std::string& key) {
  std::string problem;
  std::vector<std::string> parts = SplitKeyPath(key, &problem);
  // A key that cannot be split comes back as it was, so it can still be compared and shown.
  if (parts.empty()) return key;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += i ? "." : "";
    out += BareKeyPart(parts[i]) ? parts[i] : "\"" + parts[i] + "\"";
  }
  return out;
}

// Splits at the first '=', so a value may hold further ones, as an inline table does. The values
// are kept as written, and AxisProblem then judges the axis as a whole. On a refusal *problem is
// set and nothing is returned.
std::optional<Axis> ParseAxis(const std::string& text, std::string* problem) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || Trim(text.substr(0, eq)).empty()) {
    *problem = "--axis " + text + ": expected KEY=V1,V2,...";
    return std::nullopt;
  }
  Axis axis;
  axis.key = Trim(text.substr(0, eq));
  std::string key_problem;
  // The boots axis is the tool's own and no board key, so it is exempt from the key check.
  if (axis.key != kBootsAxis && SplitKeyPath(axis.key, &key_problem).empty()) {
    *problem = "--axis " + axis.key + ": " + key_problem;
    return std::nullopt;
  }
  // Empty values and bad ranges are refused below; a range stays one value.
  for (const std::string& v : SplitValues(text.substr(eq + 1))) axis.values.push_back(v);
  // The same check guards ParseMatrixInfo, so an axis read from a record file obeys the rules of
  // one given on the command line.
  if (auto p = AxisProblem(axis)) {
    *problem = *p;
    return std::nullopt;
  }
  return axis;
}

// The rules the rest of the code relies on: a key that splits, at least one value, none empty, no
// bad range, and at most kMaxScenarios values once ranges are counted out. Axis::size, value and
// find ignore the bad flag of RangeOf and count a bad range as one plain value, so they are meant
// for axes that passed here.
std::optional<std::string> AxisProblem(const Axis& axis) {
  std::string key_problem;
  if (axis.key != kBootsAxis && SplitKeyPath(axis.key, &key_problem).empty()) return "--axis " + axis.key + ": " + key_problem;
  if (axis.values.empty()) return "--axis " + axis.key + ": an empty value";
  // Ranges add their full length. Each can be within its own limit while several together go past
  // the axis's.
  size_t total = 0;
  for (const auto& v : axis.values) {
    if (v.empty()) return "--axis " + axis.key + ": an empty value";
    bool bad = false;
    auto range = RangeOf(v, &bad);
    if (bad) return NotARange(axis.key, v);
    total += range ? range->size() : 1;
    // Tested after each value, so the sum stops growing long before it could overflow.
    if (total > kMaxScenarios) return "--axis " + axis.key + ": more than " + std::to_string(kMaxScenarios) + " values";
    bool hex;
    std::optional<long long> n;
    if (axis.key == kBootsAxis) {
      // Boots are few: each value is checked, a range's ends standing for it.
      for (const std::string& b : range ? std::vector<std::string>{range->at(0), range->at(range->size() - 1)}
                                        : std::vector<std::string>{v}) {
        // Checking the ends is enough because a range rises: for 1..2000 the first end passes and
        // the message names 2000. ScenarioAt later narrows the number to int, which this limit
        // keeps lossless.
        if (!(n = ParseInteger(b, &hex)) || *n < 1 || *n > 1000) {
          return "--axis boots: " + b + " is not a number of boots 1..1000";
        }
      }
    }
  }
  return std::nullopt;
}

// The values with ranges counted out: 0,4..6,9 has size 5. Each call parses the texts again, so
// loops over an axis keep the result instead of asking on each turn.
size_t Axis::size() const {
  size_t n = 0;
  bool bad;
  for (const auto& v : values) {
    auto r = RangeOf(v, &bad);
    n += r ? r->size() : 1;
  }
  return n;
}

// Walks the values, taking each one's length off i until i falls inside one. For 0,4..6,9 and i =
// 3 the plain 0 leaves 2, and the range gives its value 2, "6". An index past the end gives an
// empty text.
std::string Axis::value(size_t i) const {
  bool bad;
  for (const auto& v : values) {
    auto r = RangeOf(v, &bad);
    size_t n = r ? r->size() : 1;
    if (i < n) return r ? r->at(i) : v;
    i -= n;
  }
  return "";
}

// The reverse of value(): the index of a text in the axis, or nothing. A value listed twice is
// found at its first place.
std::optional<size_t> Axis::find(const std::string& value) const {
  size_t before = 0;
  bool bad, hex;
  for (const auto& v : values) {
    auto r = RangeOf(v, &bad);
    if (!r) {
      if (v == value) return before;
      ++before;
      continue;
    }
    auto n = ParseInteger(value, &hex);
    // Being in the range is not enough, the spelling must match too. In 8..12 the text "010" is
    // ten but value() writes "10", so it is not found.
    if (n && hex == r->hex && *n >= r->first && *n <= r->last && r->at((size_t)(*n - r->first)) == value) {
      return before + (size_t)(*n - r->first);
    }
    before += r->size();
  }
  return std::nullopt;
}

// The axes of a matrix when none are given: 2 x 10 x 4 x 10 x 2 = 1600 scenarios per board. Their
// order matters, since ScenarioAt numbers the scenarios by it.
std::vector<Axis> DefaultAxes(const Board& probe) {
  std::vector<Axis> axes;
  // The flag marks older and newer as words, not board values. AxisSet turns them into a device ID
  // for each board.
  axes.push_back({"cpu.device_id", {"older", "newer"}, true});
  axes.push_back({"cpu.stepping", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}});
  // PegLaneConfig: the PEG key once the loader knows it, else the register.
  bool peg_key = true;
  // Whether the key is known is found by setting it on a copy, so the probe board itself stays as
  // it was. A BoardError of whatever kind selects the register axis.
  try {
    Board b = probe;
    b.Set("peg.lane_config=3");
  } catch (const BoardError&) {
    peg_key = false;
  }
  if (peg_key) {
    axes.push_back({"peg.lane_config", {"0", "1", "2", "3"}});
  } else {
    axes.push_back({"registers.\"00:01.0+0x504\"", {"0x00000000", "0x00010000", "0x00020000", "0x00030000"}});
  }
  Axis revision{"policy.Revision", {}};
  for (int r = 19; r <= 28; ++r) revision.values.push_back(std::to_string(r));
  axes.push_back(revision);
  // Placed last, the boots axis is the fastest digit, so scenarios that differ only in boots are
  // neighbours. A new axis appended by MergeAxes changes that, which is why BootsDigit looks the
  // place up.
  axes.push_back({kBootsAxis, {"1", "2"}});
  return axes;
}

// A given axis takes the place of the one with the same key and so keeps its position in the
// numbering; an axis with a new key goes to the end. Since given axes are searched too once added,
// the last of two with one key wins.
std::vector<Axis> MergeAxes(std::vector<Axis> defaults, const std::vector<Axis>& given) {
  for (const Axis& g : given) {
    auto same = std::find_if(defaults.begin(), defaults.end(),
                             [&](const Axis& d) { return CanonicalKey(d.key) == CanonicalKey(g.key); });
    if (same != defaults.end()) {
      // The generation axis given by hand keeps its words (older, newer).
      bool generation = same->generation;
      *same = g;
      same->generation = generation;
    } else {
      defaults.push_back(g);
    }
  }
  return defaults;
}

// The product of the board count and the axis sizes, held at SIZE_MAX when it would overflow, so
// that a comparison with a limit still refuses it.
size_t ScenarioCount(size_t boards, const std::vector<Axis>& axes) {
  size_t n = boards;
  for (const Axis& a : axes) {
    size_t size = a.size();
    // An axis without values leaves nothing to run, and its zero must not reach the division
    // below.
    if (size == 0) return 0;
    if (n > SIZE_MAX / size) return SIZE_MAX;
    n *= size;
  }
  return n;
}

// Computes a scenario from its number alone, so no list has to be kept. With 3 boards and axes of
// 10 and 2 values, index 47 gives 47 % 2 = 1 for the last axis, then 23 % 10 = 3 for the first,
// and leaves board 2. The index must be below ScenarioCount of the same boards and axes.
Scenario ScenarioAt(const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes, size_t index) {
  // Mixed radix, the last axis the lowest digit.
  std::vector<size_t> at(axes.size(), 0);
  for (size_t i = axes.size(); i > 0; --i) {
    size_t size = axes[i - 1].size();
    at[i - 1] = index % size;
    index /= size;
  }
  Scenario s;
  // What remains after all axes are taken out is the board, the slowest digit. An index that is
  // too large would read past device_ids below.
  s.board = index;
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].key == kBootsAxis) {
      // Read as AxisProblem checked it: 010 is ten boots.
      bool hex;
      // Boots go into their own field and not into the sets, because no board key stands for them.
      s.boots = (int)ParseInteger(axes[i].value(at[i]), &hex).value_or(1);
    } else {
      s.sets.push_back(AxisSet(axes[i], at[i], device_ids[s.board]));
    }
  }
  return s;
}

// The "KEY=VALUE" text of one axis value. A generation word replaces bits 4 to 7 of the board's
// own device ID and keeps the rest: for 0x1234, newer gives 0x1254 and older 0x1244. A device ID
// written out on that axis passes through as it is.
std::string AxisSet(const Axis& axis, size_t i, uint16_t device_id) {
  std::string v = axis.value(i);
  if (axis.generation && (v == "older" || v == "newer")) {
    v = Hex((uint16_t)((device_id & ~0xF0u) | (v == "newer" ? 0x50u : 0x40u)), 4);
  }
  return axis.key + "=" + v;
}

// Entry i is what ScenarioAt gives for i. The whole product is held in memory, so its size should
// be bounded before the call.
std::vector<Scenario> ExpandScenarios(const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes) {
  std::vector<Scenario> out;
  size_t n = ScenarioCount(device_ids.size(), axes);
  for (size_t i = 0; i < n; ++i) out.push_back(ScenarioAt(device_ids, axes, i));
  return out;
}

std::optional<Shard> ParseShard(const std::string& text, std::string* problem) {
  size_t slash = text.find('/');
  // Digits only, as stoul would also take signs and leading spaces; at most nine of them, so that
  // the conversion cannot overflow.
  auto number = [](const std::string& t) -> std::optional<size_t> {
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return (size_t)std::stoul(t);
  };
  std::optional<size_t> k, n;
  // Without a slash both numbers stay unset and are refused below. "1/2/3" fails as well, because
  // "2/3" is no number.
  if (slash != std::string::npos) {
    k = number(text.substr(0, slash));
    n = number(text.substr(slash + 1));
  }
  if (!k || !n || *n == 0 || *n > kMaxShards) {
    *problem = "--shard " + text + ": expected K/N, shard K of N counted from 0";
    return std::nullopt;
  }
  // Shards count from 0, so 4/4 is refused with a message that names the valid ones, 0/4 to 3/4.
  if (*k >= *n) {
    *problem = "--shard " + text + ": the shards of " + std::to_string(*n) + " are 0/" + std::to_string(*n) +
               " to " + std::to_string(*n - 1) + "/" + std::to_string(*n) + " (counted from 0)";
    return std::nullopt;
  }
  return Shard{*k, *n};
}

namespace {

// The boots axis's place and the scenarios one step of it spans (the
// product of the sizes of the axes after it); none: a group is a scenario.
std::optional<std::pair<size_t, size_t>> BootsDigit(const std::vector<Axis>& axes) {
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].key != kBootsAxis) continue;
    // For axes of sizes 2, 3 (boots) and 4 the result is place 1 and 4 scenarios per step. With
    // boots last, the product stays 1.
    size_t lower = 1;
    for (size_t j = i + 1; j < axes.size(); ++j) lower *= axes[j].size();
    return std::pair{i, lower};
  }
  return std::nullopt;
}

}  // namespace

// How many scenarios share a group, one for each number of boots on the axis.
size_t BootGroupSize(const std::vector<Axis>& axes) {
  auto digit = BootsDigit(axes);
  return digit ? axes[digit->first].size() : 1;
}

// Takes the boots digit out of the index, so scenarios that differ only in boots get the same
// group number, which one RunScenarioBoots call can cover. With sizes 2, 3 (boots) and 4, span is
// 12 and the indexes 13, 17 and 21 all give 1 * 4 + 1 = group 5.
size_t BootGroup(const std::vector<Axis>& axes, size_t index) {
  auto digit = BootsDigit(axes);
  if (!digit) return index;
  size_t lower = digit->second, span = lower * axes[digit->first].size();
  return index / span * lower + index % lower;
}

// Groups, not scenarios, are dealt out in turn, so a group is never split between shards and its
// boots need not be repeated in another one.
bool InShard(const std::vector<Axis>& axes, size_t index, const Shard& shard) {
  return BootGroup(axes, index) % shard.count == shard.index;
}

// Counts what InShard accepts without walking the matrix. For 10 groups in 3 shards, shard 1 has
// (10 - 1 - 1) / 3 + 1 = 3 groups: 1, 4 and 7. `total` must be the scenario count of these same
// axes, so that it divides evenly into groups.
size_t ShardSize(const std::vector<Axis>& axes, size_t total, const Shard& shard) {
  size_t size = BootGroupSize(axes), groups = size ? total / size : 0;
  // With fewer groups than shards the later shards are empty; the comparison also keeps the
  // unsigned subtraction from wrapping.
  return (groups > shard.index ? (groups - shard.index - 1) / shard.count + 1 : 0) * size;
}

// The description that ParseMatrixInfo reads back, so the names and types of the members must
// agree between the two. Axis values are written as given: a range stays "A..B" and is not listed
// out.
nlohmann::json MatrixInfoJson(const MatrixInfo& info) {
  nlohmann::json axes = nlohmann::json::array();
  for (const Axis& a : info.axes) axes.push_back({{"key", a.key}, {"values", a.values}, {"generation", a.generation}});
  nlohmann::json j = {{"boards", info.boards}, {"device_ids", info.device_ids}, {"axes", axes}, {"sets", info.sets},
                      {"faults", info.faults}, {"scenarios", info.scenarios},
                      {"shard", {{"index", info.shard.index}, {"count", info.shard.count}}}};
  // Only a matrix of the emulated image names one: the host build's reads as it always did.
  if (!info.image.empty()) j["image"] = info.image;
  return j;
}

// Reads a description from outside, so each member's type is checked before get(), which would
// throw on a wrong one. After the types come the relations between members: valid axes, a possible
// shard, a device ID per board and a scenario count that matches. A failure returns nothing with
// the reason in *problem.
std::optional<MatrixInfo> ParseMatrixInfo(const nlohmann::json& j, std::string* problem) {
  auto strings = [](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
    }
    return true;
  };
  auto refuse = [&](const std::string& why) -> std::optional<MatrixInfo> {
    *problem = why;
    return std::nullopt;
  };
  // Stands in for a missing member, so that absence fails the type checks like a wrong type. `at`
  // returns a reference to it, so it has to outlive the calls.
  const nlohmann::json none;
  auto at = [&](const nlohmann::json& o, const char* key) -> const nlohmann::json& {
    auto it = o.find(key);
    return it == o.end() ? none : *it;
  };
  const std::string undescribed = "the matrix it came from is not described (boards, axes, scenarios, shard)";
  if (!j.is_object() || !strings(at(j, "boards")) || !strings(at(j, "sets")) || !strings(at(j, "faults")) ||
      !at(j, "device_ids").is_array() || !at(j, "axes").is_array() || !at(j, "scenarios").is_number_unsigned() ||
      !at(j, "shard").is_object()) {
    return refuse(undescribed);
  }
  MatrixInfo info;
  info.boards = at(j, "boards").get<std::vector<std::string>>();
  info.sets = at(j, "sets").get<std::vector<std::string>>();
  info.faults = at(j, "faults").get<std::vector<std::string>>();
  info.scenarios = at(j, "scenarios").get<size_t>();
  for (const auto& id : at(j, "device_ids")) {
    // Compared at full width before it is narrowed: 0x12345 would otherwise pass as 0x2345.
    if (!id.is_number_unsigned() || id.get<uint64_t>() > 0xFFFF) return refuse(undescribed);
    info.device_ids.push_back(id.get<uint16_t>());
  }
  // The axes as `matrix --axis` would have taken them.
  for (const auto& a : at(j, "axes")) {
    if (!a.is_object() || !at(a, "key").is_string() || !strings(at(a, "values")) || !at(a, "generation").is_boolean()) {
      return refuse(undescribed);
    }
    Axis axis{at(a, "key").get<std::string>(), at(a, "values").get<std::vector<std::string>>(),
              at(a, "generation").get<bool>()};
    if (auto p = AxisProblem(axis)) return refuse("its matrix has an axis a run would refuse: " + *p);
    info.axes.push_back(std::move(axis));
  }
  const nlohmann::json& shard = at(j, "shard");
  if (!at(shard, "index").is_number_unsigned() || !at(shard, "count").is_number_unsigned()) return refuse(undescribed);
  info.shard = {at(shard, "index").get<size_t>(), at(shard, "count").get<size_t>()};
  if (j.contains("image")) {
    if (!j["image"].is_string()) return refuse(undescribed);
    info.image = j["image"];
  }
  if (info.shard.count == 0 || info.shard.count > kMaxShards || info.shard.index >= info.shard.count) {
    return refuse("shard " + ShardName(info.shard) + ": not a shard K/N with K < N <= " + std::to_string(kMaxShards));
  }
  // The count is worked out again from the boards and axes; a mismatch means the parts do not
  // belong to one matrix. Later index arithmetic relies on their agreement.
  if (info.boards.empty() || info.device_ids.size() != info.boards.size() ||
      ScenarioCount(info.boards.size(), info.axes) != info.scenarios) {
    return refuse(undescribed);
  }
  if (info.scenarios > kMaxScenarios) {
    return refuse(std::to_string(info.scenarios) + " scenarios: more than " + std::to_string(kMaxScenarios));
  }
  return info;
}

// The first thing in which two matrices differ, in words for a message, or nothing. The shard is
// left out on purpose: parts of one matrix differ in just that. Axes are compared as written, so
// 0..3 and 0,1,2,3 count as different.
std::optional<std::string> MatrixDifference(const MatrixInfo& a, const MatrixInfo& b) {
  nlohmann::json x = MatrixInfoJson(a), y = MatrixInfoJson(b);
  for (const auto& [key, what] : std::vector<std::pair<std::string, std::string>>{
           {"boards", "boards"}, {"device_ids", "boards' device IDs"}, {"axes", "axes"},
           {"sets", "--set options"}, {"faults", "--fault options"}, {"scenarios", "scenario counts"},
           {"image", "--image options"}}) {
    // A missing key reads as null here. Two host-build matrices thus agree on the image, and one
    // with an image differs from one without.
    if (x[key] != y[key]) return what;
  }
  return std::nullopt;
}

std::string ShardName(const Shard& s) { return std::to_string(s.index) + "/" + std::to_string(s.count); }

std::string MatrixHeader(const MatrixInfo& info) {
  std::string header = "matrix: " + std::to_string(info.scenarios) + " scenarios = " +
                       std::to_string(info.boards.size()) + " board" + (info.boards.size() == 1 ? "" : "s");
  for (const auto& a : info.axes) header += " x " + a.key + " (" + std::to_string(a.size()) + ")";
  return header;
}

// The `boot` command line that repeats one scenario. Texts from outside go through ShellQuote, so
// the line can be pasted into a shell whatever they hold. The sets keep their order, and --boots
// is left out for one boot, which is the command's default.
std::string ReproCommand(const std::string& program, const std::string& board_path, const Scenario& s,
                         const std::vector<std::string>& faults, const std::string& image) {
  std::string cmd = ShellQuote(program) + " boot " + ShellQuote(board_path);
  for (const auto& set : s.sets) cmd += " --set " + ShellQuote(set);
  for (const auto& f : faults) cmd += " --fault " + ShellQuote(f);
  if (!image.empty()) cmd += " --image " + ShellQuote(image);
  if (s.boots > 1) cmd += " --boots " + std::to_string(s.boots);
  return cmd;
}

// The returned reference points into the map and dies when a later call empties it, so callers
// that need several changes must copy each one. A text that BoardChange::Set refuses throws before
// anything is stored, and is parsed again when asked for again.
const BoardChange& ChangeCache::Get(const std::string& set) {
  auto at = changes_.find(set);
  if (at == changes_.end()) {
    // An axis of many values (a range) must not fill a worker's memory.
    if (changes_.size() >= kMaxChanges) changes_.clear();
    at = changes_.emplace(set, BoardChange::Set(set)).first;
  }
  return at->second;
}

// For a single scenario: the cache lives just for this call. Callers with many scenarios pass
// their own to the next overload.
MatrixRecord RunScenario(const Board& base, const Scenario& s) {
  ChangeCache cache;
  return RunScenario(base, s, cache);
}

MatrixRecord RunScenario(const Board& base, const Scenario& s, ChangeCache& cache) {
  MatrixRecord out;
  // With a single number of boots the callback is called once, so `out` ends up as that scenario's
  // record.
  RunScenarioBoots(base, s.sets, {s.boots}, cache, [&](size_t, MatrixRecord r) { out = std::move(r); });
  return out;
}

// Boots one board up to the largest number in `boots` and gives a record at each number listed, so
// the counts of a group share their boots: {1, 2} takes two boots, not three. The numbers must be
// at least 1 and rise strictly, or the loop would wait for a boot number that has already passed.
void RunScenarioBoots(const Board& base, const std::vector<std::string>& sets, const std::vector<int>& boots,
                      ChangeCache& cache, const std::function<void(size_t, MatrixRecord)>& record,
                      const EntryRunner& entry) {
  // Host time runs from here for all the records, so the one for two boots includes the first boot
  // and the setting up of the board.
  auto start = std::chrono::steady_clock::now();
  auto host_us = [&] {
    return RoundedUs(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  };
  size_t given = 0;  // records given so far
  // A record for every number of boots not yet reached.
  auto rest = [&](MatrixRecord r) {
    // Used when an exception ends the run: the same record goes out for each number still open, so
    // the caller gets exactly one per entry of `boots`. Records given before the exception stand.
    for (r.host_us = host_us(); given < boots.size();) record(given++, r);
  };
  try {
    std::vector<BoardChange> changes;
    changes.reserve(sets.size());
    // Each change is copied at once, because the reference from Get may not survive the next Get.
    for (const auto& set : sets) changes.push_back(cache.Get(set));
    // The changes go onto a copy; the base board is shared by other scenarios and must stay as
    // loaded.
    Board board = base;
    board.Apply(changes);
    // One store for all the boots: what the first writes is there for the second, which is what
    // makes a second boot differ from a repeated first.
    VariableStore store;
    SeedVariables(board, store);
    // Once set it stays set, so a record also tells of a stop in an earlier boot. The boots go on
    // after one.
    bool stopped = false;
    for (int i = 1; given < boots.size(); ++i) {
      Boot run = RunBoot(board, &store, entry);
      stopped |= run.stopped();
      // Boots between the listed numbers still run, for their effect on the store, but leave no
      // record.
      if (i != boots[given]) continue;
      // A record reads none of the outcome's timing or sections: only its part is worked out.
      MatrixRecord r = RecordOf(OutcomeOf(run, OutcomeParts::kRecord), stopped);
      r.host_us = host_us();
      record(given++, std::move(r));
    }
  } catch (const std::exception& e) {
    // The emulated image's faults outside a guest call (EmulationFault: the
    // processor could not be set up) end the boot as a store to flash does.
    if (entry && !dynamic_cast<const BoardError*>(&e)) return rest(FaultRecord(e.what()));
    // What `linkforge-sim boot` refuses with exit status 2.
    rest(RefusedRecord(dynamic_cast<const BoardError*>(&e) ? std::string(e.what())
                                                          : std::string("the model could not run: ") + e.what()));
  }
}

// Looks for a key the board does not know, trying values on copies of the probe. Other refusals
// are passed over here, since the key may be right and just the value wrong; RefusedAxisValues
// reports those.
std::optional<std::string> UnknownAxisKey(const Board& probe, const std::vector<Axis>& axes) {
  for (const Axis& a : axes) {
    // Boots is no board key, and the generation words mean nothing to a board until AxisSet has
    // turned them into a device ID.
    if (a.key == kBootsAxis || a.generation) continue;
    for (size_t i = 0, n = a.size(); i < n; ++i) {
      std::string v = a.value(i);
      try {
        Board b = probe;
        b.Set(a.key + "=" + v);
        // A plain value accepted once shows the key is known; a table or
        // array may name keys of its own, so each is tried.
        if (v.front() != '{' && v.front() != '[') break;
      } catch (const BoardError& e) {
        if (e.unknown_key) return "--axis " + a.key + ": " + e.what();
      }
    }
  }
  return std::nullopt;
}

namespace {

// A board's refusal of one value, said without the value: the board's file
// name, the key and the value's own text left out, so that the values one
// rule refuses make one group.
std::string WithoutValue(std::string message, const std::string& path, const std::string& key,
                         const std::string& value) {
  // The order follows the nesting of the message, outermost first: once the path is gone, the
  // --set or key prefix stands at the front and can be matched in turn.
  for (const std::string& prefix : {path + ": ", "--set " + key + ": ", key + ": "}) {
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  }
  size_t note = message.find(" (from --set ");
  // Cut only when the message ends in a bracket, as the note then reaches to its end and nothing
  // after it is lost.
  if (note != std::string::npos && message.back() == ')') message.erase(note);
  // The board's hint for a bare word names the value; the matrix gives its
  // own, in --axis terms.
  size_t hint = message.find(" (a string is quoted: ");
  if (hint != std::string::npos && message.back() == ')') message.erase(hint);
  // The value's first appearance as a word of its own.
  auto word = [](char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '.'; };
  // For the value 16, "expected an integer 0..15, found 16" loses its last word. The value 15 does
  // not match inside "0..15", because a dot counts as part of a word, except a full stop that ends
  // the sentence.
  for (size_t at = message.find(value); at != std::string::npos; at = message.find(value, at + 1)) {
    size_t end = at + value.size();
    if ((at > 0 && word(message[at - 1])) || (end < message.size() && word(message[end]) &&
                                              !(message[end] == '.' && (end + 1 == message.size() || message[end + 1] == ' ')))) {
      continue;
    }
    message.erase(at, value.size());
    while (at < message.size() && message[at] == ' ' && (at == 0 || message[at - 1] == ' ')) message.erase(at, 1);
    break;
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  // "expected an integer 0..15, found x" without its value.
  const std::string found = ", found";
  // With the value gone the message ends in a dangling ", found". Dropping that leaves "expected
  // an integer 0..15", the same text for each value the rule refuses.
  if (message.size() > found.size() && message.compare(message.size() - found.size(), found.size(), found) == 0) {
    message.erase(message.size() - found.size());
  }
  return message;
}

}  // namespace

// Tries each axis value by itself on each board and gathers the refusals by axis and reason, so
// that a long range refused by one rule gives one line. Values are not tried in combination; a
// clash between two axes shows up only when its scenario runs. The first three arguments are
// parallel, one entry per board.
std::optional<std::string> RefusedAxisValues(const std::vector<const Board*>& boards,
                                             const std::vector<std::string>& paths,
                                             const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes) {
  struct Group {
    size_t axis;
    std::string problem;
    std::map<size_t, size_t> runs;  // the values refused: first index -> last, neighbours joined
    std::vector<size_t> boards;
  };
  std::vector<Group> groups;
  std::map<std::pair<size_t, std::string>, size_t> group_at;
  for (size_t b = 0; b < boards.size(); ++b) {
    for (size_t a = 0; a < axes.size(); ++a) {
      const Axis& axis = axes[a];
      if (axis.key == kBootsAxis) continue;
      for (size_t i = 0, n = axis.size(); i < n; ++i) {
        std::string set = AxisSet(axis, i, device_ids[b]);
        try {
          // A fresh copy for each value, so that one try cannot affect the next.
          Board board = *boards[b];
          board.Apply({BoardChange::Set(set)});
          continue;
        } catch (const BoardError& e) {
          std::string problem = WithoutValue(e.what(), paths[b], axis.key, set.substr(axis.key.size() + 1));
          // The index is the place a new group would take. It is stored only if the pair is new,
          // and the group is then appended at that very place.
          auto [at, fresh] = group_at.emplace(std::pair{a, problem}, groups.size());
          if (fresh) groups.push_back({a, problem, {}, {}});
          Group& g = groups[at->second];
          // Boards are visited in order, so comparing with the last one listed is enough to avoid
          // duplicates.
          if (g.boards.empty() || g.boards.back() != b) g.boards.push_back(b);
          // Values come in order on each board: most join the last run.
          auto next = g.runs.upper_bound(i);
          // The run before i takes it in if it covers i or ends right before it: 3..5 and 6 give
          // 3..6, while 8 starts a run of its own. A run grows only as far as i, which lies before
          // the next run's start, so runs never overlap and no value is counted twice below.
          if (next != g.runs.begin() && std::prev(next)->second + 1 >= i) {
            auto prev = std::prev(next);
            // On a later board i may lie inside a run already found, which must not shrink.
            prev->second = std::max(prev->second, i);
          } else {
            next = g.runs.emplace(i, i).first;
          }
        }
      }
    }
  }
  if (groups.empty()) return std::nullopt;
  std::string out;
  for (const Group& g : groups) {
    const Axis& axis = axes[g.axis];
    constexpr size_t kShown = 4;
    size_t values = 0, shown = 0;
    std::string list;
    for (const auto& [first, last] : g.runs) {
      // Summed over all runs, also those past kShown that the list leaves out.
      values += last - first + 1;
      if (shown++ < kShown) {
        list += (list.empty() ? "" : ", ") + axis.value(first) + (last > first ? ".." + axis.value(last) : "");
      }
    }
    if (g.runs.size() > kShown) list += " and " + std::to_string(g.runs.size() - kShown) + " more";
    std::string by = g.boards.size() == 1 ? paths[g.boards[0]] : std::to_string(g.boards.size()) + " boards";
    out += (out.empty() ? "" : "; ") + std::string("--axis ") + axis.key + ": " + list + " (" +
           std::to_string(values) + " of " + std::to_string(axis.size()) + " value" + (axis.size() == 1 ? "" : "s") +
           ") refused by " + by + ": " + g.problem;
    // A bare word meant as a string: how to write it.
    std::string first = axis.value(g.runs.begin()->first);
    // Offered only for a value made of bare-key characters, which can be put in quotes without
    // escaping anything.
    if (g.problem.rfind("value is not TOML", 0) == 0 && BareKeyPart(first)) {
      out += " (a TOML string is quoted: --axis '" + axis.key + "=\"" + first + "\"')";
    }
  }
  return out;
}

// The outcome names in the order of the enumeration, built on the first call and kept.
const std::vector<std::string>& MatrixOutcomes() {
  static const std::vector<std::string> outcomes = [] {
    std::vector<std::string> names;
    // Relies on the enumerators being consecutive from kRan to kTimedOut. One added after
    // kTimedOut would be missing from the names --fail-on accepts until this bound is moved.
    for (int o = (int)MatrixOutcome::kRan; o <= (int)MatrixOutcome::kTimedOut; ++o) {
      names.push_back(OutcomeName((MatrixOutcome)o));
    }
    return names;
  }();
  return outcomes;
}

// One unknown name refuses the whole list, and the message gives the names that exist. Spaces are
// trimmed around a name but kept inside it, so "timed out" can be given.
std::optional<std::vector<std::string>> ParseFailOn(const std::string& text, std::string* problem) {
  std::vector<std::string> out;
  for (const std::string& v : SplitValues(text)) {
    const auto& known = MatrixOutcomes();
    if (std::find(known.begin(), known.end(), v) == known.end()) {
      std::string names;
      for (const auto& k : known) names += (names.empty() ? "" : ", ") + k;
      *problem = "--fail-on: \"" + v + "\" is no outcome (" + names + ")";
      return std::nullopt;
    }
    out.push_back(v);
  }
  return out;
}

namespace {

// The codes of both ports in the order they are held. The text serves as the key by which halts
// are grouped, so two halts are one cause only when both lists agree.
std::string HaltCause(const HaltOutcome& halt) {
  std::string s = "POST 0x80 =";
  for (uint32_t v : halt.post80) s += " " + Hex(v, 0);
  s += ", 0x84 =";
  for (uint32_t v : halt.post84) s += " " + Hex(v, 0);
  return s;
}

// Why a scenario failed, in a few words.
std::string FailureCause(const MatrixRecord& r) {
  // Scenarios with equal text form one cause in the tally, so anything added here that varies from
  // run to run would split the groups.
  std::string outcome = OutcomeName(r.outcome);
  if (r.outcome == MatrixOutcome::kHalt && r.halt) return "halt, " + HaltCause(*r.halt);
  // A limit comes before the hang's place: when the run was ended by a bound, that is the cause to
  // name.
  if (r.outcome == MatrixOutcome::kHang && r.limit) return "hang: " + r.limit->message;
  if (r.outcome == MatrixOutcome::kHang && r.hang) return "hang at " + r.hang->where;
  if (r.error) return outcome + ": " + *r.error;
  return outcome;
}

// The median of `n` values counted by key in `counts`, `value` giving a
// key's value: the middle one, or the mean of the two middle ones.
template <typename Key, typename Value>
double Median(const std::map<Key, size_t>& counts, size_t n, Value value) {
  // `n` must be the sum of the counts and at least 1, as n - 1 would wrap for 0. For two times of
  // 1 and two of 4, low is 1 and high is 2, which gives 1 and 4 and a median of 2.5. With an odd n
  // both are the same place.
  size_t low = (n - 1) / 2, high = n / 2, seen = 0;
  double a = 0, b = 0;
  for (const auto& [key, k] : counts) {
    if (seen <= low && low < seen + k) a = value(key);
    if (seen <= high && high < seen + k) {
      b = value(key);
      break;
    }
    seen += k;
  }
  return (a + b) / 2;
}

// One more time counted: exactly while the phase has at most kTimeBins
// distinct times, then neighbours share a count, the lower one's time (the
// highest pair the higher one's, so that both extremes stay exact).
void CountTime(std::map<double, size_t>& h, double us) {
  ++h[us];
  // Up to here the times are exact. Past the limit each pair of neighbours becomes one entry,
  // which halves the map, keeps the sum of the counts and makes the median approximate.
  if (h.size() <= MatrixTally::kTimeBins) return;
  std::map<double, size_t> joined;
  for (auto it = h.begin(); it != h.end();) {
    auto a = it++;
    if (it == h.end()) {
      // An odd entry at the end has no partner and is kept as it is, which also keeps the largest
      // time.
      joined.emplace_hint(joined.end(), a->first, a->second);
      break;
    }
    auto b = it++;
    // Four single times 1, 2, 3, 4 become 1 and 4 with two each: the last pair takes its higher
    // time, the others their lower. Keys come in rising order, so inserting at the end is cheap.
    joined.emplace_hint(joined.end(), it == h.end() ? b->first : a->first, a->second + b->second);
  }
  h.swap(joined);
}

// Values in reading order: numbers by value, then any other text.
bool ReadingOrder(const std::string& a, const std::string& b) {
  // Decimal and hex compare by value, so 9 comes before 0x10, where a comparison of texts would
  // put it after.
  bool hex;
  auto x = ParseInteger(a, &hex), y = ParseInteger(b, &hex);
  if (x && y) return *x < *y;
  // Just one of the two is a number, and it goes first.
  if (x || y) return bool(x);
  return a < b;
}

}  // namespace

// Chooses the axes whose values are counted in bins rather than singly, which bounds the tally's
// memory for long ranges. It belongs before the first Add, since values already counted are not
// regrouped.
void MatrixTally::Bin(const std::vector<Axis>& axes) {
  binned_.clear();
  for (const Axis& a : axes) {
    if (a.key != kBootsAxis && a.size() > kTallyValues) binned_.push_back(a);
  }
}

// The text under which a set is counted: for a binned axis the span of values its bin covers, else
// the set itself. The key must match as spelled and be followed by '=', so that a key which is
// merely the beginning of another does not match.
std::string MatrixTally::Counted(const std::string& set) const {
  for (const Axis& a : binned_) {
    if (set.size() <= a.key.size() || set.compare(0, a.key.size(), a.key) != 0 || set[a.key.size()] != '=') continue;
    auto i = a.find(set.substr(a.key.size() + 1));
    if (!i) return set;
    size_t n = a.size(), bin = *i * kTallyBins / n;
    // The first and last index that the division above puts into this bin, by rounding up. With 10
    // values and 4 bins, index 5 falls in bin 2, which covers 5 to 7.
    size_t first = (bin * n + kTallyBins - 1) / kTallyBins, last = ((bin + 1) * n + kTallyBins - 1) / kTallyBins - 1;
    return a.key + "=" + a.value(first) + (last > first ? ".." + a.value(last) : "");
  }
  return set;
}

// A record that cannot be read throws before anything is counted, so the tally stays consistent.
void MatrixTally::Add(const nlohmann::json& j) {
  std::string problem;
  auto r = FromJson(j, &problem);
  if (!r) throw std::invalid_argument("not a matrix record: " + problem);
  Add(*r);
}

void MatrixTally::Add(const MatrixRecord& r) {
  ++records_;
  if (r.exit == 0) ++exit0_;
  else if (r.exit == 1) ++exit1_;
  else if (r.exit == 2) ++exit2_;
  // A refused scenario, or one without an exit status, fails the matrix whatever --fail-on says.
  // An exit of 1 does not count here: ExitStatus leaves that to the outcomes named.
  if (!r.exit || *r.exit > 1) ++bad_exit_;
  std::string outcome = OutcomeName(r.outcome);
  ++outcomes_[outcome];
  // A missing status is counted as an entry that did not return, unless the scenario was refused
  // with 2 or left no exit status at all.
  if (r.status) ++statuses_[*r.status];
  else if (r.exit && *r.exit != 2) ++statuses_["(entry did not return)"];
  if (r.halt) ++halts_[HaltCause(*r.halt)];
  // A scenario counts once for each register a poll stuck at.
  std::set<std::string> stuck;
  for (const auto& h : r.hangs) stuck.insert("poll stuck at " + h.where);
  // The single hang is used only when the list is empty, so that a record carrying both is not
  // counted by both.
  if (r.hangs.empty() && r.hang) stuck.insert("poll stuck at " + r.hang->where);
  // A bound of the run (the record budget) is a cause of its own.
  if (r.limit) stuck.insert(r.limit->message);
  for (const auto& cause : stuck) ++hangs_[cause];
  for (const auto& p : r.phases) {
    auto at = phase_at_.find(p.name);
    if (at == phase_at_.end()) {
      // The map finds a phase by name while the vector keeps the order of first appearance, in
      // which the summary prints them.
      at = phase_at_.emplace(p.name, phases_.size()).first;
      phases_.push_back({p.name, 0, {}});
    }
    Phase& phase = phases_[at->second];
    ++phase.boots;
    CountTime(phase.us, p.us);
  }
  if (r.virtual_us) {
    virtual_us_ += *r.virtual_us;
    CountTime(boot_us_, *r.virtual_us);
  }
  if (r.host_us) {
    double host = *r.host_us;
    // Zero has no logarithm, so it gets a bin of its own below the others, which Summary reads
    // back as 0.
    ++host_bins_[host > 0 ? (int64_t)std::floor(std::log(host) * kHostBinsPerE) : INT64_MIN];
  }
  std::vector<std::string> values;
  if (!r.board.empty()) values.push_back("board=" + r.board);
  for (const auto& set : r.sets) values.push_back(binned_.empty() ? set : Counted(set));
  if (r.boots > 0) values.push_back("boots=" + std::to_string(r.boots));
  // Done before the return for passing scenarios below: Summary needs the values that passed as
  // well, to tell on how many of them a cause holds.
  for (const auto& v : values) ++by_value_[v][outcome];

  // From here on only failures. A record without an exit status does not equal 0 and so counts as
  // one.
  if (r.exit == 0) return;
  std::string cause = FailureCause(r);
  auto at = cause_at_.find(cause);
  if (at == cause_at_.end()) {
    at = cause_at_.emplace(cause, causes_.size()).first;
    causes_.push_back({cause, 0, {}, outcome, {}});
  }
  Cause& c = causes_[at->second];
  ++c.count;
  for (const auto& v : values) ++c.values[v];
  // The first show_ commands are kept and later ones merely counted, so a cause with thousands of
  // scenarios stays small.
  if (c.commands.size() < show_) c.commands.push_back(r.command);
}

std::vector<MatrixTally::Cause> MatrixTally::FailureCauses() const {
  std::vector<Cause> groups = causes_;
  // The sort is stable, so causes of equal size stay in order of first appearance and the summary
  // of the same records reads the same each time.
  std::stable_sort(groups.begin(), groups.end(), [](const Cause& a, const Cause& b) { return a.count > b.count; });
  return groups;
}

// 1 when a scenario was refused or left no exit status, or when an outcome named in fail_on
// occurred; 0 otherwise. Halts and hangs with exit status 1 therefore pass unless they are named.
int MatrixTally::ExitStatus(const std::vector<std::string>& fail_on) const {
  if (bad_exit_ != 0) return 1;
  for (const auto& outcome : fail_on) {
    auto n = outcomes_.find(outcome);
    if (n != outcomes_.end() && n->second != 0) return 1;
  }
  return 0;
}

std::string MatrixTally::Summary(double wall_seconds, unsigned jobs) const {
  // Looks up without inserting, which operator[] would do and which a const method could not call.
  auto count = [](const std::map<std::string, size_t>& m, const std::string& key) {
    auto n = m.find(key);
    return n == m.end() ? size_t{0} : n->second;
  };
  std::string o = "scenarios: " + std::to_string(records_) + "\n";
  o += "exits: 0 (ran to the end) " + std::to_string(exit0_) + ", 1 (halt, hang or fault) " + std::to_string(exit1_) +
       ", 2 (refused) " + std::to_string(exit2_) + ", crashed " + std::to_string(count(outcomes_, "crashed")) +
       ", timed out " + std::to_string(count(outcomes_, "timed out")) + "\n";
  o += "entry statuses:";
  for (const auto& [name, n] : statuses_) o += " " + name + " " + std::to_string(n) + ";";
  if (statuses_.empty()) o += " (none)";
  o += "\n";
  o += "halts by cause:" + std::string(halts_.empty() ? " none\n" : "\n");
  for (const auto& [cause, n] : halts_) o += "  " + std::to_string(n) + "  " + cause + "\n";
  o += "hangs by cause (scenarios):" + std::string(hangs_.empty() ? " none\n" : "\n");
  for (const auto& [cause, n] : hangs_) o += "  " + std::to_string(n) + "  " + cause + "\n";

  o += "virtual time per phase (us)         boots        min     median        max\n";
  for (const auto& phase : phases_) {
    char line[200];
    // A phase is created together with its first time, so begin() and rbegin() exist here. A name
    // too long for the line is cut by snprintf.
    std::snprintf(line, sizeof line, "  %-28s %9zu %10.3f %10.3f %10.3f\n", phase.name.c_str(), phase.boots,
                  phase.us.begin()->first, Median(phase.us, phase.boots, [](double v) { return v; }),
                  phase.us.rbegin()->first);
    o += line;
  }

  double rate = wall_seconds > 0 ? records_ / wall_seconds : 0;
  o += "host time: " + Fixed(wall_seconds, 3) + " s wall with " + std::to_string(jobs) + " job" +
       (jobs == 1 ? "" : "s") + ", " + Fixed(rate, 1) + " scenarios/s";
  if (!host_bins_.empty()) {
    // Records without a host time are in no bin, so the median needs its own total and not
    // records_.
    size_t timed = 0;
    for (const auto& [bin, n] : host_bins_) timed += n;
    double median = Median(host_bins_, timed, [](int64_t bin) {
      // The middle of the bin on the logarithmic scale, at most about 0.005% off. Bin 69077 gives
      // 999.995 us, printed as 1.000 ms.
      return bin == INT64_MIN ? 0.0 : std::exp((bin + 0.5) / kHostBinsPerE);
    });
    o += ", median " + Fixed(median / 1000, 3) + " ms per scenario";
  }
  o += "; virtual boot time simulated " + Fixed(virtual_us_ / 1e6, 6) + " s, " +
       Fixed(wall_seconds > 0 ? virtual_us_ / 1e6 / wall_seconds : 0, 6) + " s per host second\n";

  // Failing scenarios by cause, the largest group first (then in order of
  // first appearance), each with a few commands that reproduce it.
  size_t failing = records_ - exit0_;
  if (failing != 0) {
    std::vector<Cause> groups = FailureCauses();
    o += "failing scenarios (" + std::to_string(failing) + ") in " + std::to_string(groups.size()) + " cause" +
         (groups.size() == 1 ? "" : "s") + ", at most " + std::to_string(show_) +
         " reproducing commands each (--json keeps every record):\n";
    // What the page says of where a cause lies: the axes on which it holds
    // at some of the values the matrix had, not at every one.
    std::map<std::string, size_t> seen;  // key -> values
    // Keys are brought to one spelling, so that a set and an axis which quote a key differently
    // count as one. The text must hold an '='; both callers check that.
    auto key_of = [](const std::string& text) {
      size_t eq = text.find('=');
      return eq == 5 && text.compare(0, 5, "board") == 0 ? std::string("board") : CanonicalKey(text.substr(0, eq));
    };
    // by_value_ has an entry for each distinct text, passing or failing, so this counts the values
    // the matrix had per key. A binned span counts as one.
    for (const auto& [text, outcomes] : by_value_) {
      if (text.find('=') != std::string::npos) ++seen[key_of(text)];
    }
    for (const auto& g : groups) {
      o += "  " + std::to_string(g.count) + "  [" + g.cause + "]\n";
      std::map<std::string, std::vector<std::pair<std::string, size_t>>> at;
      for (const auto& [text, n] : g.values) {
        size_t eq = text.find('=');
        if (eq != std::string::npos) at[key_of(text)].push_back({text.substr(eq + 1), n});
      }
      std::string where;
      for (auto& [key, values] : at) {
        // A cause seen at each value of an axis says nothing about that axis, so it is left out,
        // as is a key with a single value. A cause at 2 of 10 steppings is printed with those two
        // and "of 10 values".
        if (values.size() >= seen[key]) continue;
        std::sort(values.begin(), values.end(), [](const auto& x, const auto& y) { return ReadingOrder(x.first, y.first); });
        where += std::string(where.empty() ? "" : "; ") + key + " =";
        for (size_t k = 0; k < values.size() && k < 8; ++k) {
          where += (k ? ", " : " ") + values[k].first + " (" + std::to_string(values[k].second) + ")";
        }
        if (values.size() > 8) where += ", and " + std::to_string(values.size() - 8) + " more";
        where += " of " + std::to_string(seen[key]) + " values";
      }
      if (!where.empty()) o += "    only at " + where + "\n";
      for (const auto& command : g.commands) o += "    " + command + "\n";
      if (g.count > g.commands.size()) o += "    ... and " + std::to_string(g.count - g.commands.size()) + " more\n";
    }
  }
  return o;
}

// For records already in memory. Bin is not called, so each value is counted by itself, however
// long the axis.
std::string MatrixSummary(const std::vector<nlohmann::json>& records, double wall_seconds, unsigned jobs,
                          size_t show) {
  MatrixTally tally(show);
  for (const auto& r : records) tally.Add(r);
  return tally.Summary(wall_seconds, jobs);
}

int MatrixExitStatus(const std::vector<nlohmann::json>& records, const std::vector<std::string>& fail_on) {
  // Only the counts matter for the exit status, so no reproducing commands are kept.
  MatrixTally tally(0);
  for (const auto& r : records) tally.Add(r);
  return tally.ExitStatus(fail_on);
}

}  // namespace sim
