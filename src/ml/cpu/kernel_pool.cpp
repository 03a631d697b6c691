#include "ml/cpu/kernel_pool.h"

#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

namespace mirel::ml::cpu {

namespace {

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

// Workers sleep between jobs; a job is a task counter they drain together
// with the caller.
class Pool {
 public:
  explicit Pool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  void run(int tasks, FunctionRef<void(int)> task) {
    std::unique_lock busy(callerMutex_, std::try_to_lock);
    if (!busy.owns_lock() || workers_.empty() || tasks == 1) {
      for (int i = 0; i < tasks; ++i) task(i);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      task_.store(&task);
      tasks_.store(tasks);
      pending_ = tasks;
      next_.store(0);  // last: a late worker of the previous job only now sees indices
      error_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    drain();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    next_.store(kIdle);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void drain() {
    int finished = 0;
    std::exception_ptr error;
    for (int i; (i = next_.fetch_add(1)) < tasks_.load();) {
      try {
        (*task_.load())(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
      ++finished;
    }
    if (finished == 0 && !error) return;
    std::lock_guard lock(mutex_);
    if (error && !error_) error_ = error;
    pending_ -= finished;
    if (pending_ == 0) done_.notify_all();
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      // Decoding runs many small kernels back to back: a short spin saves
      // the wake-up of a sleeping thread between them.
      for (int spin = 0; spin < kSpins && generation_.load() == seen && !stopping_.load(); ++spin) pause();
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      drain();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex callerMutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // Between jobs the counter sits far above any task count.
  static constexpr int kIdle = 1 << 30;
  std::atomic<const FunctionRef<void(int)>*> task_{nullptr};
  std::atomic<int> tasks_{0};
  std::atomic<int> next_{kIdle};
  int pending_ = 0;
  static constexpr int kSpins = 20000;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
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
