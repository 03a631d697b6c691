#pragma once
#include <cstdint>
#include <string>

namespace mirel::llm {

struct ChatResult {
  std::string output;               // every piece, concatenated in order
  std::int64_t promptTokens = 0;    // tokens of the prepared prompt
  std::int64_t completionTokens = 0;
  std::string finishReason;         // "stop" or "length"
};

}  // namespace mirel::llm
