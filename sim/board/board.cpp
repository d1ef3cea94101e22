// Board file parsing, validation and `--set` overrides.
#include "sim/board/board.h"

#include "sim/board/sections.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace sim {

std::string DefaultBoardPath() { return std::string(LF_SOURCE_DIR) + "/boards/default.toml"; }

std::string DescribeNode(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::integer: return std::to_string(n.as_integer()->get());
    case toml::node_type::boolean: return n.as_boolean()->get() ? "true" : "false";
    case toml::node_type::string: return "\"" + std::string(n.as_string()->get()) + "\"";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::floating_point: return "a float";
    default: return "a date/time";
  }
}

namespace {

std::optional<std::string> CheckInteger(const toml::node& n, int64_t min, int64_t max) {
  if (!n.is_integer()) return "expected an integer, found " + DescribeNode(n);
  int64_t v = n.as_integer()->get();
  if (v < min || v > max) {
    return std::to_string(v) + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
  }
  return std::nullopt;
}

std::optional<std::string> CheckKey(const KeyRule& rule, const toml::node& n) {
  switch (rule.type) {
    case KeyRule::Type::Integer: return CheckInteger(n, rule.min, rule.max);
    case KeyRule::Type::Boolean:
      if (!n.is_boolean()) return "expected true or false, found " + DescribeNode(n);
      return std::nullopt;
    case KeyRule::Type::String:
      if (!n.is_string()) return "expected a string, found " + DescribeNode(n);
      return std::nullopt;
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

// Splits a key path on dots outside quotes.
std::vector<std::string> SplitKeyPath(const std::string& path, std::string* problem) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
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
  if (cur.empty() && !was_quoted) {
    *problem = "empty part in key path";
    return {};
  }
  parts.push_back(cur);
  return parts;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

Board Board::Parse(const std::string& text, const std::string& name) {
  Board b;
  b.file_ = name;
  try {
    b.doc_ = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << name << ": line " << e.source().begin.line << ": " << e.description();
    throw BoardError(msg.str());
  }
  b.Validate();
  return b;
}

Board Board::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardError(path + ": cannot read the board file");
  std::stringstream buf;
  buf << in.rdbuf();
  return Parse(buf.str(), path);
}

void Board::Set(const std::string& assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) throw BoardError(file_ + ": --set " + assignment + ": expected KEY=VALUE");
  std::string key = Trim(assignment.substr(0, eq));
  std::string value = Trim(assignment.substr(eq + 1));
  std::string problem;
  std::vector<std::string> parts = SplitKeyPath(key, &problem);
  if (parts.empty()) throw BoardError(file_ + ": --set " + key + ": " + problem);
  toml::table parsed;
  try {
    parsed = toml::parse("v = " + value);
  } catch (const toml::parse_error& e) {
    throw BoardError(file_ + ": --set " + key + ": value is not TOML: " + std::string(e.description()));
  }
  // Changed on a copy: a rejected override leaves the board as it was.
  Board next = *this;
  toml::table* t = &next.doc_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* n = t->get(parts[i]);
    if (n == nullptr) {
      t->insert(parts[i], toml::table{});
      n = t->get(parts[i]);
    }
    if (!n->is_table()) throw BoardError(file_ + ": --set " + key + ": " + parts[i] + " is not a table");
    t = n->as_table();
  }
  t->insert_or_assign(parts.back(), *parsed.get("v"));
  try {
    next.Validate();
  } catch (const BoardError& e) {
    throw BoardError(std::string(e.what()) + " (from --set " + key + ")");
  }
  *this = std::move(next);
}

void Board::Validate() const {
  const auto& sections = BoardSections();
  for (const auto& [skey, snode] : doc_) {
    std::string sname(skey.str());
    const SectionRule* rule = nullptr;
    for (const auto& s : sections) {
      if (s.name == sname) rule = &s;
    }
    if (rule == nullptr) throw BoardError(file_ + ": " + sname + ": unknown section");
    if (!snode.is_table()) throw BoardError(file_ + ": " + sname + ": expected a table");
    for (const auto& [kkey, knode] : *snode.as_table()) {
      std::string kname(kkey.str());
      std::string where = file_ + ": " + sname + "." + kname + ": ";
      if (rule->free_key) {
        if (auto p = rule->free_key(kname, knode)) throw BoardError(where + *p);
        continue;
      }
      const KeyRule* k = nullptr;
      for (const auto& r : rule->keys) {
        if (r.name == kname) k = &r;
      }
      if (k == nullptr) throw BoardError(where + "unknown key");
      if (auto p = CheckKey(*k, knode)) throw BoardError(where + *p);
    }
  }
}

int64_t Board::Int(const std::string& section, const std::string& key, int64_t fallback) const {
  const toml::node* n = doc_.at_path(section).as_table() ? doc_.at_path(section).as_table()->get(key) : nullptr;
  return n && n->is_integer() ? n->as_integer()->get() : fallback;
}

bool Board::Bool(const std::string& section, const std::string& key, bool fallback) const {
  const toml::node* n = doc_.at_path(section).as_table() ? doc_.at_path(section).as_table()->get(key) : nullptr;
  return n && n->is_boolean() ? n->as_boolean()->get() : fallback;
}

std::optional<Location> ParseLocation(const std::string& text, std::string* problem) {
  auto plus = text.find('+');
  if (plus == std::string::npos) {
    *problem = "location must be BB:DD.F+0xOFFSET or mch/dmi/aux/hub/io+0xOFFSET";
    return std::nullopt;
  }
  std::string space = text.substr(0, plus), off = text.substr(plus + 1);
  Location loc{};
  char* end = nullptr;
  unsigned long offset = std::strtoul(off.c_str(), &end, 0);
  if (off.empty() || *end != '\0') {
    *problem = "offset \"" + off + "\" is not a number";
    return std::nullopt;
  }
  loc.offset = (uint32_t)offset;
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
    unsigned bus, dev, fn;
    char tail;
    if (std::sscanf(space.c_str(), "%x:%x.%x%c", &bus, &dev, &fn, &tail) != 3 || bus > 127 || dev > 31 || fn > 7) {
      *problem = "\"" + space + "\" is not a function BB:DD.F (bus 00..7f, device 00..1f, function 0..7) or a window";
      return std::nullopt;
    }
    loc.space = Location::Space::Config;
    loc.bus = (uint8_t)bus;
    loc.device = (uint8_t)dev;
    loc.function = (uint8_t)fn;
    limit = 0x1000;
  }
  if (offset > limit - 4 || (offset & 3) != 0) {
    *problem = "offset " + off + " must be a dword offset below " + std::to_string(limit);
    return std::nullopt;
  }
  return loc;
}

}  // namespace sim
