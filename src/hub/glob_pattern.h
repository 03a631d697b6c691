#pragma once
// File patterns over a repository path: "*" matches any run of characters,
// "/" included ("*.json" takes "sub/a.json"), "?" one character; everything
// else matches itself.
#include <span>
#include <string>
#include <string_view>

namespace mirel::hub {

bool globMatches(std::string_view pattern, std::string_view path);
// True when `patterns` is empty or any of them matches.
bool matchesAny(std::span<const std::string> patterns, std::string_view path);

}  // namespace mirel::hub
