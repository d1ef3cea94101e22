// [variables]: the variables a board seeds the store with. Checked, parsed
// and written here only; the sa-peg-data fault writes through here too.
#include "linkforge/peg/peg_data_record.h"
#include "sim/board/sections.h"
#include "sim/files/hex.h"

namespace sim {

namespace {

// A variable a board may give, by its key.
struct BoardVariable {
  const char* key;
  const CHAR16* name;
  const EFI_GUID* guid;
};
const BoardVariable kVariables[] = {
    {"SaPegData", linkforge::kSaPegDataVariableName, &linkforge::kSaPegDataVariableGuid},
};

const BoardVariable* FindVariable(const std::string& key) {
  for (const auto& v : kVariables) {
    if (key == v.key) return &v;
  }
  return nullptr;
}

std::string VariableKeys() {
  std::string out;
  for (const auto& v : kVariables) out += (out.empty() ? "" : ", ") + std::string(v.key);
  return out;
}

}  // namespace

std::optional<std::string> ParseVariableBytes(const toml::node& n, std::vector<uint8_t>* bytes) {
  if (!n.is_string()) return "expected a string of hex bytes, found " + DescribeNode(n);
  auto parsed = ParseHexBytes(std::string(n.as_string()->get()));
  if (!parsed) return DescribeNode(n) + " is not a string of hex bytes";
  if (bytes != nullptr) *bytes = std::move(*parsed);
  return std::nullopt;
}

void SetVariable(VariableStore& store, const std::string& key, std::vector<uint8_t> bytes) {
  const BoardVariable* v = FindVariable(key);
  if (v == nullptr) throw BoardError("variables." + key + ": unknown key (" + VariableKeys() + ")", true);
  store.Set(v->name, *v->guid, std::move(bytes));
}

SectionRule VariablesSection() {
  return {"variables",
          {},
          [](const std::string& key, const toml::node& n) -> std::optional<std::string> {
            if (FindVariable(key) == nullptr) return "unknown key (" + VariableKeys() + ")";
            return ParseVariableBytes(n, nullptr);
          },
          // Not part of the machine: SeedVariables writes them into the store.
          [](const Board&, Platform&) {}};
}

void SeedVariables(const Board& board, VariableStore& store) {
  const toml::table* t = board.doc()["variables"].as_table();
  if (t == nullptr) return;
  for (const auto& [k, n] : *t) {
    const std::string key(k.str());
    std::vector<uint8_t> bytes;
    Accepted(board, "variables." + key, ParseVariableBytes(n, &bytes));
    SetVariable(store, key, std::move(bytes));
  }
}

}  // namespace sim
