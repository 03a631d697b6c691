#pragma once
// The application's server manager: the embedded HTTP server on the
// loopback interface behind the interface the application and the
// language-model service use.
#include <memory>
#include <string>

#include "llm/chat_model_pool.h"
#include "llm/llm_server_manager.h"

namespace mirel::server {

// Serves `pool` on host:port once started.
std::shared_ptr<llm::LLMServerManager> makeEmbeddedServerManager(std::shared_ptr<llm::ChatModelPool> pool,
                                                                 std::string host, int port);

}  // namespace mirel::server
