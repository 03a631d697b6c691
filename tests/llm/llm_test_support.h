#pragma once
// What the language-model service tests share: a scripted OpenAI-compatible
// server on the loopback fixture, a fake embedded-server manager that starts
// one on the built-in port, and a pump that plays the main thread while the
// service blocks on a worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/manual_main_queue.h"
#include "llm/llm_server_manager.h"
#include "support_http/loopback_http_server.h"

namespace mirel::test {

// The answers of a fake chat endpoint; change them at any time.
class ChatScript {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer; ends early on release()
  };

  // A 200 answer whose first choice carries `content`.
  static Reply content(const std::string& content);
  static std::string completionBody(const std::string& content);

  void setModelsStatus(int status);
  void setReply(Reply reply);
  // Wakes every delayed answer (they then answer at once).
  void release();

  // Serves GET /v1/models and POST /v1/chat/completions from this script.
  void install(LoopbackHttpServer& server);

  ChatScript();
  ~ChatScript() { release(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The embedded server's manager: start() brings up a scripted endpoint on the
// built-in port (common::llmServerPort()), or throws "Failed to bind server:
// ..." when that port is taken.
class FakeServerManager final : public llm::LLMServerManager {
 public:
  explicit FakeServerManager(std::shared_ptr<ChatScript> script) : script_(std::move(script)) {}
  void start() override;
  int port() const override;
  bool isRunning() const override;
  void preloadSelectedModel() override {}
  void stop() override;

  int starts() const { return starts_; }
  std::thread::id startThread() const;
  LoopbackHttpServer* server() const;

 private:
  std::shared_ptr<ChatScript> script_;
  mutable std::mutex mutex_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::atomic<int> starts_{0};
  std::thread::id startThread_;
};

// Runs `work` on a worker thread while this thread plays the main thread:
// posted jobs run here, and due timers fire as soon as the queue holds one,
// with time moved on by exactly their interval. Returns the work's result.
template <class R>
R runWithMainQueue(base::ManualMainQueue& queue, std::function<R()> work,
                   std::chrono::milliseconds* advanced = nullptr) {
  auto future = std::async(std::launch::async, std::move(work));
  std::chrono::milliseconds moved{0};
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    queue.runPending();
    if (queue.timerCount() > 0) {
      queue.advance(std::chrono::milliseconds(500));
      moved += std::chrono::milliseconds(500);
    }
  }
  queue.runPending();
  if (advanced) *advanced = moved;
  return future.get();
}

}  // namespace mirel::test
