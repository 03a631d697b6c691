/*
 * Runs queued jobs one at a time, in the order they were posted, on one thread owned by the
 * object.
 */
#include "voxtral/voxtral_worker.h"

#include "ml/runtime.h"

namespace mirel::voxtral {

// The thread member is declared last, so the mutex, condition variable and queue exist before the
// loop uses them.
VoxtralWorker::VoxtralWorker() : thread_([this] { loop(); }) {}

VoxtralWorker::~VoxtralWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void VoxtralWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void VoxtralWorker::loop() {
  ml::useCpuDevice();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end the loop: jobs already queued still run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace mirel::voxtral
