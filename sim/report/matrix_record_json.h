// The matrix record's one JSON form, which every record has (--json, shards,
// the tally, the merge).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/outcome/matrix_record.h"

namespace sim {

// The record as JSON: every key on every record, in one order (a shard's
// and a merge's lines are these).
nlohmann::json ToJson(const MatrixRecord& record);
// A record read back: keys that are missing take their defaults (null), a
// key of the wrong type, an exit no boot has or an outcome no run has is
// the problem, in *problem.
std::optional<MatrixRecord> FromJson(const nlohmann::json& j, std::string* problem);

}  // namespace sim
