// Board file parsing, validation and `--set` overrides.
#include "sim/board/board.h"

#include "sim/board/sections.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "sim/files/data_files.h"
#include "sim/files/file_io.h"
#include "sim/files/hex.h"
#include "sim/files/words.h"

namespace sim {

// Turns board text into a validated TOML document and applies overrides to it. Load reads a file
// and hands it to Parse, which checks the nesting depth, runs the TOML parser, parses the named
// base the same way, merges the board's keys over it and validates the result. Overrides are
// parsed into assignments first; Apply then writes them one after another into a copy, rechecking
// what each touched, and swaps the copy in once the platform check passes. The document and the
// record of overridden keys are the shared state: the typed readers use the first, SetNote the
// second.
std::string DefaultBoardPath() { return (DataDir() / "boards" / "default.toml").string(); }

namespace {

// Does not follow symbolic links, so a dangling link counts as present and the later read reports
// it, instead of the search moving on to another candidate. A status error counts as absent.
bool Exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::string FindBoardFile(const std::string& name, const std::string& folder) {
  if (name.empty()) return name;
  const std::filesystem::path given(name);
  const std::filesystem::path here = given.is_absolute() || folder.empty() ? given : std::filesystem::path(folder) / given;
  // Order decides the winner. For "lab" named from folder "/b" the tries are /b/lab, /b/lab.toml,
  // then boards/lab and boards/lab.toml under the data directory. An absolute name gets no shipped
  // candidates.
  std::vector<std::filesystem::path> candidates = {here};
  // concat changes the path it is called on, so a temporary copy is extended and `here` stays
  // usable as the fallback result.
  if (!given.has_extension()) candidates.push_back(std::filesystem::path(here).concat(".toml"));
  if (given.is_relative()) {
    const std::filesystem::path shipped = DataDir() / "boards" / given;
    candidates.push_back(shipped);
    if (!given.has_extension()) candidates.push_back(std::filesystem::path(shipped).concat(".toml"));
  }
  for (const auto& c : candidates) {
    if (Exists(c)) return c.string();
  }
  return here.string();
}

std::string BoardPurpose(const std::string& path) {
  ReadOptions options;
  options.limit = Board::kMaxFileSize;
  std::string text;
  // A returned value from ReadWholeFile is a problem text, so true here means the read failed.
  if (ReadWholeFile(path, options, &text)) return "";
  auto trim = [](const std::string& t) {
    size_t b = t.find_first_not_of(" \t\r"), e = t.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  };
  // The opening comment's lines, up to its first sentence's end.
  std::istringstream in(text);
  std::string line, comment;
  while (std::getline(in, line)) {
    line = trim(line);
    // Blank lines are skipped before the comment begins; once it has text, a blank line ends it,
    // as does a lone "#" below.
    if (line.empty() && comment.empty()) continue;
    if (line.empty() || line[0] != '#') break;
    line = trim(line.substr(1));
    if (line.empty()) break;
    comment += (comment.empty() ? "" : " ") + line;
    // The added space lets a period at the very end of a line close the sentence, while the one in
    // "1.2" does not. "Board A. More" finds index 7 and returns the first 8 characters, "Board
    // A.".
    const size_t end = (comment + " ").find(". ");
    if (end != std::string::npos) return comment.substr(0, end + 1);
  }
  return comment;
}

std::vector<std::string> ShippedBoardPaths(ShippedSet set) {
  std::filesystem::path dir = std::filesystem::path(DefaultBoardPath()).parent_path();
  std::vector<std::filesystem::path> dirs = {dir};
  if (set == ShippedSet::kBoardsAndFaults) dirs.push_back(dir / "faults");
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    // With the error code passed, a folder that cannot be opened yields an empty range and adds no
    // boards. The walk does not descend, which is why the faults folder is listed separately.
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
      if (e.is_regular_file() && e.path().extension() == ".toml") out.push_back(e.path().string());
    }
  }
  // Directory iteration has no specified order; sorting the whole paths makes the result
  // repeatable across both folders.
  std::sort(out.begin(), out.end());
  return out;
}

std::string DescribeNode(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::integer: return std::to_string(n.as_integer()->get());
    case toml::node_type::boolean: return n.as_boolean()->get() ? "true" : "false";
    // Assign searches error texts for exactly this quoted form, after "found ", to take the quotes
    // off a bare word. Change the two together.
    case toml::node_type::string: return "\"" + std::string(n.as_string()->get()) + "\"";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::floating_point: return "a float";
    default: return "a date/time";
  }
}

namespace {

// "0..255", "0..0xFFFFFFFF": a wide all-ones bound in hex, as registers are written.
std::string RangeText(int64_t min, int64_t max) {
  auto text = [](int64_t v) {
    // A value is all ones in binary when v & (v + 1) is zero: 0xFFFFFFFF & 0x100000000 is 0, so it
    // prints in hex. 0x10000 & 0x10001 is not 0 and prints as 65536. Anything below 0x10000, 65535
    // included, stays decimal.
    if (v < 0x10000 || (v & (v + 1)) != 0) return std::to_string(v);
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  return text(min) + ".." + text(max);
}

}  // namespace

// Both bounds are inclusive and no conversion is made: 3.0 is a TOML float and is refused even
// where 3 would fit. An empty result means the value is accepted.
[[nodiscard]] std::optional<std::string> CheckInteger(const toml::node& n, int64_t min, int64_t max) {
  if (!n.is_integer()) return "expected an integer " + RangeText(min, max) + ", found " + DescribeNode(n);
  int64_t v = n.as_integer()->get();
  if (v < min || v > max) {
    return std::to_string(v) + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
  }
  return std::nullopt;
}

namespace {

[[nodiscard]] std::optional<std::string> CheckKey(const KeyRule& rule, const toml::node& n) {
  switch (rule.type) {
    case KeyRule::Type::Integer: return CheckInteger(n, rule.min, rule.max);
    case KeyRule::Type::Boolean:
      if (!n.is_boolean()) return "expected true or false, found " + DescribeNode(n);
      return std::nullopt;
    case KeyRule::Type::String:
      if (!n.is_string()) return "expected a string, found " + DescribeNode(n);
      return std::nullopt;
    // The length must match exactly, and the rule's min and max apply to the elements, not to the
    // array. The first bad element ends the check, giving for example "element 2: 300 is out of
    // range 0..255".
    case KeyRule::Type::IntegerArray: {
      if (!n.is_array()) return "expected an array of " + std::to_string(rule.count) + " integers, found " + DescribeNode(n);
      const toml::array& a = *n.as_array();
      if (a.size() != rule.count) {
        return "expected " + std::to_string(rule.count) + " elements, found " + std::to_string(a.size());
      }
      for (size_t i = 0; i < a.size(); ++i) {
        if (auto p = CheckInteger(a[i], rule.min, rule.max)) return "element " + std::to_string(i) + ": " + *p;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Splits a key path on dots outside quotes.
std::vector<std::string> SplitKeyPath(const std::string& path, std::string* problem) {
  std::vector<std::string> parts;
  std::string cur;
  // was_quoted tells a part written as "" from a missing one: a."".b has three parts, the middle
  // one empty, while a..b is refused.
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // Quote characters are dropped and dots between them kept, so registers."00:00.0+0xe4" becomes
    // the two parts registers and 00:00.0+0xe4.
    if (c == '"') {
      quoted = !quoted;
      was_quoted = true;
    } else if (c == '.' && !quoted) {
      if (cur.empty() && !was_quoted) {
        *problem = "empty part in key path";
        return {};
      }
      parts.push_back(cur);
      cur.clear();
      was_quoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted) {
    *problem = "unterminated quote in key path";
    return {};
  }
  // The last part has no dot after it to trigger the check in the loop, so an empty path or a
  // trailing dot, as in "a.", is caught here.
  if (cur.empty() && !was_quoted) {
    *problem = "empty part in key path";
    return {};
  }
  parts.push_back(cur);
  return parts;
}

namespace {

// The TOML parser recurses once per dotted-key part and per nested array or
// inline table, so a hostile file (a key of 31 000 parts) would exhaust the
// stack. Board files need a few levels; deeper input is refused before it
// reaches the parser. Strings and comments are skipped; a chain of bare or
// quoted parts joined by dots counts as one key.
[[nodiscard]] std::optional<std::string> CheckNesting(const std::string& text) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  // dots counts the dots of the current run of key parts, depth the brackets and braces now open.
  // Both count in code alone, since the string and comment states skip to the next character
  // before reaching them.
  size_t line = 1, dots = 0, depth = 0;
  auto at = [&](const std::string& what) { return "line " + std::to_string(line) + ": " + what; };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') ++line;
    auto opens = [&](const char* q) { return text.compare(i, 3, q) == 0; };
    switch (in) {
      case In::Comment:
        if (c == '\n') in = In::Code;
        continue;
      case In::Basic:
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        // Literal strings have no escapes and no such step.
        if (c == '\\') ++i;
        else if (c == '"' || c == '\n') in = In::Code;
        continue;
      case In::Literal:
        // A newline also ends a single-line string, so a missing closing quote cannot hide the
        // rest of the text from the counts.
        if (c == '\'' || c == '\n') in = In::Code;
        continue;
      case In::MultiBasic:
        if (c == '\\') ++i;
        else if (opens("\"\"\"")) in = In::Code, i += 2;
        continue;
      case In::MultiLiteral:
        if (opens("\'\'\'")) in = In::Code, i += 2;
        continue;
      case In::Code: break;
    }
    // These characters leave the dot count alone, because TOML allows blanks around the dots of a
    // key: "a . b . c" is still one key.
    if (std::isalnum((unsigned char)c) || c == '_' || c == '-' || c == ' ' || c == '\t') continue;
    if (c == '"' || c == '\'') {
      bool multi = opens(c == '"' ? "\"\"\"" : "\'\'\'");
      in = c == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
      // The loop's own increment skips the first quote and this the other two. An empty string ""
      // does not match three quotes, so it opens and closes as a basic string.
      if (multi) i += 2;
      continue;
    }
    if (c == '.') {
      // A key of n parts has n - 1 dots, so the 16th dot means a 17th part. With kMaxKeyParts at
      // 16, a key of 16 parts passes.
      if (++dots >= kMaxKeyParts) return at("a key of more than " + std::to_string(kMaxKeyParts) + " dotted parts");
      continue;
    }
    // Any other character, a newline, "=" or a comma among them, ends the run of key parts.
    dots = 0;
    if (c == '#') in = In::Comment;
    if (c == '[' || c == '{') {
      // Depth 128 passes and 129 is refused. The brackets of a table header count too, but they
      // close again on the same line.
      if (++depth > kMaxNesting) return at("arrays or tables nested deeper than " + std::to_string(kMaxNesting));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Removes from a [registers] table every other spelling of the location
// `key` names ("00:00.0+0xe4" and "00:00.0+0x0e4"), so that `key` wins.
void EraseOtherSpellings(toml::table& registers, const std::string& key) {
  std::string ignored;
  auto loc = ParseLocation(key, &ignored);
  // A key that is not a location has no other spellings. It stays in the table for validation to
  // refuse with a proper message.
  if (!loc) return;
  // Matches are collected first and erased afterwards, since erasing inside the loop would disturb
  // the iteration.
  std::vector<std::string> others;
  for (const auto& [k, n] : registers) {
    auto other = ParseLocation(std::string(k.str()), &ignored);
    if (other && *other == *loc && k.str() != key) others.push_back(std::string(k.str()));
  }
  for (const auto& k : others) registers.erase(k);
}

// A board's own keys over its base's: tables merge key by key, any other
// value replaces the base's. A register spelled otherwise in the base is the
// same location and is replaced too.
void MergeOver(toml::table& base, const toml::table& over, bool top, bool registers = false) {
  for (const auto& [key, node] : over) {
    const std::string name(key.str());
    toml::node* mine = base.get(name);
    // Merging needs a table on both sides. Arrays are replaced whole, not joined or matched by
    // element.
    if (mine != nullptr && mine->is_table() && node.is_table()) {
      // The registers flag is raised just for the top-level table of that name; a nested table
      // called "registers" merges by plain key.
      MergeOver(*mine->as_table(), *node.as_table(), false, top && name == "registers");
      continue;
    }
    if (registers) EraseOtherSpellings(base, name);
    base.insert_or_assign(name, node);
  }
}

// A board file's own document, before its base is merged in.
toml::table ParseDocument(const std::string& text, const std::string& name) {
  if (auto problem = CheckNesting(text)) throw BoardError(name + ": " + *problem);
  try {
    return toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << name << ": line " << e.source().begin.line << ": " << e.description();
    throw BoardError(msg.str());
  }
}

std::string Canonical(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves links and ".." where the path exists and also accepts a path that does not, such as a
  // made-up document name. The cycle check needs this so that two spellings of one file compare
  // equal.
  return std::filesystem::weakly_canonical(path, ec).string();
}

}  // namespace

Board Board::Parse(const std::string& text, const std::string& name) {
  // The starting file is in the chain from the outset, so a base that leads back to it is
  // recognised as a cycle.
  std::vector<std::string> chain{Canonical(name)};
  Board b = Parse(text, name, &chain);
  // A base may need what the board on it adds: only the whole is checked.
  CheckPlatform(b);
  return b;
}

// `chain` holds the files on the way down the bases, to refuse a cycle. A
// base is a board of its own: its errors name its file.
Board Board::Parse(const std::string& text, const std::string& name, std::vector<std::string>* chain) {
  Board b;
  b.file_ = name;
  b.doc_ = ParseDocument(text, name);
  if (const toml::node* base = b.doc_.get("base")) {
    if (!base->is_string()) {
      throw BoardError(name + ": base: expected the path of a board file, found " + DescribeNode(*base));
    }
    std::filesystem::path path(std::string(base->as_string()->get()));
    // Relative to the folder of the file that names it, else a shipped board.
    if (path.is_relative()) path = FindBoardFile(path.string(), std::filesystem::path(name).parent_path().string());
    const std::string base_name = path.lexically_normal().string();
    // The chain includes the starting file, so its size is one more than the bases already
    // entered. The eighth base is entered from a chain of 8 and accepted; a ninth would meet a
    // chain of 9, above kMaxBaseDepth, and is refused.
    if (chain->size() > kMaxBaseDepth) {
      throw BoardError(name + ": base: more than " + std::to_string(kMaxBaseDepth) + " bases in a row");
    }
    const std::string canonical = Canonical(path);
    if (std::find(chain->begin(), chain->end(), canonical) != chain->end()) {
      throw BoardError(name + ": base: " + base_name + " is based on this file again (a cycle)");
    }
    ReadOptions options;
    options.limit = kMaxFileSize;
    options.what = "the base board file";
    std::string base_text;
    if (auto problem = ReadWholeFile(base_name, options, &base_text)) throw BoardError(name + ": base: " + *problem);
    chain->push_back(canonical);
    // The inner call merges and validates the base's own bases first. Just its document is taken:
    // its warnings are dropped, and the policy warning below is judged again on the merged result.
    toml::table merged = Parse(base_text, base_name, chain).doc_;
    // The chain holds the current path down the bases, not every file seen. A throw skips this,
    // which is harmless because it abandons the whole parse and its chain with it.
    chain->pop_back();
    // "base" has done its work and is not checked as a section, so it must go before the merge or
    // Validate would look it up among the section names.
    b.doc_.erase("base");
    MergeOver(merged, b.doc_, true);
    b.doc_ = std::move(merged);
  }
  b.Validate();
  // Without a policy the module reads an all-zero AgentPolicy: say so, since
  // such a boot runs without complaint.
  const toml::node* policy = b.doc_.get("policy");
  // as_table() can be used without a null test because Validate, run just before, refuses a
  // section that is not a table.
  if (InstallsPolicy(b) && (policy == nullptr || policy->as_table()->empty())) {
    b.warnings_.push_back(name + ": no [policy] keys: the module reads an all-zero AgentPolicy (Revision 0); "
                          "`base = \"default.toml\"` starts from the default board's");
  }
  return b;
}

Board Board::Load(const std::string& path) {
  ReadOptions options;
  options.limit = kMaxFileSize;
  options.what = "the board file";
  std::string text;
  if (auto problem = ReadWholeFile(path, options, &text)) throw BoardError(*problem);
  return Parse(text, path);
}

BoardChange::Assignment BoardChange::ParseAssignment(const std::string& assignment) {
  Assignment a;
  // The first "=" splits the text, so a value may contain more of them but a key may not, even
  // inside quotes.
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) {
    a.problem = "--set " + assignment + ": expected KEY=VALUE";
    a.in_file = true;
    return a;
  }
  a.key = Trim(assignment.substr(0, eq));
  std::string value = Trim(assignment.substr(eq + 1));
  // Records the problem instead of throwing. Assign raises it when the change's turn comes, so an
  // earlier bad change in the list is reported first.
  auto fail = [&](const std::string& problem) {
    a.problem = "--set " + a.key + ": " + problem;
    return a;
  };
  // One key, one value: a line break would let the value carry more TOML.
  if (assignment.find_first_of("\n\r") != std::string::npos) return fail("KEY=VALUE must be on one line");
  std::string problem;
  a.parts = SplitKeyPath(a.key, &problem);
  if (a.parts.empty()) return fail(problem);
  if (a.parts.size() > kMaxKeyParts) return fail("a key of more than " + std::to_string(kMaxKeyParts) + " parts");
  // The value reaches the same recursive parser as a file does, so it passes the same depth check
  // beforehand.
  if (auto p = CheckNesting(value)) return fail("value: " + *p);
  try {
    a.value = toml::parse("v = " + value);
  } catch (const toml::parse_error& e) {
    // A bare word: the key's rule says what it takes (Board::Assign).
    if (!value.empty() && value.find_first_of(" \t\"'[]{}") == std::string::npos) a.bare = value;
    return fail("value is not TOML: " + std::string(e.description()));
  }
  // Assign dereferences the "v" entry without testing it and relies on this check.
  if (a.value.size() != 1 || !a.value.contains("v")) return fail("VALUE must be a single TOML value");
  return a;
}

BoardChange BoardChange::Set(const std::string& assignment) {
  BoardChange c;
  c.text_ = assignment;
  c.set_ = ParseAssignment(assignment);
  return c;
}

// Goes through Apply even for one change, and so gets the working copy and the platform check.
void Board::Set(const std::string& assignment) { Apply({BoardChange::Set(assignment)}); }

void Board::Apply(const std::vector<BoardChange>& changes) {
  // Changed on a copy: a rejected change leaves the board as it was.
  Board next = *this;
  // Later changes see what earlier ones wrote and win on the same key. The platform check waits
  // until all are in, so one change may need a function that a later one adds.
  for (const auto& c : changes) {
    if (c.fault_) {
      next.ApplyFault(c);
    } else {
      next.Assign(c.set_);
    }
  }
  CheckPlatform(next);
  *this = std::move(next);
}

void Board::Assign(const BoardChange::Assignment& a, const std::string& fault) {
  if (!a.problem.empty() && !a.bare.empty()) {
    // A value TOML cannot read (policy.Revision=abc) is refused as the key's
    // rule refuses a value of the wrong type; a key that takes a string is
    // told to quote it.
    BoardChange::Assignment as_text = a;
    // Both fields must be cleared, or the nested Assign would take this same branch again without
    // end.
    as_text.problem.clear();
    as_text.bare.clear();
    as_text.value = toml::table{{"v", a.bare}};
    // The trial runs on a copy, so a word that passes as a string is not left in the document.
    Board probe = *this;
    try {
      probe.Assign(as_text, fault);
    } catch (const BoardError& e) {
      std::string what = e.what();
      const std::string quoted = "found \"" + a.bare + "\"";
      if (size_t at = what.find(quoted); at != std::string::npos) what.replace(at, quoted.size(), "found " + a.bare);
      throw BoardError(what, e.unknown_key);
    }
    // Reached when the word passed as a string: the key takes text and just lacked the quotes.
    throw BoardError(a.problem + " (a string is quoted: \"" + a.bare + "\")", a.unknown_key);
  }
  if (!a.problem.empty()) throw BoardError(a.in_file ? file_ + ": " + a.problem : a.problem, a.unknown_key);
  const std::vector<std::string>& parts = a.parts;
  toml::table* t = &doc_;
  // Walks to the table holding the last part, creating missing ones on the way. A misspelled
  // section is therefore created first and refused by ValidateSection below.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* n = t->get(parts[i]);
    if (n == nullptr) {
      t->insert(parts[i], toml::table{});
      n = t->get(parts[i]);
    }
    if (!n->is_table()) throw BoardError("--set " + a.key + ": " + parts[i] + " is not a table", true);
    t = n->as_table();
  }
  // An override of a register wins over the same location spelled otherwise.
  if (parts.size() == 2 && parts[0] == "registers") EraseOtherSpellings(*t, parts[1]);
  // The document is changed before it is checked, so a failed check leaves the bad value behind.
  // Apply relies on its copy to discard it; a direct caller must do the same.
  t->insert_or_assign(parts.back(), *a.value.get("v"));
  // Recorded to two levels at most: a.b.c is filed under "a.b" and a lone a under "a", the two
  // forms SetNote looks up. A later write replaces the earlier origin.
  set_keys_[parts.size() >= 2 ? parts[0] + "." + parts[1] : parts[0]] = fault;
  // The board was valid before: only the key set, and the board-wide checks
  // of the sections they read, can have become wrong.
  try {
    // A one-part key replaces a whole section, so no key is singled out and all its keys are
    // checked.
    ValidateSection(parts[0], *doc_.get(parts[0]), parts.size() >= 2 ? &parts[1] : nullptr);
    if (parts[0] == "registers" || parts[0] == "hub" || parts[0] == "policy") ValidateAcross();
  } catch (const BoardError& e) {
    if (!fault.empty()) throw;  // the fault's caller names it
    throw BoardError(std::string(e.what()) + " (from --set " + a.key + ")", e.unknown_key);
  }
}

void Board::ValidateSection(const std::string& sname, const toml::node& snode, const std::string* only_key) const {
  const auto& sections = BoardSections();
  const SectionRule* rule = nullptr;
  for (const auto& s : sections) {
    if (s.name == sname) rule = &s;
  }
  if (rule == nullptr) {
    std::vector<std::string> names;
    for (const auto& r : sections) names.push_back(r.name);
    // Parse handles "base" outside the section rules, so it is added by hand to be offered as a
    // spelling suggestion.
    names.push_back("base");
    throw BoardError(file_ + ": " + sname + ": unknown section" + DidYouMean(sname, names), true);
  }
  if (!snode.is_table()) throw BoardError(file_ + ": " + sname + ": expected a table");
  for (const auto& [kkey, knode] : *snode.as_table()) {
    std::string kname(kkey.str());
    if (only_key != nullptr && kname != *only_key) continue;
    std::string where = file_ + ": " + sname + "." + kname + ": ";
    if (rule->free_key) {
      if (auto p = rule->free_key(kname, knode)) {
        // The flag depends partly on wording: a validator's text containing "unknown key" or
        // "unknown fault" marks the key as unknown. Rewording those messages changes what callers
        // see in unknown_key.
        bool unknown = (rule->known_key && !rule->known_key(kname)) || p->find("unknown key") != std::string::npos ||
                       p->find("unknown fault") != std::string::npos;
        throw BoardError(where + *p, unknown);
      }
      continue;
    }
    const KeyRule* k = nullptr;
    for (const auto& r : rule->keys) {
      if (r.name == kname) k = &r;
    }
    if (k == nullptr) {
      std::vector<std::string> names;
      for (const auto& r : rule->keys) names.push_back(r.name);
      throw BoardError(where + "unknown key" + DidYouMean(kname, names), true);
    }
    if (auto p = CheckKey(*k, knode)) throw BoardError(where + *p);
  }
}

void Board::ValidateAcross() const {
  for (const auto& check : {CheckRegisterSpellings, CheckWindows}) {
    if (auto p = check(doc_)) throw BoardError(file_ + ": " + *p);
  }
}

void Board::Validate() const {
  // Runs before the board-wide checks, so those can take each section to be a table whose keys
  // passed their own rules.
  for (const auto& [skey, snode] : doc_) ValidateSection(std::string(skey.str()), snode, nullptr);
  ValidateAcross();
}

std::string Board::SetNote(const std::string& section, const std::string& key) const {
  // The exact key is tried before its section. After --set replaced all of "hub", asking about key
  // x finds "hub" and yields " (from --set hub.x)".
  auto it = set_keys_.find(section + "." + key);
  if (it == set_keys_.end()) it = set_keys_.find(section);
  if (it == set_keys_.end()) return "";
  return it->second.empty() ? " (from --set " + section + "." + key + ")" : " (from the fault " + it->second + ")";
}

int64_t Board::Int(const std::string& section, const std::string& key, int64_t fallback) const {
  // A missing section, a missing key and a value of another type all end in the fallback, so a
  // misspelled name in a caller goes unnoticed.
  const toml::node* n = doc_.at_path(section).as_table() ? doc_.at_path(section).as_table()->get(key) : nullptr;
  return n && n->is_integer() ? n->as_integer()->get() : fallback;
}

bool Board::Bool(const std::string& section, const std::string& key, bool fallback) const {
  const toml::node* n = doc_.at_path(section).as_table() ? doc_.at_path(section).as_table()->get(key) : nullptr;
  // No conversion from numbers: an integer 1 yields the fallback, not true.
  return n && n->is_boolean() ? n->as_boolean()->get() : fallback;
}

namespace {

// 0xHEX (1..8 digits) or decimal without leading zeros: never octal, no sign.
std::optional<uint32_t> ParseOffset(const std::string& t) {
  uint64_t v = 0;
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    // Ten characters are "0x" and eight digits, the most that fit 32 bits. A bare "0x" is too
    // short for this branch and fails below on its leading zero.
    auto hex = t.size() > 10 ? std::nullopt : ParseHexNumber(std::string_view(t).substr(2));
    if (!hex) return std::nullopt;
    return (uint32_t)*hex;
  }
  // Ten decimal digits cannot overflow the 64-bit sum, which leaves the 32-bit limit to the test
  // after the loop: 4294967295 passes, 4294967296 does not. "0" alone is allowed.
  if (t.empty() || t.size() > 10 || (t[0] == '0' && t.size() > 1)) return std::nullopt;
  for (char c : t) {
    if (!std::isdigit((unsigned char)c)) return std::nullopt;
    v = v * 10 + (uint64_t)(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return (uint32_t)v;
}

}  // namespace

std::optional<Location> ParseFunction(const std::string& t, std::string* problem) {
  // BB:DD.F: two hex digits, two hex digits, one digit 0..7.
  bool shape = t.size() == 7 && t[2] == ':' && t[5] == '.';
  // Once shape is false the && stops further indexing, so short text is never read past its end.
  for (size_t i : {0, 1, 3, 4, 6}) shape = shape && i < t.size() && HexDigit(t[i]) >= 0;
  unsigned bus = shape ? HexDigit(t[0]) * 16 + HexDigit(t[1]) : 0;
  unsigned dev = shape ? HexDigit(t[3]) * 16 + HexDigit(t[4]) : 0;
  unsigned fn = shape ? HexDigit(t[6]) : 0;
  // Hex digits can exceed the field limits, so ranges are tested after the shape. "00:1f.3" gives
  // device 1 * 16 + 15 = 31 and function 3 and passes; "00:20.0" gives device 32 and is refused.
  if (!shape || bus > 127 || dev > 31 || fn > 7) {
    *problem = "\"" + t + "\" is not a function BB:DD.F (bus 00..7f, device 00..1f, function 0..7)";
    return std::nullopt;
  }
  Location loc{};
  loc.space = Location::Space::Config;
  loc.bus = (uint8_t)bus;
  loc.device = (uint8_t)dev;
  loc.function = (uint8_t)fn;
  return loc;
}

std::optional<Location> ParseLocation(const std::string& text, std::string* problem) {
  auto plus = text.find('+');
  if (plus == std::string::npos || text.find('+', plus + 1) != std::string::npos) {
    *problem = "location must be BB:DD.F+OFFSET or mch/dmi/aux/hub/io+OFFSET";
    return std::nullopt;
  }
  std::string space = text.substr(0, plus), off = text.substr(plus + 1);
  // The device fields start at zero and stay so for the windows, which keeps the comparison of two
  // window locations down to space and offset.
  Location loc{};
  auto offset = ParseOffset(off);
  if (!offset) {
    *problem = "offset \"" + off + "\" is not a number (0x followed by hex digits, or decimal without leading zeros)";
    return std::nullopt;
  }
  uint32_t limit;
  if (space == "mch") {
    loc.space = Location::Space::Mch;
    limit = Machine::kMchWindowSize;
  } else if (space == "dmi") {
    loc.space = Location::Space::Dmi;
    limit = Machine::kDmiWindowSize;
  } else if (space == "aux") {
    loc.space = Location::Space::Aux;
    limit = Machine::kAuxWindowSize;
  } else if (space == "hub") {
    loc.space = Location::Space::Hub;
    limit = Machine::kHubWindowSize;
  } else if (space == "io") {
    loc.space = Location::Space::Io;
    limit = 0x10000;
  } else {
    auto fn = ParseFunction(space, problem);
    if (!fn) {
      *problem += " or a window";
      return std::nullopt;
    }
    // Replaces the whole location, including its space, so the offset has to be stored after this.
    loc = *fn;
    limit = 0x1000;
  }
  loc.offset = *offset;
  // Comparing with limit - 4 keeps all four bytes inside the window and avoids the wrap that
  // adding 4 to a huge offset would cause. In configuration space 0xffc passes, 0x1000 is too
  // high, and 0xe6 fails because its low two bits are not zero.
  if (*offset > limit - 4 || (*offset & 3) != 0) {
    *problem = "offset " + off + " must be a dword offset below " + std::to_string(limit);
    return std::nullopt;
  }
  return loc;
}

[[nodiscard]] std::optional<std::string> CheckRegisterSpellings(const toml::table& doc) {
  const toml::table* t = doc["registers"].as_table();
  if (t == nullptr) return std::nullopt;
  // Compares parsed locations, not text, so "mch+16" and "mch+0x10" collide. TOML itself sees two
  // different keys there and accepts both.
  std::vector<std::pair<Location, std::string>> seen;
  for (const auto& [k, n] : *t) {
    std::string problem, key(k.str());
    auto loc = ParseLocation(key, &problem);
    if (!loc) continue;  // reported by the section's own check
    for (const auto& [other, name] : seen) {
      if (other == *loc) return "registers." + key + ": the same register as registers." + name;
    }
    seen.push_back({*loc, key});
  }
  return std::nullopt;
}

}  // namespace sim
