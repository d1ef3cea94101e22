// linkforge-sim diff: a structural comparison of two boot reports.
#include "tools/linkforge-sim/report_diff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <unordered_map>

#include "sim/files/file_io.h"
#include "sim/files/text.h"

namespace simtool {
namespace {

using nlohmann::json;

// Reports stay shallow; anything deeper is not one (and would only cost stack).
constexpr int kMaxDepth = 64;
// --boots 1000 with every section stays well below this.
constexpr size_t kMaxReportBytes = size_t{512} << 20;

// Fields that name an element of a list, in the order they are tried: a list
// whose elements all carry one of them, with distinct values, is compared
// element by element under that name.
constexpr const char* kKeyFields[] = {"port", "name", "bundle", "entry", "device", "lane", "path", "preset", "id"};

class Differ {
 public:
  explicit Differ(const DiffOptions& options) : options_(options) {}

  void Compare(const std::string& path, const json& a, const json& b) {
    // Ignoring a path drops everything below it, since the walk stops here.
    if (Ignored(path)) return;
    // Equal subtrees end here, so the steps below only ever see values that differ.
    if (a == b) return;
    if (a.is_object() && b.is_object()) return CompareObjects(path, a, b);
    if (a.is_array() && b.is_array()) return CompareArrays(path, a, b);
    // Both sides have to look like hex; a hex string against any other value is shown whole.
    if (a.is_string() && b.is_string() && IsHexBytes(a.get_ref<const std::string&>()) &&
        IsHexBytes(b.get_ref<const std::string&>())) {
      return CompareBytes(path, a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    }
    Line(path, Show(a) + " -> " + Show(b) + Delta(path, a, b));
  }

  // Filled in the order the walk meets the differences; DiffReports takes it once Compare returns.
  std::vector<std::string> lines;

 private:
  bool Ignored(const std::string& path) const {
    for (const auto& prefix : options_.ignore) {
      // A prefix counts only if it ends where a path component ends: "phases" covers "phases" and
      // "phases[x].us" but not "phases_total". An empty prefix matches the root path and so drops
      // the whole comparison.
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      if (path.size() == prefix.size() || path[prefix.size()] == '.' || path[prefix.size()] == '[') return true;
    }
    return false;
  }

  // A path is made of the report's keys and labels, which may hold any
  // character: they are escaped as the values are (Show), so that no
  // control character reaches the terminal.
  void Line(const std::string& path, const std::string& text) { lines.push_back(Escaped(path) + ": " + text); }

  // A key or label as JSON writes it inside its quotes, and the controls
  // JSON leaves as they are (DEL, U+0080..U+009F) escaped too.
  static std::string Escaped(const std::string& text) {
    bool plain = true;
    for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain) return text;
    std::string quoted = json(text).dump();
    return sim::EscapeControls(quoted.substr(1, quoted.size() - 2));
  }

  static std::string Join(const std::string& path, const std::string& key) {
    // The root path is empty, so top-level keys get no leading dot.
    return path.empty() ? key : path + "." + key;
  }

  void CompareObjects(const std::string& path, const json& a, const json& b) {
    for (const auto& [key, value] : a.items()) {
      const std::string child = Join(path, key);
      if (!b.contains(key)) {
        if (!Ignored(child)) Line(child, "only in A: " + Show(value));
      } else if (auto why = Cause(key, value, b); why && !Ignored(child)) {
        Line(child, Show(value) + " -> " + Show(b.at(key)) + *why);
      } else {
        Compare(child, value, b.at(key));
      }
    }
    for (const auto& [key, value] : b.items()) {
      const std::string child = Join(path, key);
      if (!a.contains(key) && !Ignored(child)) Line(child, "only in B: " + Show(value));
    }
  }

  // A port's speed or width that changed, with what bounds it in B (the
  // report's `speed_limit` and `width_limit`): " (speed limit card: ...)".
  static std::optional<std::string> Cause(const std::string& key, const json& a, const json& b) {
    if (key != "speed" && key != "width") return std::nullopt;
    const json& now = b.at(key);
    if (a == now || a.is_structured() || now.is_structured()) return std::nullopt;
    auto word = b.find(key + "_limit"), text = b.find(key + "_limit_text");
    if (word == b.end() || !word->is_string()) return std::nullopt;
    std::string why = " (" + key + " limit " + sim::EscapeControls(word->get<std::string>());
    if (text != b.end() && text->is_string()) why += ": " + sim::EscapeControls(text->get<std::string>());
    return why + ")";
  }

  // Each element of a list by its label.
  using Index = std::unordered_map<std::string, const json*>;

  // The field that names each element of both lists, if there is one, and
  // both lists indexed by it: each list is walked once per field tried.
  static std::optional<std::string> KeyField(const json& a, const json& b, Index* index_a, Index* index_b) {
    if (a.empty() && b.empty()) return std::nullopt;
    for (const char* field : kKeyFields) {
      bool usable = true;
      for (auto [list, index] : {std::pair{&a, index_a}, {&b, index_b}}) {
        index->clear();
        index->reserve(list->size());
        for (const auto& e : *list) {
          if (!e.is_object()) return std::nullopt;  // no field names it
          auto at = e.find(field);
          if (at == e.end() || at->is_structured() || at->is_null() || !index->emplace(Label(*at), &e).second) {
            usable = false;
            break;
          }
        }
        if (!usable) break;
      }
      if (usable) return field;
    }
    return std::nullopt;
  }

  // Strings go without their quotes, so the number 1 and the string "1" get the same label and
  // count as a repeat in KeyField.
  static std::string Label(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

  void CompareArrays(const std::string& path, const json& a, const json& b) {
    Index index_a, index_b;
    if (auto field = KeyField(a, b, &index_a, &index_b)) {
      // In the order of A, then what only B has in the order of B.
      for (const auto& e : a) {
        const std::string label = Label(e.at(*field));
        const std::string child = path + "[" + label + "]";
        if (auto other = index_b.find(label); other != index_b.end()) {
          Compare(child, e, *other->second);
        } else if (!Ignored(child)) {
          Line(child, "only in A");
        }
      }
      for (const auto& e : b) {
        const std::string label = Label(e.at(*field));
        const std::string child = path + "[" + label + "]";
        if (index_a.count(label) == 0 && !Ignored(child)) Line(child, "only in B");
      }
      return;
    }
    const bool scalars = std::none_of(a.begin(), a.end(), [](const json& e) { return e.is_structured(); }) &&
                         std::none_of(b.begin(), b.end(), [](const json& e) { return e.is_structured(); });
    if (scalars && a.size() != b.size()) {
      Line(path, Show(a) + " -> " + Show(b));
      return;
    }
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) Compare(path + "[" + std::to_string(i) + "]", a[i], b[i]);
    for (size_t i = common; i < a.size(); ++i) Line(path + "[" + std::to_string(i) + "]", "only in A");
    for (size_t i = common; i < b.size(); ++i) Line(path + "[" + std::to_string(i) + "]", "only in B");
  }

  // HOB and variable images: hex strings compared byte by byte, each run of
  // changed bytes on one line with its offsets.
  static bool IsHexBytes(const std::string& s) {
    // At least four bytes, in lowercase digits. A string of eight decimal digits qualifies too.
    return s.size() >= 8 && s.size() % 2 == 0 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  void CompareBytes(const std::string& path, const std::string& a, const std::string& b) {
    // Two digits make a byte, so byte i starts at character 2 * i. When the lengths differ, only
    // the bytes both sides have are compared.
    const size_t na = a.size() / 2, nb = b.size() / 2;
    if (na != nb) Line(path, std::to_string(na) + " bytes -> " + std::to_string(nb) + " bytes");
    const size_t common = std::min(na, nb);
    for (size_t i = 0; i < common;) {
      if (a.compare(2 * i, 2, b, 2 * i, 2) == 0) {
        ++i;
        continue;
      }
      // Extends the run to the first equal byte. For 00112233 against 00aabb33 it goes from i = 1
      // to end = 3, giving "bytes 1..2: 1122 -> aabb"; the printed range includes its last byte.
      size_t end = i;
      while (end < common && a.compare(2 * end, 2, b, 2 * end, 2) != 0) ++end;
      const std::string where = end - i == 1 ? "byte " + std::to_string(i)
                                             : "bytes " + std::to_string(i) + ".." + std::to_string(end - 1);
      Line(path + " " + where, a.substr(2 * i, 2 * (end - i)) + " -> " + b.substr(2 * i, 2 * (end - i)));
      i = end;
    }
  }

  // A value as JSON writes it, on one line (JSON escapes the C0 controls;
  // DEL and U+0080..U+009F too), cut to a width without splitting a
  // character.
  static std::string Show(const json& v) {
    std::string s = sim::EscapeControls(v.dump());
    constexpr size_t kWidth = 100;
    if (s.size() > kWidth) {
      size_t cut = kWidth - 3;
      while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80) --cut;
      s = s.substr(0, cut) + "...";
    }
    return s;
  }

  // Times (keys ending in _us, a timestamp's `us`) also show the change.
  static std::string Delta(const std::string& path, const json& a, const json& b) {
    if (!a.is_number() || !b.is_number()) return "";
    if (path.size() < 3 || (path.compare(path.size() - 3, 3, "_us") != 0 && path.compare(path.size() - 3, 3, ".us") != 0)) {
      return "";
    }
    const double d = b.get<double>() - a.get<double>();
    char text[64];
    std::snprintf(text, sizeof text, "%+.3f", d);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return " (" + s + " us)";
  }

  // A reference, so the options must outlive the Differ.
  const DiffOptions& options_;

 public:
  // Every path Compare can name in one report, lists both by position and
  // (when their elements carry a naming field) by label: what --ignore may name.
  static void Paths(const std::string& path, const json& j, std::set<std::string>* out) {
    if (!path.empty()) out->insert(path);
    if (j.is_object()) {
      for (const auto& [key, value] : j.items()) Paths(Join(path, key), value, out);
    } else if (j.is_array()) {
      Index index, same;
      std::optional<std::string> field = KeyField(j, j, &index, &same);
      for (size_t i = 0; i < j.size(); ++i) {
        Paths(path + "[" + std::to_string(i) + "]", j[i], out);
        if (field) Paths(path + "[" + Label(j[i].at(*field)) + "]", j[i], out);
      }
    }
  }
};

// A boot's report (boot --json) has its entry status and phases; a matrix
// record has them too, and the outcome no boot report has.
bool IsReport(const json& j) {
  return j.is_object() && j.contains("status") && j.contains("phases") && !j.contains("outcome");
}

// What a JSON file that is no boot report looks like it is, for the refusal.
std::string WhatItIs(const json& j) {
  auto record = [](const json& e) { return e.is_object() && e.contains("outcome") && e.contains("sets"); };
  if ((j.is_array() && !j.empty() && std::all_of(j.begin(), j.end(), record)) ||
      (j.is_object() && j.contains("matrix") && j.contains("records")) || record(j)) {
    return "matrix records (matrix --json), not a boot report";
  }
  return "not a linkforge-sim boot report";
}

// Whether the text's lists and objects nest deeper than `limit`, strings
// skipped. Checked before parsing: the library's parser with a callback
// (which could count the depth) rescans a list at the end of each of its
// objects, quadratic in a long list of phases.
bool NestsDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A report file's boots, or the problem.
std::optional<std::string> LoadReport(const std::string& path, std::vector<json>* boots) {
  sim::ReadOptions read;
  read.limit = kMaxReportBytes;
  read.what = "the report";
  std::string text;
  if (auto problem = sim::ReadWholeFile(path, read, &text)) return problem;
  if (NestsDeeperThan(text, kMaxDepth)) {
    return path + ": nested deeper than any report (" + std::to_string(kMaxDepth) + " levels)";
  }
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return path + ": not JSON";
  if (IsReport(parsed)) {
    boots->push_back(std::move(parsed));
    return std::nullopt;
  }
  if (parsed.is_array() && !parsed.empty() && std::all_of(parsed.begin(), parsed.end(), IsReport)) {
    for (auto& boot : parsed) boots->push_back(std::move(boot));
    return std::nullopt;
  }
  return path + ": " + WhatItIs(parsed) + " (diff compares the output of boot --json)";
}

}  // namespace

std::vector<std::string> DiffReports(const json& a, const json& b, const DiffOptions& given) {
  DiffOptions options = given;
  if (!options.source) options.ignore.push_back("source");
  auto as_boots = [](const json& j) { return j.is_array() ? j : json::array({j}); };
  const json boots_a = as_boots(a), boots_b = as_boots(b);
  std::vector<std::string> lines;
  if (boots_a.size() != boots_b.size()) {
    lines.push_back("boots: " + std::to_string(boots_a.size()) + " -> " + std::to_string(boots_b.size()));
  }
  const size_t common = std::min(boots_a.size(), boots_b.size());
  const bool several = std::max(boots_a.size(), boots_b.size()) > 1;
  for (size_t i = 0; i < common; ++i) {
    Differ differ(options);
    differ.Compare("", boots_a[i], boots_b[i]);
    for (auto& line : differ.lines) {
      lines.push_back(several ? "boot " + std::to_string(i + 1) + ": " + line : std::move(line));
    }
  }
  return lines;
}

int RunDiff(const std::string& a_path, const std::string& b_path, const DiffOptions& options, std::ostream& out,
            std::ostream& err) {
  std::vector<json> a, b;
  for (auto [path, boots] : {std::pair{&a_path, &a}, {&b_path, &b}}) {
    if (auto problem = LoadReport(*path, boots)) {
      err << "linkforge-sim: " << sim::EscapeControls(*problem) << "\n";
      return 2;
    }
  }
  // An --ignore that names nothing in either report is a mistake (a typo
  // would ignore nothing): refused, with the nearest path there is.
  if (!options.ignore.empty()) {
    std::set<std::string> paths;
    for (const auto* boots : {&a, &b}) {
      for (const auto& boot : *boots) Differ::Paths("", boot, &paths);
    }
    for (const auto& name : options.ignore) {
      bool known = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return p.compare(0, name.size(), name) == 0 &&
               (p.size() == name.size() || p[name.size()] == '.' || p[name.size()] == '[');
      });
      if (known) continue;
      std::string nearest;
      size_t best = SIZE_MAX;
      for (const auto& p : paths) {
        size_t d = sim::EditDistance(name, p);
        if (d < best || (d == best && p.size() < nearest.size())) best = d, nearest = p;
      }
      err << "linkforge-sim: --ignore " << sim::EscapeControls(name) << ": no such path in either report"
          << (nearest.empty() ? "" : " (did you mean " + sim::EscapeControls(nearest) + "?)") << "\n";
      return 2;
    }
  }
  auto whole = [](std::vector<json>& boots) { return boots.size() == 1 ? boots[0] : json(boots); };
  const auto lines = DiffReports(whole(a), whole(b), options);
  if (lines.empty()) return 0;
  if (options.brief) {
    out << "reports " << sim::EscapeControls(a_path) << " and " << sim::EscapeControls(b_path) << " differ\n";
  } else {
    out << "--- " << sim::EscapeControls(a_path) << "\n+++ " << sim::EscapeControls(b_path) << "\n";
    for (const auto& line : lines) out << line << "\n";
  }
  out.flush();
  if (!out) {
    err << "linkforge-sim: cannot write the differences to standard output\n";
    return 2;
  }
  return 1;
}

}  // namespace simtool
