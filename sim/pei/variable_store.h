// UEFI variables as the read-only variable PPI serves them, kept in a JSON
// file between boots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/files/guid_text.h"
#include "uefi/base.h"

namespace sim {


class VariableStore {
 public:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID text

  void Set(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data);
  const std::vector<uint8_t>* Get(const std::u16string& name, const EFI_GUID& guid) const;
  void Erase(const std::u16string& name, const EFI_GUID& guid);
  bool empty() const { return vars_.empty(); }
  const std::map<Key, std::vector<uint8_t>>& all() const { return vars_; }

  // A missing file is an empty store. An unreadable or malformed one is an
  // error: the message names the file and the problem, and the store is left
  // unchanged. Fields the model does not interpret (at the top level and in
  // each variable) are kept and written back by Save. *is_new (when given)
  // says whether there was no file: the run starts a new store.
  [[nodiscard]] std::optional<std::string> Load(const std::string& path, bool* is_new = nullptr);
  [[nodiscard]] std::optional<std::string> Parse(const std::string& text, const std::string& name);
  // The file's text; Save writes it through a temporary file and rename.
  std::string Serialize() const;
  [[nodiscard]] std::optional<std::string> Save(const std::string& path) const;

  static constexpr size_t kMaxFileSize = 16u << 20;

 private:
  std::map<Key, std::vector<uint8_t>> vars_;
  nlohmann::json extra_ = nlohmann::json::object();  // top-level fields besides "variables"
  std::map<Key, nlohmann::json> var_extra_;         // per variable, fields besides name, guid, data
};

// UTF-16 (variable names) and UTF-8 (the file). A lone surrogate becomes
// U+FFFD; malformed UTF-8 (overlong forms, surrogates, beyond U+10FFFF) is
// refused.
std::string ToUtf8(const std::u16string& s);
std::optional<std::u16string> FromUtf8(const std::string& s);

}  // namespace sim
