// A decoding step's attention over long histories at the built-in chat
// models' shapes, alone: each layer's cache read once per step, against this
// machine's read bandwidth at the same threads. Every layer has a cache of
// its own, so nothing is served from the processor's caches that a real step
// would read from memory.
//
//   decode_attention_bench [--threads=1,8] [--history=4096]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ml/cpu/attention.h"
#include "ml/cpu/isa.h"
#include "ml/cpu/kernel_pool.h"
#include "read_bandwidth.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cpu = mirel::ml::cpu;

struct Shape {
  const char* name;
  int layers, heads, kvHeads, dims;
};

// Seconds per step of attention over `history` positions in every layer.
double stepSeconds(const Shape& s, int history, int reps) {
  const int capacity = history + 512;
  const std::size_t perLayer = static_cast<std::size_t>(s.kvHeads) * capacity * s.dims;
  std::vector<float> keys(perLayer * s.layers), values(perLayer * s.layers);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0, 1);
  for (auto& v : keys) v = normal(rng);
  for (auto& v : values) v = normal(rng);
  std::vector<float> q(static_cast<std::size_t>(s.heads) * s.dims), out(q.size());
  for (auto& v : q) v = normal(rng);
  auto step = [&] {
    for (int l = 0; l < s.layers; ++l) {
      cpu::AttentionJob job{};
      job.queries = q.data();
      job.keys = keys.data() + l * perLayer;
      job.values = values.data() + l * perLayer;
      job.keyBatchStride = job.valueBatchStride = static_cast<std::ptrdiff_t>(perLayer);
      job.keyHeadStride = job.valueHeadStride = static_cast<std::ptrdiff_t>(capacity) * s.dims;
      job.keyRowStride = job.valueRowStride = s.dims;
      job.batch = 1;
      job.queryCount = 1;
      job.heads = s.heads;
      job.kvHeads = s.kvHeads;
      job.length = history;
      job.dims = s.dims;
      job.scale = 0.1f;
      job.out = out.data();
      cpu::attendFewQueries(job);
    }
  };
  step();
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    step();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - a).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads{1, cpu::physicalCores()};
  int history = 4096;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::stringstream list(a.substr(10));
      for (std::string t; std::getline(list, t, ',');) threads.push_back(std::stoi(t));
    } else if (a.rfind("--history=", 0) == 0) {
      history = std::stoi(a.substr(10));
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Shape shapes[] = {{"SmolLM2-135M", 30, 9, 3, 64},
                          {"Llama-3.2-1B", 16, 32, 8, 64},
                          {"Qwen2.5-1.5B", 28, 12, 2, 128},
                          {"Qwen2.5-3B", 36, 16, 2, 128},
                          {"Qwen2.5-7B", 28, 28, 4, 128}};
  for (int n : threads) {
    cpu::setKernelThreads(n);
    const double bandwidth = mirel::bench::readBandwidth(n);
    std::printf("-- %d thread(s), read bandwidth %.1f GB/s, %s\n", n, bandwidth / 1e9, cpu::isaName(cpu::activeIsa()).c_str());
    for (const Shape& s : shapes) {
      const double bytes = 2.0 * s.layers * s.kvHeads * s.dims * 4.0 * history;
      const double t = stepSeconds(s, history, 10);
      std::printf("%-14s %5d positions: %7.2f ms a step, %5.1f MB read -> %5.1f GB/s = %5.1f%% of the bandwidth\n", s.name,
                  history, t * 1e3, bytes / 1e6, bytes / t / 1e9, 100 * bytes / t / bandwidth);
    }
  }
  return 0;
}
