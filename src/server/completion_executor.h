#pragma once
// The threads that run chat completions, and nothing else: a request waiting
// for a model (a slow download, a load that will fail) holds one of these,
// never a worker of the pool that saves recordings. At most `capacity`
// completions are admitted at once, each on a thread of its own (threads are
// made when first needed and kept); beyond that trySubmit refuses, and the
// server answers 503.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirel::server {

class CompletionExecutor {
 public:
  explicit CompletionExecutor(std::size_t capacity);
  // Runs what was admitted, then joins the threads.
  ~CompletionExecutor();
  CompletionExecutor(const CompletionExecutor&) = delete;
  CompletionExecutor& operator=(const CompletionExecutor&) = delete;

  // False when `capacity` tasks are admitted and not yet finished.
  bool trySubmit(std::function<void()> task);

  std::size_t capacity() const { return capacity_; }
  std::size_t threadCount() const;

 private:
  void workerLoop();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t admitted_ = 0;  // queued or running
  std::size_t idle_ = 0;      // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mirel::server
