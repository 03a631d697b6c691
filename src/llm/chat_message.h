#pragma once
#include <string>

namespace mirel::llm {

// One chat turn. The role is free text and passes through to the chat
// template unchanged.
struct ChatMessage {
  std::string role;
  std::string content;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace mirel::llm
