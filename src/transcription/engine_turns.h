#pragma once
// Serialises an engine's operations: one at a time, in the order they asked
// (a ticket lock, so a burst of chunk transcriptions keeps its order).
//
//   auto turn = turns_.take();          // blocks this pool task until its turn
//   ... work on the engine's state ...
//   turn.yield([&] { waitForDownload(); });  // others run meanwhile
//
// yield() gives the turn up while its closure waits on something outside the
// engine, then queues again behind whoever arrived in between.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

namespace mirel::transcription {

class EngineTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn() {
      if (owner_) owner_->release();
    }

    template <class F>
    decltype(auto) yield(F&& wait) {
      owner_->release();
      struct Retake {
        EngineTurns* owner;
        ~Retake() { owner->acquire(); }
      } retake{owner_};
      return std::forward<F>(wait)();
    }

   private:
    friend class EngineTurns;
    explicit Turn(EngineTurns* owner) : owner_(owner) {}
    EngineTurns* owner_;
  };

  Turn take() {
    acquire();
    return Turn(this);
  }

  // Calls holding or waiting for a turn (for diagnostics and tests).
  std::uint64_t pending() const {
    std::lock_guard lock(mutex_);
    return nextTicket_ - serving_;
  }

 private:
  void acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace mirel::transcription
