// Capsule tool: the inspect reading as JSON and as a self-contained page
// (the capsule as a byte map, each check placed where it looked).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "tools/capsule/inspect.h"

namespace capsuletool {

nlohmann::json InspectJson(const std::string& path, const InspectResult& result, bool root_key_compared);
std::string InspectHtml(const std::string& path, const InspectResult& result);

}  // namespace capsuletool
