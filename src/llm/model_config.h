#pragma once
#include <optional>
#include <string>

namespace mirel::llm {

// One built-in chat model of the pool's table.
struct ModelConfig {
  std::string id;
  std::string huggingFaceId;
  std::string displayName;
  std::string sizeHint;
  // Only one built-in model brings its own template; the others use the
  // checkpoint's.
  std::optional<std::string> customChatTemplate;
};

}  // namespace mirel::llm
