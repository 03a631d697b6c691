/*
 * Matches paths against wildcard patterns without recursion or allocation, and accepts a path for
 * a whole list as soon as one pattern fits.
 */
#include "hub/glob_pattern.h"

namespace mirel::hub {

bool globMatches(std::string_view pattern, std::string_view path) {
  // Iterative match with one backtrack point: linear for the patterns we use.
  std::size_t p = 0, s = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == path[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character: for "*.json" and "a.b.json" it
      // grows from "a" to "a.b".
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matchesAny(std::span<const std::string> patterns, std::string_view path) {
  if (patterns.empty()) return true;
  for (const auto& pattern : patterns) {
    if (globMatches(pattern, path)) return true;
  }
  return false;
}

}  // namespace mirel::hub
