#pragma once
// One thread on which a Voxtral engine does all its array work. MLX gives
// each thread its own default stream, and an array built on one thread but
// computed on another finds no stream there; the engine's callers come from
// any pool thread, so every MLX call goes through here.
//
//   VoxtralWorker worker;
//   std::string text = worker.run([&] { return generate(samples); });  // blocks; rethrows
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace mirel::voxtral {

class VoxtralWorker {
 public:
  VoxtralWorker();
  ~VoxtralWorker();
  VoxtralWorker(const VoxtralWorker&) = delete;
  VoxtralWorker& operator=(const VoxtralWorker&) = delete;

  // Runs `f` on the worker and waits for it; its exception comes back here.
  // Called on the worker itself, runs `f` at once.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == thread_.get_id()) return f();
    std::packaged_task<R()> task([&f]() -> R { return f(); });
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  void post(std::function<void()> job);
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirel::voxtral
