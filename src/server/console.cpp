#include "server/console.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace mirel::server {
namespace {

// Lines gather this long before they are written, so a busy server makes one
// write per interval instead of one per line.
constexpr auto kGatherTime = std::chrono::milliseconds(20);
// A writer whose shard holds this much writes it out itself (and so waits for
// standard output when it is slow).
constexpr std::size_t kMaxShardBytes = 1 << 20;
constexpr std::size_t kShards = 64;

// Each thread appends to its own shard (threads share one only past 64).
// Every line takes a number from one counter while its shard is locked; the
// writer locks all shards at once, takes everything and writes it sorted by
// number. A line missed by one write was numbered after every line that
// write took, so the output order is the order in which the lines were given.
struct Shard {
  std::mutex mutex;
  std::string text;
  std::vector<std::pair<std::uint64_t, std::size_t>> ends;  // line number, end offset in text
};

class Console {
 public:
  Console() {
    std::atexit([] { instance().flush(); });
  }

  static Console& instance() {
    static Console* console = new Console();  // never destroyed: threads may write until exit
    return *console;
  }

  void line(std::string_view text) {
    thread_local Shard* mine = &shards_[used_.fetch_add(1, std::memory_order_relaxed) % kShards];
    bool full;
    {
      std::lock_guard lock(mine->mutex);
      const std::uint64_t number = next_.fetch_add(1, std::memory_order_relaxed);
      mine->text.append(text);
      mine->text.push_back('\n');
      mine->ends.emplace_back(number, mine->text.size());
      full = mine->text.size() >= kMaxShardBytes;
    }
    if (full) {
      flush();
    } else if (!pending_.load(std::memory_order_relaxed) && !pending_.exchange(true)) {
      wakeWriter();
    }
  }

  // Writes everything and ends the writer thread; the next line starts it
  // again. A stopped server so leaves no thread of its own behind.
  void flushAndRest() {
    std::thread writer;
    {
      std::lock_guard lock(threadMutex_);
      ++resting_;
      wake_.notify_all();
      writer = std::move(writer_);
    }
    if (writer.joinable()) writer.join();
    {
      std::lock_guard lock(threadMutex_);
      --resting_;
    }
    flush();
  }

  void flush() {
    std::lock_guard writing(writeMutex_);
    pending_.store(false);
    // Every shard, not only those handed out so far: a thread that takes a
    // new shard meanwhile must not slip a line past this write.
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].mutex.lock();
    for (std::size_t i = 0; i < kShards; ++i) {
      taken_[i].text.swap(shards_[i].text);
      taken_[i].ends.swap(shards_[i].ends);
    }
    for (std::size_t i = kShards; i-- > 0;) shards_[i].mutex.unlock();

    order_.clear();
    for (std::size_t i = 0; i < kShards; ++i) {
      std::size_t start = 0;
      for (const auto& [number, end] : taken_[i].ends) {
        order_.emplace_back(number, i, start, end);
        start = end;
      }
    }
    if (!order_.empty()) {
      std::sort(order_.begin(), order_.end());
      std::fflush(stdout);  // what stdio holds went first
      out_.clear();
      for (const auto& [number, shard, start, end] : order_) {
        if (!out_.empty() && out_.size() + (end - start) > PIPE_BUF) writeOut();
        out_.append(taken_[shard].text, start, end - start);
      }
      writeOut();
    }
    // Kept for the next write, unless one long line made them large: no
    // buffer holds the size of a line once it is out.
    for (std::size_t i = 0; i < kShards; ++i) {
      taken_[i].text.clear();
      taken_[i].ends.clear();
      if (taken_[i].text.capacity() > kMaxShardBytes) std::string().swap(taken_[i].text);
    }
    if (out_.capacity() > 2 * PIPE_BUF) std::string().swap(out_);
  }

 private:
  // Whole lines, at most PIPE_BUF bytes a write (unless one line is longer):
  // a pipe keeps such a write in one piece beside other writers (the log on
  // standard error may share the same file).
  void writeOut() {
    std::size_t done = 0;
    while (done < out_.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // standard output is gone; the lines are dropped as printf would
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
  }

  void wakeWriter() {
    std::lock_guard lock(threadMutex_);
    // While a rest is under way its own write takes this line.
    if (resting_ > 0) return;
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(threadMutex_);
    for (;;) {
      wake_.wait(lock, [&] { return resting_ > 0 || pending_.load(); });
      // Let lines gather; a rest request cuts the wait short.
      if (wake_.wait_for(lock, kGatherTime, [&] { return resting_ > 0; })) return;
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> pending_{false};

  std::mutex threadMutex_;  // guards the three below
  std::condition_variable wake_;
  std::thread writer_;  // runs while lines come; joined by flushAndRest
  int resting_ = 0;  // flushAndRest calls under way

  // The writer's own state, under writeMutex_; kept between writes so a busy
  // server does not allocate for each one.
  std::mutex writeMutex_;
  struct Taken {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::size_t>> ends;
  };
  std::array<Taken, kShards> taken_;
  std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t, std::size_t>> order_;
  std::string out_;
};

}  // namespace

void consoleLine(std::string_view text) { Console::instance().line(text); }

void flushConsole() { Console::instance().flushAndRest(); }

}  // namespace mirel::server
