/*
 * Answers chat requests with scripted JSON over a loopback HTTP server and lets a test hold an
 * answer back until it wants it sent. The script's reply, status, mutex and condition variable sit
 * in one shared state, which install() copies by pointer into both route handlers, so that state
 * lives as long as a handler does. The fake manager creates the server in start(), installs the
 * script on it and drops it in stop(), after which start() can build a new one.
 */
#include "llm/llm_test_support.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/llm_server_port.h"

namespace mirel::test {

struct ChatScript::State {
  std::mutex mutex;
  std::condition_variable released;
  bool isReleased = false;
  int modelsStatus = 200;
  Reply reply = ChatScript::content("ok");
};

ChatScript::ChatScript() : state_(std::make_shared<State>()) {}

ChatScript::Reply ChatScript::content(const std::string& content) { return {200, completionBody(content), {}}; }

std::string ChatScript::completionBody(const std::string& content) {
  // The extra brace level around the choice makes "choices" an array of one object; without it the
  // JSON library would build a plain object there.
  nlohmann::json body = {{"id", "chatcmpl-1"},
                         {"object", "chat.completion"},
                         {"choices", {{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", content}}},
                                       {"finish_reason", "stop"}}}}};
  return body.dump();
}

void ChatScript::setModelsStatus(int status) {
  std::lock_guard lock(state_->mutex);
  state_->modelsStatus = status;
}

void ChatScript::setReply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = std::move(reply);
  // Arms the delay again after an earlier release(); with the flag left true, later answers would
  // skip their delay.
  state_->isReleased = false;
}

void ChatScript::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->isReleased = true;
  }
  state_->released.notify_all();
}

void ChatScript::install(LoopbackHttpServer& server) {
  server.route("GET", "/v1/models", [state = state_](const HttpRequest&, HttpResponder& out) {
    int status;
    {
      std::lock_guard lock(state->mutex);
      status = state->modelsStatus;
    }
    out.send(status, status == 200 ? R"({"object":"list","data":[{"id":"qwen3"}]})" : "nope",
             {{"Content-Type", "application/json"}});
  });
  server.route("POST", "/v1/chat/completions", [state = state_](const HttpRequest&, HttpResponder& out) {
    Reply reply;
    {
      std::unique_lock lock(state->mutex);
      // Copied before the wait, so a setReply() during the delay does not change the answer this
      // request sends. The wait gives up the mutex meanwhile.
      reply = state->reply;
      state->released.wait_for(lock, reply.delay, [&] { return state->isReleased; });
    }
    out.send(reply.status, reply.body, {{"Content-Type", "application/json"}});
  });
}

void FakeServerManager::start() {
  std::lock_guard lock(mutex_);
  // Counts calls, also those that find a server already up or fail to bind. A failed bind leaves
  // server_ null, so the next call tries again.
  ++starts_;
  startThread_ = std::this_thread::get_id();
  if (server_) return;
  try {
    server_ = std::make_unique<LoopbackHttpServer>(static_cast<unsigned short>(common::llmServerPort()));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to bind server: ") + e.what());
  }
  script_->install(*server_);
}

int FakeServerManager::port() const { return common::llmServerPort(); }

bool FakeServerManager::isRunning() const {
  std::lock_guard lock(mutex_);
  return server_ != nullptr;
}

void FakeServerManager::stop() {
  std::unique_ptr<LoopbackHttpServer> server;
  {
    std::lock_guard lock(mutex_);
    // Moves the server out under the lock and destroys it after the block, so isRunning() and
    // server() need not wait for its destructor.
    server.swap(server_);
  }
}

std::thread::id FakeServerManager::startThread() const {
  std::lock_guard lock(mutex_);
  return startThread_;
}

LoopbackHttpServer* FakeServerManager::server() const {
  std::lock_guard lock(mutex_);
  return server_.get();
}

}  // namespace mirel::test
