#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace mirel::base {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"{}", 1, false},
      {"{\"a\":[1]}", 1, true},
      {"{\"a\":[1]}", 2, false},
      {nested(256), kMaxJsonDepth, false},
      {nested(257), kMaxJsonDepth, true},
      {nested(20'000, '{', '}'), kMaxJsonDepth, true},
      {"[[],[],[],[]]", 2, false},                          // siblings do not add up
      {"{\"[[[[\":\"{{{{\"}", 1, false},                    // brackets in strings
      {"{\"a\\\"[[[\":1}", 1, false},                       // an escaped quote keeps the string open
      {"{\"a\\\\\":[[1]]}", 2, true},                       // an escaped backslash ends it
      {"]]]]][", 1, false},                                 // malformed text is the parser's to reject
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(jsonNestsDeeperThan(c.text, c.limit), c.deeper);
  }
}

}  // namespace
}  // namespace mirel::base
