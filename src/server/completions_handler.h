#pragma once
// POST /v1/chat/completions: decodes the body, checks the model, runs it
// through the pool and writes the whole reply or a server-sent-event stream
// on the channel. Runs on a worker thread, never on the event loop; blocks
// until the reply is written or given up, and never throws.
#include <string>

#include "llm/chat_model_pool.h"
#include "server/response_channel.h"

namespace mirel::server {

class CompletionsHandler {
 public:
  static void handle(unsigned httpVersion, const std::string& body, ResponseChannel& channel,
                     llm::ChatModelPool& pool);
};

}  // namespace mirel::server
