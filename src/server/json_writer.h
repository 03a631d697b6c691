#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace mirel::server {

// Compact JSON as the wire wants it: no whitespace, "/" escaped as "\/",
// non-ASCII kept as UTF-8, and broken UTF-8 written as U+FFFD instead of
// failing the whole object.
std::string writeJSON(const nlohmann::json& value);

}  // namespace mirel::server
