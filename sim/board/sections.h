// Shared pieces of the board-file schema.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace sim {

// "an array", "true", "\"text\"": a value as an error message shows it.
std::string DescribeNode(const toml::node& n);
// An integer in min..max, or the problem ("4 is out of range 1..3").
[[nodiscard]] std::optional<std::string> CheckInteger(const toml::node& n, int64_t min, int64_t max);

// The DMI link's behaviour without [dmi] keys: Link Training clears after
// three reads, each VC's negotiation after two. (The faults start from them.)
inline constexpr int64_t kDefaultDmiTrainingReads = 3;
inline constexpr std::array<int64_t, 4> kDefaultVcNegotiationReads = {2, 2, 2, 2};

// Whether the platform installs the AgentPolicy PPI ([boot] agent_policy).
inline bool InstallsPolicy(const Board& b) { return b.Bool("boot", "agent_policy", Platform::kInstallsPolicy); }

// Building the platform reads again what validation accepted: a problem then
// is a fault of the board layer, refused rather than built wrong.
inline void Accepted(const Board& b, const std::string& key, const std::optional<std::string>& problem) {
  if (problem) throw BoardError(b.file() + ": " + key + ": " + *problem);
}

// Sections of the link hardware (DMI, hub, PEG), built in link_sections.cpp.
std::vector<SectionRule> LinkSections();

// The [peg] section: PEG ports, their cards and links (peg_sections.cpp).
std::vector<SectionRule> PegSections();
// Sections of the devices resource sizing walks, built in sizing_sections.cpp.
std::vector<SectionRule> SizingSections();

// [variables] (variables.cpp): the section, a variable's value read as its
// bytes (or the problem), and writing one into a store by its key.
SectionRule VariablesSection();
[[nodiscard]] std::optional<std::string> ParseVariableBytes(const toml::node& n, std::vector<uint8_t>* bytes);
void SetVariable(VariableStore& store, const std::string& key, std::vector<uint8_t> bytes);

// [faults] (faults.cpp): the section's validation, and what the faults do
// beyond the board keys they stand for, once every section is built.
SectionRule FaultsSection();
void BuildFaults(const Board& board, Platform& platform, VariableStore* variables);

// [peg."00:01.N".margin]: the B0:D1 interface's margin model (peg_margin_sections.cpp).
[[nodiscard]] std::optional<std::string> CheckPegMargin(const toml::node& n);
void AttachPegMargin(const Board& b, Platform& p);

}  // namespace sim
