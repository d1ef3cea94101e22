/*
 * Turns two kinds of text into checked values: the TOML budgets and the "key: value" record of a
 * suite run. Both go through one bounded file read and report problems by throwing BudgetError
 * with the file's name and, where known, the line. Budgets are validated completely while they are
 * parsed, so the later comparisons do no checking of their own. A caller loads the budgets and the
 * times, looks up the budget that fits the run, then compares each measured figure with its limit.
 */
#include "tests/budgets/budgets.h"

#include <cctype>
#include <cmath>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "sim/files/file_io.h"

namespace budgets {
namespace {

// Reads at most 1 MiB (1u << 20 bytes); a problem the reader returns becomes the exception's text.
std::string Read(const std::string& path, const std::string& what) {
  std::string text;
  sim::ReadOptions options;
  options.limit = 1u << 20;
  options.what = what;
  if (auto problem = sim::ReadWholeFile(path, options, &text)) throw BudgetError(*problem);
  return text;
}

std::string At(const std::string& name, const toml::node& node) {
  std::ostringstream out;
  out << name;
  // toml++ counts lines from 1, so 0 means the node has no known position and the name stands
  // alone.
  if (node.source().begin.line) out << ": line " << node.source().begin.line;
  return out.str();
}

// A table whose keys are all in `known` (an empty list allows any key).
const toml::table& TableOf(const toml::table& parent, const std::string& key, const std::string& entry,
                           const std::string& name, const std::set<std::string>& known = {}) {
  // `key` is looked up in `parent`, while `entry` is the full dotted name used in messages. The
  // result refers into the parsed document and must not outlive it.
  const toml::node* node = parent.get(key);
  if (node == nullptr) throw BudgetError(name + ": no [" + entry + "]");
  const toml::table* table = node->as_table();
  if (table == nullptr) throw BudgetError(At(name, *node) + ": " + entry + " is not a table");
  if (!known.empty()) {
    for (const auto& [k, v] : *table) {
      if (!known.count(std::string(k.str()))) {
        throw BudgetError(At(name, v) + ": " + entry + "." + std::string(k.str()) + " is not a known entry");
      }
    }
  }
  return *table;
}

// A positive limit; `whole` for a count of bytes.
Limit LimitOf(const toml::table& table, const std::string& key, const std::string& entry, const std::string& name,
              bool whole) {
  const toml::node* node = table.get(key);
  if (node == nullptr) throw BudgetError(name + ": no " + entry);
  std::optional<double> value;
  // value_exact does not convert between types, so 3072.0 is refused for a byte count, while a
  // limit in seconds may be written 90 or 90.5.
  if (auto i = node->value_exact<int64_t>()) value = (double)*i;
  if (!whole) {
    if (auto d = node->value_exact<double>()) value = *d;
  }
  if (!value || !std::isfinite(*value) || *value <= 0) {
    throw BudgetError(At(name, *node) + ": " + entry + " must be a positive " + (whole ? "whole number" : "number"));
  }
  return {entry, key, *value};
}

// Writes a key as TOML would need it: the dot in LinkForge.efi forces quotes, giving
// image_bytes."LinkForge.efi", while suite names such as whole stay bare.
std::string QuotedKey(const std::string& key) {
  for (char c : key) {
    if (!(std::isalnum((unsigned char)c) || c == '_' || c == '-')) return "\"" + key + "\"";
  }
  return key;
}

// Default stream formatting drops trailing zeros, so 3072.0 reads as 3072 in a message.
std::string Figure(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

Budgets Parse(const std::string& text, const std::string& name) {
  toml::table doc;
  try {
    doc = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << name << ": line " << e.source().begin.line << ": " << e.description();
    throw BudgetError(msg.str());
  }
  // Unknown names are refused before anything is read, so a misspelt section is reported as such
  // and not as a missing one.
  for (const auto& [k, v] : doc) {
    std::string key(k.str());
    if (key != "image_bytes" && key != "stack_bytes" && key != "suite") {
      throw BudgetError(At(name, v) + ": " + key + " is not a known entry");
    }
  }
  Budgets out;
  const toml::table& images = TableOf(doc, "image_bytes", "image_bytes", name);
  for (const auto& [k, v] : images) {
    std::string file(k.str());
    // The key must be a single path component, so it cannot point to another folder.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
      throw BudgetError(At(name, v) + ": image_bytes." + QuotedKey(file) + ": not a file name");
    }
    out.image_bytes.push_back(LimitOf(images, file, "image_bytes." + QuotedKey(file), name, true));
  }
  if (out.image_bytes.empty()) throw BudgetError(name + ": [image_bytes] names no image");
  const toml::table& stack = TableOf(doc, "stack_bytes", "stack_bytes", name, {"linkforge"});
  out.stack_bytes = LimitOf(stack, "linkforge", "stack_bytes.linkforge", name, true);

  const toml::table& suite = TableOf(doc, "suite", "suite", name);
  out.suite_cores = (unsigned)LimitOf(suite, "cores", "suite.cores", name, true).value;
  const toml::node* preset = suite.get("preset");
  if (preset == nullptr || !preset->is_string() || preset->value_or(std::string()).empty()) {
    throw BudgetError((preset ? At(name, *preset) : name) + ": suite.preset must be a preset's name");
  }
  out.suite_preset = *preset->value<std::string>();
  std::set<std::string> arguments;
  for (const auto& [k, v] : suite) {
    std::string key(k.str());
    // The two settings share the [suite] table with the budgets; each remaining key must be a
    // table of its own.
    if (key == "cores" || key == "preset") continue;
    std::string entry = "suite." + QuotedKey(key);
    const toml::table& t = TableOf(suite, key, entry, name, {"ctest_arguments", "wall_seconds", "cpu_seconds"});
    const toml::node* args = t.get("ctest_arguments");
    if (args == nullptr || !args->is_string()) {
      throw BudgetError((args ? At(name, *args) : At(name, v)) + ": " + entry + ".ctest_arguments must be a string");
    }
    SuiteBudget b{entry, *args->value<std::string>(), LimitOf(t, "wall_seconds", entry + ".wall_seconds", name, false),
                  LimitOf(t, "cpu_seconds", entry + ".cpu_seconds", name, false)};
    // No two budgets may have the same arguments, which is why SuiteBudgetOf can stop at its first
    // match.
    if (!arguments.insert(b.ctest_arguments).second) {
      throw BudgetError(At(name, *args) + ": " + entry + ": a second budget for ctest arguments \"" +
                        b.ctest_arguments + "\"");
    }
    out.suites.push_back(std::move(b));
  }
  return out;
}

Budgets Load(const std::string& path) { return Parse(Read(path, "the budgets file"), path); }

std::optional<std::string> Over(const Limit& limit, double measured, const std::string& unit) {
  // A figure equal to the limit passes: 3072 against 3072 is within budget, 3073 is over. A NaN
  // fails the comparison and so counts as over.
  if (measured <= limit.value) return std::nullopt;
  return limit.entry + ": " + Figure(measured) + " " + unit + " is over its budget of " + Figure(limit.value) + " " +
         unit;
}

SuiteTimes ParseSuiteTimes(const std::string& text, const std::string& name) {
  SuiteTimes out;
  std::set<std::string> seen;
  std::istringstream in(text);
  std::string line;
  unsigned number = 0;
  // Returns the error for the caller to throw; `number` is captured by reference, so the message
  // names the line being read.
  auto bad = [&](const std::string& what) {
    return BudgetError(name + ": line " + std::to_string(number) + ": " + what);
  };
  auto count = [&](const std::string& v, const std::string& key) {
    size_t used = 0;
    unsigned long n = 0;
    try {
      n = std::stoul(v, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoul stops at the first odd character and accepts a minus sign by wrapping around, so "12x"
    // and "-1" need these checks. Empty text makes it throw, which leaves `used` at 0 and ends the
    // test before v[0] is read.
    if (used == 0 || used != v.size() || v[0] == '-') throw bad(key + " is not a count: \"" + v + "\"");
    return (unsigned)n;
  };
  auto seconds = [&](const std::string& v, const std::string& key) {
    size_t used = 0;
    double d = 0;
    try {
      d = std::stod(v, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stod also accepts "inf" and "nan", which would make a later comparison meaningless, hence
    // the finite check.
    if (used == 0 || used != v.size() || !std::isfinite(d) || d < 0) throw bad(key + " is not seconds: \"" + v + "\"");
    return d;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == ' ') continue;  // the longest tests, indented
    // Only the first colon splits the line, so a value may contain more of them.
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw bad("not \"key: value\"");
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // Every key is noted, but one not handled below is otherwise ignored; when a key repeats, its
    // last value stays.
    seen.insert(key);
    if (key == "preset") {
      out.preset = value;
    } else if (key == "ctest arguments") {
      out.ctest_arguments = value;
    } else if (key == "cores") {
      // The text up to the first space is the count, here 2; with no space the whole value is
      // taken.
      out.cores = count(value.substr(0, value.find(' ')), key);  // "2 of 15"
    } else if (key == "load average at start") {
      out.load_average = value;
    } else if (key == "tests") {
      out.tests = count(value, key);
    } else if (key == "failed") {
      out.failed = count(value, key);
    } else if (key == "wall s") {
      out.wall_seconds = seconds(value, key);
    } else if (key == "cpu s") {
      out.cpu_seconds = seconds(value, key);
    }
  }
  // These lines choose the budget or are measured against it, so a default must not stand in for
  // them. The load average and the test counts may be missing and then keep their defaults.
  for (const char* key : {"preset", "ctest arguments", "cores", "wall s", "cpu s"}) {
    if (!seen.count(key)) throw BudgetError(name + ": no \"" + key + ":\" line");
  }
  return out;
}

SuiteTimes ReadSuiteTimes(const std::string& path) { return ParseSuiteTimes(Read(path, "the suite's times"), path); }

// The pointer refers into `budgets.suites`, so it holds only while `budgets` lives and its list is
// unchanged. Arguments are compared as exact text: the same options in another order find no
// budget.
const SuiteBudget* SuiteBudgetOf(const Budgets& budgets, const SuiteTimes& times) {
  if (times.cores != budgets.suite_cores || times.preset != budgets.suite_preset) return nullptr;
  for (const auto& s : budgets.suites) {
    if (s.ctest_arguments == times.ctest_arguments) return &s;
  }
  return nullptr;
}

}  // namespace budgets
