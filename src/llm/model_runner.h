#pragma once
// What a caller of the pool gets for the length of one run: the chat call of
// a loaded model.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_message.h"
#include "llm/chat_result.h"

namespace mirel::llm {

class ModelRunner {
 public:
  // Receives each generated piece, in order, from the generation loop. A piece
  // is always whole UTF-8 characters.
  using TokenCallback = std::function<void(std::string_view piece)>;

  virtual ~ModelRunner() = default;

  // Generates until the model ends its answer ("stop") or maxTokens pieces
  // were produced ("length"; the last piece is delivered and counted). A stop
  // request ends the generation at the next piece with CancellationError.
  // Runtime failures while preparing or starting are ModelPoolError
  // inferenceError.
  virtual ChatResult runChat(const std::vector<ChatMessage>& messages, float temperature,
                             std::int64_t maxTokens,
                             const std::optional<std::string>& customChatTemplate,
                             const TokenCallback& onToken, std::stop_token stop) = 0;
};

}  // namespace mirel::llm
