// Board files: a TOML description of one machine and its policy, validated
// key by key, and the sections that build the platform from it (platform.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

#include "sim/files/text.h"  // DidYouMean

#include "sim/board/platform.h"

namespace sim {

// "FILE: KEY: problem". `unknown_key`: the problem is a key (or section,
// or fault) the board files do not have, not a value.
struct BoardError : std::runtime_error {
  explicit BoardError(const std::string& what, bool unknown = false) : std::runtime_error(what), unknown_key(unknown) {}
  bool unknown_key;
};

class Board;

// A `--set KEY=VALUE` or a `--fault NAME[=ARG]`, its text parsed once when
// made, applied to any number of boards as data (no board text is parsed
// again). Making one never throws: a malformed change is refused when it is
// applied, in its turn, with the words `Set` and `AddFault` use.
//
// The matrix and any caller booting one board many ways:
//
//   const Board base = Board::Load(path);                  // parsed once
//   std::vector<BoardChange> changes = {BoardChange::Set("peg.lane_config=3"),
//                                       BoardChange::Fault("peg-training-stuck=00:01.0")};
//   Board scenario = base;                                  // a copy of the tables
//   scenario.Apply(changes);                                // throws BoardError
class BoardChange {
 public:
  static BoardChange Set(const std::string& assignment);
  static BoardChange Fault(const std::string& spec);

  // The text it was made from, and whether it is a fault (what a command
  // line that repeats it gives as --set or --fault).
  const std::string& text() const { return text_; }
  bool is_fault() const { return fault_; }

  // A key path and its value, or why the text is none.
  struct Assignment {
    std::string key;                 // as given, trimmed ("registers.\"00:00.0+0xe4\"")
    std::vector<std::string> parts;  // the key split on its dots
    toml::table value;               // the value as the one key "v"
    std::string problem;             // refused with this when applied; "" none
    bool unknown_key = false;
    bool in_file = false;            // the problem is said after the board's file name
    std::string bare;                // a value TOML could not read, a bare word: checked as text
  };
  // KEY=VALUE parsed (fault values are parsed the same way).
  static Assignment ParseAssignment(const std::string& assignment);

 private:
  friend class Board;
  bool fault_ = false;
  std::string text_;     // the assignment or the fault spec as given
  std::string name_;     // the fault's name and its argument's kind
  std::string kind_;
  std::string arg_;      // the fault's value as TOML text
  Assignment set_;       // what the change sets (a fault: faults.NAME)
};

class Board {
 public:
  static Board Load(const std::string& path);
  static Board Parse(const std::string& text, const std::string& name = "<board>");

  // KEY=VALUE: KEY a TOML key path (parts may be quoted), VALUE a TOML value.
  void Set(const std::string& assignment);

  // The changes in order, each checked as `Set` or `AddFault` checks it;
  // then the board as a whole (what building the platform needs). A
  // refused change leaves the board as it was.
  void Apply(const std::vector<BoardChange>& changes);

  const toml::table& doc() const { return doc_; }
  // What a user should hear about a board that is valid but likely not meant
  // (no policy keys at all).
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::string& file() const { return file_; }

  // " (from --set section.key)" when that key (or its section) came from
  // --set, " (from the fault NAME)" when a fault wrote it, else "": errors
  // found while building the platform say where the value came from.
  std::string SetNote(const std::string& section, const std::string& key) const;

  // Largest input accepted; keys of more parts or deeper nesting are refused
  // before parsing.
  static constexpr size_t kMaxFileSize = 4u << 20;

  // Typed reads of validated keys (defaults for absent optional keys).
  int64_t Int(const std::string& section, const std::string& key, int64_t fallback) const;
  bool Bool(const std::string& section, const std::string& key, bool fallback) const;

 private:
  static constexpr size_t kMaxBaseDepth = 8;
  static Board Parse(const std::string& text, const std::string& name, std::vector<std::string>* chain);
  friend Board ExpandFaults(const Board& board, std::vector<PlatformFault>* applied);
  // Every key and the board-wide checks (CheckPlatform follows for the
  // board as a whole).
  void Validate() const;
  void ValidateAcross() const;
  // Sets one key path, checking what it changed (the doc was valid before);
  // `fault` names the fault whose key it is, "" for a --set.
  void Assign(const BoardChange::Assignment& a, const std::string& fault = "");
  void ApplyFault(const BoardChange& change);
  void ValidateSection(const std::string& section, const toml::node& node, const std::string* only_key) const;
  std::string file_;
  toml::table doc_;
  // "section.key" (or "section") changed after loading -> the fault that
  // wrote it last, "" for --set.
  std::map<std::string, std::string> set_keys_;
  std::vector<std::string> warnings_;
};

// The host bridge's device ID: cpu.device_id, else the model's own.
uint16_t HostBridgeDeviceId(const Board& board);

constexpr size_t kMaxKeyParts = 16;
// Device trees nest a bridge in two levels (a table in a `below` array), up
// to 32 bridges deep, with room for the tables around them.
constexpr size_t kMaxNesting = 128;

// One key of a section: its type and range.
struct KeyRule {
  enum class Type { Integer, Boolean, IntegerArray, String };
  std::string name;
  Type type;
  int64_t min = 0;
  int64_t max = 0;
  size_t count = 0;  // array length
};

struct PlatformSketch;

// A section of the board file: fixed keys, or a validator for free-form keys,
// and what building the platform does with it.
struct SectionRule {
  std::string name;
  std::vector<KeyRule> keys;
  // For sections with free-form keys: returns the problem, or nothing.
  std::function<std::optional<std::string>(const std::string& key, const toml::node& value)> free_key;
  std::function<void(const Board&, Platform&)> apply;
  // For free-form keys that name something (a register, a lane parameter):
  // whether the key names one, whatever its value.
  std::function<bool(const std::string& key)> known_key = nullptr;
  // What building the platform needs of the section beyond its own keys
  // (the functions it uses are present): throws what `apply` would meet,
  // and adds the functions `apply` adds to the sketch.
  std::function<void(const Board&, PlatformSketch&)> check = nullptr;
};

// The bus 0 functions present as the sections are applied in order.
struct PlatformSketch {
  std::set<std::tuple<uint8_t, uint8_t>> functions;  // device, function
  bool Has(uint8_t device, uint8_t function) const { return functions.count({device, function}) > 0; }
};

// Refuses, as building it would, a board whose sections need functions it
// does not have (the faults applied first).
void CheckPlatform(const Board& board);

const std::vector<SectionRule>& BoardSections();

// Register location "BB:DD.F+0xOFF", "mch+0x..", "dmi+0x..", "aux+0x..",
// "hub+0x..", "io+0x..".
// OFFSET is 0x followed by hex digits or decimal (never octal); BB:DD.F is
// exactly two hex digits, two hex digits and a function 0..7.
struct Location {
  enum class Space { Config, Mch, Dmi, Aux, Hub, Io } space;
  uint8_t bus = 0, device = 0, function = 0;
  uint32_t offset = 0;
  bool operator==(const Location&) const = default;
};
[[nodiscard]] std::optional<Location> ParseLocation(const std::string& text, std::string* problem);
// A function "BB:DD.F" alone (pci.functions entries); windows are no functions.
[[nodiscard]] std::optional<Location> ParseFunction(const std::string& text, std::string* problem);

// Board-wide checks (Validate runs them after the keys): one register spelled
// twice; the hub window's alignment and overlaps.
[[nodiscard]] std::optional<std::string> CheckRegisterSpellings(const toml::table& doc);
[[nodiscard]] std::optional<std::string> CheckWindows(const toml::table& doc);

std::string DefaultBoardPath();

// A board file as a command line or a `base` names it: the path from
// `folder` (the current one on a command line, the naming board's own for a
// base) when a file is there, ".toml" added to a name without an extension;
// else, for a relative name, the shipped board of that name (boards/ beside
// the installed tools). When none is there, the path from `folder`, whose
// reading then says what is wrong.
std::string FindBoardFile(const std::string& name, const std::string& folder = "");

// A board's purpose in one line: the first sentence of the comment it opens
// with, "" when it has none or cannot be read.
std::string BoardPurpose(const std::string& path);

// Which shipped boards: the boards in boards/, or those and the boards of
// boards/faults/ that show a fault on purpose.
enum class ShippedSet { kBoards, kBoardsAndFaults };
// The shipped board files, in path order.
std::vector<std::string> ShippedBoardPaths(ShippedSet set);

// A TOML key path split on the dots outside quotes ("registers.\"00:00.0+0xe4\""
// has two parts); empty with the problem set when it is malformed.
[[nodiscard]] std::vector<std::string> SplitKeyPath(const std::string& path, std::string* problem);

}  // namespace sim
