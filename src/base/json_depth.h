#pragma once
// A guard to run before parsing a JSON file the user's folders hold: a few
// kilobytes of brackets would otherwise build a tree deep enough to take the
// memory (and the writer's indentation) of a file thousands of times larger.
#include <cstddef>
#include <string_view>

namespace mirel::base {

// The nesting the session reader accepts; files we write stay far below it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether arrays and objects in `text` nest deeper than `limit`. One scan
// that skips strings (escapes included); it neither parses nor allocates, so
// malformed text is left for the parser to reject.
bool jsonNestsDeeperThan(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace mirel::base
