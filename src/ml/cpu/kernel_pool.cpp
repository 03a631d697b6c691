#include "ml/cpu/kernel_pool.h"

#include <cblas.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// OpenBLAS's own, not in cblas.h.
extern "C" {
void openblas_read_env(void);
int blas_thread_shutdown_(void);
}

namespace mirel::ml::cpu {

namespace {

// OpenBLAS's idle threads spin on sched_yield for some 2^28 cycles (0.1 s)
// after each call before they sleep. Our kernels run between its calls, so
// those threads took the cores from the pool's: a Whisper window took about
// half again as long. Unless the user set the timeout, they sleep at once;
// the threads are restarted with it while the process has no other threads
// (static initialisation).
const bool openBlasThreadsSleep = [] {
  if (std::getenv("OPENBLAS_THREAD_TIMEOUT") != nullptr) return false;
  setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
  openblas_read_env();
  blas_thread_shutdown_();
  return true;
}();

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int countPhysicalCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  std::set<std::pair<std::string, std::string>> cores;
  int logical = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    ++logical;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string core = readLine(base + "core_id");
    if (core.empty()) return logical > 0 ? CPU_COUNT(&set) : 1;  // no topology: count what we may use
    cores.emplace(readLine(base + "physical_package_id"), core);
  }
  return std::max<int>(1, static_cast<int>(cores.size()));
}

int threadsFromEnvironment() {
  if (const char* text = std::getenv("MIREL_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
  }
  return physicalCores();
}

// Set on threads while they run a task: a kernel called from inside a task
// runs its own tasks inline rather than waiting on the pool it sits in.
thread_local bool runningTask = false;

// Workers join each job through one atomic word that holds the job's number
// and its next task index together. A claim is a compare-and-swap of that
// word, so it can only succeed for the job the worker read the task and task
// count of: an index never carries over into the next job. run() closes the
// word once every index is taken and returns only when no worker is left
// inside the job.
//
// Between jobs a worker spins, then sleeps on a futex of its own. How long
// it spins follows the gaps it has seen: a model's step runs hundreds of
// kernels with tens of microseconds between them, and waking a sleeper for
// each (a futex call, and on a virtual machine an interrupt to a halted
// core) cost a Voxtral step 60 % more time and a chat token 40 %, for no
// less CPU. A worker woken soon after it fell asleep spins twice the gap it
// saw next time (up to kMaxSpin); one that waits longer halves its spin
// (down to kMinSpin), so an idle or periodic stretch (a recording's blocks)
// costs almost nothing. A job of n tasks wakes only the first n - 1
// workers, and the others let it pass.
class Pool {
 public:
  explicit Pool(int threads)
      : oversubscribed_(threads > physicalCores()),
        slots_(static_cast<std::size_t>(std::max(0, threads - 1))) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i - 1); });
  }
  ~Pool() {
    stopping_.store(true);
    for (auto& slot : slots_) wake(slot);
    for (auto& t : workers_) t.join();
  }
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  void run(int tasks, FunctionRef<void(int)> task) {
    std::unique_lock busy(callerMutex_, std::defer_lock);
    if (tasks == 1 || workers_.empty() || runningTask || !busy.try_lock()) {
      runInline(tasks, task);
      return;
    }
    job_ = job_ == kMaxJob ? 1 : job_ + 1;
    task_.store(&task, std::memory_order_relaxed);
    tasks_.store(tasks, std::memory_order_relaxed);
    error_ = nullptr;
    claim_.store(word(job_, 0));  // publishes the fields above
    const int helpers = std::min(tasks - 1, static_cast<int>(slots_.size()));
    for (int i = 0; i < helpers; ++i) wake(slots_[static_cast<std::size_t>(i)]);
    drain(job_, tasks, task);
    claim_.store(word(job_, kClosed));
    waitForWorkersToLeave();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  static constexpr std::uint32_t kClosed = 0xffffffffu;
  static constexpr std::uint32_t kMaxJob = 0xffffffffu;
  static constexpr std::uint32_t kAwake = 0, kAsleep = 1;
  static std::uint64_t word(std::uint32_t job, std::uint32_t next) { return (std::uint64_t{job} << 32) | next; }
  static std::uint32_t jobOf(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
  static std::uint32_t nextOf(std::uint64_t w) { return static_cast<std::uint32_t>(w); }

  // One per worker, on a cache line of its own: the caller writes only the
  // ones it wakes.
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> state{kAwake};
  };

  static void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  }
  static void futexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // The worker marks itself asleep and then reads the claim word; the caller
  // writes the claim word and then reads the mark (both sequentially
  // consistent): one of the two sees the other, so no job is slept through.
  static void wake(Slot& slot) {
    if (slot.state.load() == kAsleep && slot.state.exchange(kAwake) == kAsleep) futexWake(slot.state);
  }

  static void runInline(int tasks, FunctionRef<void(int)> task) {
    const bool outer = std::exchange(runningTask, true);
    try {
      for (int i = 0; i < tasks; ++i) task(i);
    } catch (...) {
      runningTask = outer;
      throw;
    }
    runningTask = outer;
  }

  // Runs tasks of `job` while its word hands out indices below `tasks`.
  void drain(std::uint32_t job, int tasks, const FunctionRef<void(int)>& task) {
    const bool outer = std::exchange(runningTask, true);
    std::exception_ptr error;
    std::uint64_t w = claim_.load();
    while (jobOf(w) == job && nextOf(w) < static_cast<std::uint32_t>(tasks)) {
      if (!claim_.compare_exchange_weak(w, w + 1)) continue;
      try {
        task(static_cast<int>(nextOf(w)));
      } catch (...) {
        if (!error) error = std::current_exception();
      }
      w = claim_.load();
    }
    runningTask = outer;
    if (error) {
      std::lock_guard lock(errorMutex_);
      if (!error_) error_ = error;
    }
  }

  // Spins until done() or `nanoseconds` are up; says done(). The clock is
  // read every few dozen pauses: a pause is tens of nanoseconds.
  template <class Done>
  bool spinUntil(long nanoseconds, Done done) const {
    if (done()) return true;
    if (oversubscribed_ || nanoseconds <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        pause();
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return done();
    }
  }

  void waitForWorkersToLeave() {
    // The workers are inside a task that is nearly done: no reason to sleep.
    if (spinUntil(kMaxSpin, [&] { return inside_.load() == 0; })) return;
    std::unique_lock lock(mutex_);
    callerWaiting_ = true;
    left_.wait(lock, [&] { return inside_.load() == 0; });
    callerWaiting_ = false;
  }

  void leave() {
    if (inside_.fetch_sub(1) == 1 && callerWaiting_.load()) {
      { std::lock_guard lock(mutex_); }
      left_.notify_all();
    }
  }

  // Worker `index` helps jobs of more than index + 1 tasks.
  void work(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    std::uint32_t seen = 0;
    long spin = kMinSpin;
    for (;;) {
      const auto idle = std::chrono::steady_clock::now();
      if (!spinUntil(spin, [&] { return jobOf(claim_.load()) != seen || stopping_.load(); })) {
        slot.state.store(kAsleep);
        while (jobOf(claim_.load()) == seen && !stopping_.load()) {
          futexWait(slot.state, kAsleep);
          // Woken by the futex but not by a caller (a signal, or a wake
          // meant for an earlier sleep): the mark stays asleep.
          if (slot.state.load() == kAwake) break;
        }
        slot.state.store(kAwake);
        const long gap = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - idle).count();
        spin = gap < kMaxSpin ? std::clamp(2 * gap, kMinSpin, kMaxSpin) : std::max(kMinSpin, spin / 2);
      }
      if (stopping_.load()) return;
      const std::uint64_t peek = claim_.load();
      // Woken too late for that job, or not wanted by it: it runs without us.
      if (nextOf(peek) == kClosed || tasks_.load(std::memory_order_relaxed) <= index + 1) {
        seen = jobOf(peek);
        continue;
      }
      // Counted inside before reading the word: run() closes the word and
      // then waits for this count, so the task and count read below belong
      // to the job of the word unless the word is already closed.
      inside_.fetch_add(1);
      const std::uint64_t w = claim_.load();
      seen = jobOf(w);
      if (nextOf(w) != kClosed) {
        drain(seen, tasks_.load(std::memory_order_relaxed), *task_.load(std::memory_order_relaxed));
      }
      leave();
    }
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static constexpr long kMinSpin = 8'000, kMaxSpin = 250'000;  // nanoseconds

  // More threads than cores: a spinning worker takes the core a working one
  // needs, so it sleeps at once.
  const bool oversubscribed_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  std::mutex callerMutex_;
  std::uint32_t job_ = 0;  // the caller's, under callerMutex_
  std::atomic<std::uint64_t> claim_{word(0, kClosed)};
  std::atomic<const FunctionRef<void(int)>*> task_{nullptr};
  std::atomic<int> tasks_{0};
  std::atomic<int> inside_{0};
  std::mutex mutex_;
  std::condition_variable left_;
  std::atomic<bool> callerWaiting_{false};
  std::atomic<bool> stopping_{false};
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

std::mutex poolMutex;
std::shared_ptr<Pool> currentPool;

std::shared_ptr<Pool> pool() {
  std::lock_guard lock(poolMutex);
  if (!currentPool) {
    currentPool = std::make_shared<Pool>(threadsFromEnvironment());
    openblas_set_num_threads(currentPool->threads());
  }
  return currentPool;
}

}  // namespace

int physicalCores() {
  static const int cores = countPhysicalCores();
  return cores;
}

int kernelThreads() { return pool()->threads(); }

void setKernelThreads(int n) {
  n = std::max(1, n);
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(poolMutex);
    if (currentPool && currentPool->threads() == n) return;
    old = std::exchange(currentPool, std::make_shared<Pool>(n));
    openblas_set_num_threads(n);
  }
}

void parallelFor(int tasks, FunctionRef<void(int)> task) {
  if (tasks <= 0) return;
  pool()->run(tasks, task);
}

void parallelRange(std::size_t n, std::size_t grain, std::size_t align,
                   FunctionRef<void(std::size_t, std::size_t)> body, int perThread) {
  if (n == 0) return;
  align = std::max<std::size_t>(1, align);
  grain = std::max<std::size_t>(1, grain);
  const std::size_t maxChunks = static_cast<std::size_t>(kernelThreads()) * std::max(1, perThread);
  std::size_t chunks = std::max<std::size_t>(1, std::min(maxChunks, n / grain));
  std::size_t size = (n + chunks - 1) / chunks;
  size = (size + align - 1) / align * align;
  chunks = (n + size - 1) / size;
  parallelFor(static_cast<int>(chunks), [&](int c) {
    const std::size_t begin = static_cast<std::size_t>(c) * size;
    body(begin, std::min(n, begin + size));
  });
}

}  // namespace mirel::ml::cpu
