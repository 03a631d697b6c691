#pragma once
// The one set of threads the CPU kernels split their work over. Sized to the
// physical cores (MIREL_THREADS overrides); OpenBLAS is told the same figure,
// and the two never run at once (a kernel either runs on this pool or calls
// OpenBLAS), so the cores have one owner at a time.
#include <cstddef>
#include <type_traits>
#include <utility>

namespace mirel::ml::cpu {

// A callable borrowed for the length of a call: no allocation per call.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit, like a reference
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...); }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Physical cores this process may run on (at least 1).
int physicalCores();

// Threads in use: MIREL_THREADS when set to a positive number, else
// physicalCores(). Read once; setKernelThreads changes it.
int kernelThreads();
// Resizes the pool and OpenBLAS's thread count (tests, benchmarks). n >= 1.
void setKernelThreads(int n);

// Runs task(i) for i in [0, tasks) over the pool, the calling thread taking
// part, and returns when all are done. A call made while the pool is busy
// with another caller's work runs its tasks on the calling thread. The first
// exception a task throws is rethrown here.
void parallelFor(int tasks, FunctionRef<void(int)> task);

// Splits [0, n) into at most kernelThreads() * perThread chunks of at least
// `grain` items, aligned to `align`, and runs body(begin, end) on each.
void parallelRange(std::size_t n, std::size_t grain, std::size_t align,
                   FunctionRef<void(std::size_t, std::size_t)> body, int perThread = 4);

}  // namespace mirel::ml::cpu
