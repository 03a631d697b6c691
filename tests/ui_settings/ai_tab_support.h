#pragma once
// What the AI tab's tests share: a scripted embedded-server manager, a fake
// OpenAI model list on the loopback HTTP fixture, a socket that never
// answers and a held port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "llm/llm_server_manager.h"
#include "llm/no_runtime_model_pool.h"
#include "support_http/loopback_http_server.h"

namespace mirel::ui::settings::test {

// Opens once; every wait on it ends then.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.wait(lock, [&] { return open_; });
  }
  // Someone has come to wait here.
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false, reached_ = false;
};

// The manager as the settings tab uses it: start and stop as scripted, each
// call logged; selectModel writes llmModel and walks the model through
// loading to ready, as the real one does. State changes are told on the main
// queue. A start or a pick can be held at a gate.
class ScriptedServerManager final : public llm::LLMServerManager {
 public:
  ScriptedServerManager(base::MainQueue& queue, base::SettingsStore& store) : queue_(queue), store_(store) {}

  void start() override {
    std::shared_ptr<Gate> gate;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("start");
      gate = startGate;
      failure = startFailure;
    }
    if (gate) gate->wait();
    std::lock_guard lock(mutex_);
    if (failure) {
      error_ = *failure;
      tell();
      throw std::runtime_error(*failure);
    }
    error_.reset();
    running_ = true;
    tell();
  }
  int port() const override { return 28100; }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void preloadSelectedModel() override {}
  void stop() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    running_ = false;
    tell();
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }
  llm::ModelLoadState modelState() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void selectModel(const std::string& id) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(id == selected_ ? "reload:" + id : "select:" + id);
      if (id != selected_) {
        calls_.push_back("unload:" + selected_);
        selected_ = id;
        store_.setString(common::keys::llmModel, id);
      }
      state_ = llm::ModelLoadState::loading();
      tell();
      gate = pickGate;
    }
    if (gate) gate->wait();
    std::lock_guard lock(mutex_);
    state_ = llm::ModelLoadState::ready();
    tell();
  }
  std::map<std::string, llm::ModelConfig> models() const override { return llm::makeNoRuntimeModelPool()->supportedModels(); }

  // Sets the state as a pool would report it, and tells.
  void setModelState(llm::ModelLoadState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    tell();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string selected() const {
    std::lock_guard lock(mutex_);
    return selected_;
  }

  std::shared_ptr<Gate> startGate, pickGate;
  std::optional<std::string> startFailure;

 private:
  void tell() {
    queue_.post([this] { changed.emit(); });
  }

  base::MainQueue& queue_;
  base::SettingsStore& store_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool running_ = false;
  std::optional<std::string> error_;
  llm::ModelLoadState state_;
  std::string selected_ = "qwen3";
};

// GET /v1/models as a test scripts it: one reply per request in order (the
// last one repeats), each optionally held at a gate until released.
class ModelsServer {
 public:
  struct Reply {
    Reply(int status = 200, std::string body = {}, std::shared_ptr<Gate> hold = {})
        : status(status), body(std::move(body)), hold(std::move(hold)) {}
    int status;
    std::string body;
    std::shared_ptr<Gate> hold;
  };

  ModelsServer() {
    server.route("GET", "/v1/models", [this](const mirel::test::HttpRequest&, mirel::test::HttpResponder& out) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        if (!replies_.empty()) {
          reply = replies_.front();
          if (replies_.size() > 1) replies_.pop_front();
        }
      }
      if (reply.hold) reply.hold->wait();
      out.send(reply.status, reply.body, {{"Content-Type", "application/json"}});
    });
  }
  ~ModelsServer() {
    // Handlers still held must end before the server joins them.
    std::lock_guard lock(mutex_);
    for (auto& gate : gates_) gate->open();
  }

  void reply(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
    for (const Reply& r : replies) {
      if (r.hold) gates_.push_back(r.hold);
    }
  }
  static std::string list(const std::vector<std::string>& ids) {
    std::string body = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      body += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","object":"model","owned_by":"x"})";
    }
    return body + "]}";
  }
  std::string url() const { return server.url(); }

  mirel::test::LoopbackHttpServer server;

 private:
  std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

// A listening socket on 127.0.0.1 that accepts nothing and answers nothing:
// a connection opens (the kernel's backlog) and the request goes unanswered.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // Binds `port` without listening or with: either way nobody else gets it.
  explicit SilentSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot hold the port");
    }
    port_ = port;
  }
  ~SilentSocket() { ::close(fd_); }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether something accepts connections on 127.0.0.1:port.
inline bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A port nobody listens on right now.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace mirel::ui::settings::test
