// Board files: a TOML description of one machine and its policy, validated
// key by key, and the platform built from it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "linkforge/core/policy.h"
#include "sim/hw/machine.h"
#include "sim/pei/pei_core.h"
#include "sim/pei/variable_store.h"

namespace sim {

// "FILE: KEY: problem".
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Board {
 public:
  static Board Load(const std::string& path);
  static Board Parse(const std::string& text, const std::string& name = "<board>");

  // KEY=VALUE: KEY a TOML key path (parts may be quoted), VALUE a TOML value.
  void Set(const std::string& assignment);

  const toml::table& doc() const { return doc_; }
  const std::string& file() const { return file_; }

  // Typed reads of validated keys (defaults for absent optional keys).
  int64_t Int(const std::string& section, const std::string& key, int64_t fallback) const;
  bool Bool(const std::string& section, const std::string& key, bool fallback) const;

 private:
  void Validate() const;
  std::string file_;
  toml::table doc_;
};

// One key of a section: its type and range.
struct KeyRule {
  enum class Type { Integer, Boolean, IntegerArray, String };
  std::string name;
  Type type;
  int64_t min = 0;
  int64_t max = 0;
  size_t count = 0;  // array length
};

struct Platform;
class PegPort;

// A section of the board file: fixed keys, or a validator for free-form keys,
// and what building the platform does with it.
struct SectionRule {
  std::string name;
  std::vector<KeyRule> keys;
  // For sections with free-form keys: returns the problem, or nothing.
  std::function<std::optional<std::string>(const std::string& key, const toml::node& value)> free_key;
  std::function<void(const Board&, Platform&)> apply;
};

const std::vector<SectionRule>& BoardSections();

// What one boot runs on.
struct Platform {
  Machine machine;
  PeiCore::Options pei_options;
  bool install_policy = true;
  std::unique_ptr<PeiCore> pei;
  linkforge::AgentPolicy* policy = nullptr;
  // The PEG root ports' link models, D1:F0, D1:F1, D1:F2, D6:F0 as present.
  std::vector<std::shared_ptr<PegPort>> peg_ports;
  // Steps that need the PEI core (platform PPIs, policy memory), run in order.
  std::vector<std::function<void(Platform&)>> after_pei;
};

// Machine, PEI core, policy and platform PPIs, as the board describes.
std::unique_ptr<Platform> BuildPlatform(const Board& board, VariableStore* variables);

// Register location "BB:DD.F+0xOFF", "mch+0x..", "dmi+0x..", "aux+0x..",
// "hub+0x..", "io+0x..".
struct Location {
  enum class Space { Config, Mch, Dmi, Aux, Hub, Io } space;
  uint8_t bus = 0, device = 0, function = 0;
  uint32_t offset = 0;
};
std::optional<Location> ParseLocation(const std::string& text, std::string* problem);

std::string DefaultBoardPath();

}  // namespace sim
