// UEFI variables as the read-only variable PPI serves them, kept in a JSON
// file between boots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uefi/base.h"

namespace sim {

std::string GuidToString(const EFI_GUID& guid);
std::optional<EFI_GUID> GuidFromString(const std::string& text);

class VariableStore {
 public:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID text

  void Set(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data);
  const std::vector<uint8_t>* Get(const std::u16string& name, const EFI_GUID& guid) const;
  void Erase(const std::u16string& name, const EFI_GUID& guid);
  bool empty() const { return vars_.empty(); }
  const std::map<Key, std::vector<uint8_t>>& all() const { return vars_; }

  // A missing file is an empty store. A malformed one is an error: the
  // message says what is wrong and the store is left unchanged.
  std::optional<std::string> Load(const std::string& path);
  std::optional<std::string> Save(const std::string& path) const;

 private:
  std::map<Key, std::vector<uint8_t>> vars_;
};

std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);
std::string HexBytes(const uint8_t* data, size_t size);
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text);

}  // namespace sim
