// The kernel pool under a stream of jobs of mixed sizes: every engine runs
// its layers as thousands of these back to back, so a task index that leaks
// from one job into the next (run twice, or run after its caller returned)
// shows up here, and a lost one hangs the watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <vector>

#include "ml/cpu/kernel_pool.h"

namespace mirel::ml {
namespace {

// Ends the process when no job has finished for `limit`: a hung pool would
// otherwise hold the test until the suite's timeout, with no word of where.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] { watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void at(int threads, long job, int tasks) {
    threads_.store(threads);
    tasks_.store(tasks);
    job_.store(job);
  }

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    long last = -2;
    while (!stop_) {
      changed_.wait_for(lock, limit, [&] { return stop_; });
      if (stop_) return;
      const long job = job_.load();
      if (job == last) {
        std::fprintf(stderr, "kernel pool hung: %d threads, job %ld of %d tasks has not returned in %lld s\n",
                     threads_.load(), job, tasks_.load(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
      last = job;
    }
  }

  std::atomic<int> threads_{0}, tasks_{0};
  std::atomic<long> job_{-1};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

struct TaskError {
  long job;
  int index;
};

constexpr std::array kSizes{1, 4, 32, 257};
constexpr int kMaxTasks = 257;
constexpr long kJobs = 200000;

// Runs kJobs jobs of the sizes above in turn; one job in seven has a task
// that throws. Returns what went wrong, empty when nothing did.
std::string stress(int threads, Watchdog& watchdog) {
  std::vector<std::atomic<int>> hits(kMaxTasks);
  std::atomic<long> open{-1};  // the job inside parallelFor, -1 between jobs
  std::atomic<long> strays{0};
  std::ostringstream fault;
  for (long job = 0; job < kJobs; ++job) {
    const int tasks = kSizes[job % kSizes.size()];
    const int throwing = job % 7 == 3 ? static_cast<int>(job / 7 % tasks) : -1;
    watchdog.at(threads, job, tasks);
    open.store(job);
    bool threw = false;
    try {
      cpu::parallelFor(tasks, [&, job, tasks, throwing](int i) {
        if (open.load() != job || i < 0 || i >= tasks) {
          strays.fetch_add(1);
          return;
        }
        hits[i].fetch_add(1);
        if (i == throwing) throw TaskError{job, i};
        if (open.load() != job) strays.fetch_add(1);
      });
    } catch (const TaskError& e) {
      threw = true;
      if (e.job != job || e.index != throwing) {
        fault << "job " << job << " rethrew task " << e.index << " of job " << e.job;
        return fault.str();
      }
    }
    open.store(-1);
    if (threw != (throwing >= 0)) {
      fault << "job " << job << (threw ? " threw with no throwing task" : " lost its task's exception");
      return fault.str();
    }
    for (int i = 0; i < kMaxTasks; ++i) {
      const int n = hits[i].exchange(0);
      if (n != (i < tasks ? 1 : 0)) {
        fault << "job " << job << " of " << tasks << " tasks: index " << i << " ran " << n << " times";
        return fault.str();
      }
    }
    if (strays.load() != 0) {
      fault << "job " << job << ": " << strays.load() << " task calls outside their job";
      return fault.str();
    }
  }
  // A worker still holding a task of the last job would run it about now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long late = strays.load();
  for (auto& h : hits) late += h.load();
  if (late != 0) fault << late << " task calls after the last job returned";
  return fault.str();
}

TEST(KernelPoolStress, EveryIndexRunsOnceAndNoneAfterReturn) {
  const int cores = cpu::physicalCores();
  // Two threads, all cores, and twice the cores (what MIREL_THREADS may ask).
  const std::set<int> pools{2, cores, 2 * cores};
  Watchdog watchdog(std::chrono::seconds(20));
  for (int threads : pools) {
    cpu::setKernelThreads(threads);
    ASSERT_EQ(cpu::kernelThreads(), threads);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stress(threads, watchdog), "") << "pool of " << threads << " threads";
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d threads: %ld jobs in %.2f s\n", threads, kJobs, took);
  }
  cpu::setKernelThreads(cores);
}

// A job of n tasks wakes n - 1 workers and no other joins it: whatever ran
// before (a wide job leaves every worker awake, a pause lets them sleep), a
// narrow job's tasks run on at most n threads.
TEST(KernelPoolStress, NarrowJobsUseOnlyTheWorkersTheyNeed) {
  const int threads = std::max(4, cpu::physicalCores());
  cpu::setKernelThreads(threads);
  Watchdog watchdog(std::chrono::seconds(20));
  long round = 0;
  for (const bool pause : {false, true}) {
    for (int tasks : {2, 3}) {
      std::set<std::thread::id> ran;
      std::mutex mutex;
      for (int i = 0; i < 2000; ++i, ++round) {
        watchdog.at(threads, round, tasks);
        if (i % 100 == 0) {
          cpu::parallelFor(threads * 4, [](int) {});  // every worker busy, then spinning
          if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        cpu::parallelFor(tasks, [&](int) {
          std::lock_guard lock(mutex);
          ran.insert(std::this_thread::get_id());
        });
      }
      EXPECT_LE(ran.size(), static_cast<std::size_t>(tasks)) << tasks << " tasks, pause " << pause;
      EXPECT_TRUE(ran.count(std::this_thread::get_id())) << "the caller takes part";
    }
  }
  cpu::setKernelThreads(cpu::physicalCores());
}

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Workers spin longer after a run of close jobs (a model's step), but jobs
// that come every few milliseconds (a recording's blocks) or not at all must
// find them asleep: their spinning would cost a core each for nothing.
TEST(KernelPoolStress, SparseJobsAndIdleStretchesFindTheWorkersAsleep) {
  const int threads = std::max(4, cpu::physicalCores());
  cpu::setKernelThreads(threads);
  const int workers = threads - 1;
  for (int i = 0; i < 3000; ++i) cpu::parallelFor(threads * 4, [](int) {});  // spins grow
  const int jobs = 40;
  const double sparse0 = processCpuSeconds();
  for (int i = 0; i < jobs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpu::parallelFor(threads, [](int) {});
  }
  const double sparse = processCpuSeconds() - sparse0;
  // Spinning 250 us after each job would cost about jobs * workers * 0.25 ms.
  EXPECT_LT(sparse, jobs * workers * 100e-6) << sparse * 1e3 << " ms of CPU for " << jobs << " sparse jobs";
  const double idle0 = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = processCpuSeconds() - idle0;
  std::printf("%d workers: %.1f ms of CPU for %d jobs 5 ms apart, %.1f ms in 200 ms idle\n", workers, sparse * 1e3, jobs,
              idle * 1e3);
  EXPECT_LT(idle, workers * 1e-3) << idle * 1e3 << " ms of CPU in 200 ms without a job";
  cpu::setKernelThreads(cpu::physicalCores());
}

// A task that itself runs parallel work (a kernel calling a kernel) must not
// wait on the pool it is part of.
TEST(KernelPoolStress, NestedWorkRunsInsideTheTask) {
  cpu::setKernelThreads(std::max(2, cpu::physicalCores()));
  Watchdog watchdog(std::chrono::seconds(20));
  for (long round = 0; round < 2000; ++round) {
    watchdog.at(cpu::kernelThreads(), round, 8);
    std::array<std::atomic<int>, 8 * 16> hits{};
    cpu::parallelFor(8, [&](int outer) {
      cpu::parallelFor(16, [&](int inner) { hits[outer * 16 + inner].fetch_add(1); });
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1) << "round " << round;
  }
  cpu::setKernelThreads(cpu::physicalCores());
}

}  // namespace
}  // namespace mirel::ml
