#pragma once
// The model pool of a build without a local language-model runtime: it
// lists the built-in chat models, and every run fails with loadFailed
// saying that no runtime is in this build, so clients of the embedded
// server get a clear error instead of a silent nothing.
#include <memory>

#include "llm/chat_model_pool.h"

namespace mirel::llm {

std::shared_ptr<ChatModelPool> makeNoRuntimeModelPool();

}  // namespace mirel::llm
