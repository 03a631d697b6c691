#pragma once
// Runs body(0) ... body(count - 1) on up to `threads` threads: the calling
// thread and helpers from `pool`, each taking the next index until none is
// left. Returns when every index has run; rethrows the first exception a call
// threw (the other indices still run). The caller always takes part, so a
// pool that is busy or shut down only makes it slower, never stuck.
//
//   std::vector<Result> results(items.size());
//   base::parallelFor(TaskPool::shared(), items.size(), 0, [&](std::size_t i) { results[i] = work(items[i]); });
#include <cstddef>
#include <functional>

#include "base/task_pool.h"

namespace mirel::base {

// threads 0: one per pool worker.
void parallelFor(TaskPool& pool, std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body);

}  // namespace mirel::base
