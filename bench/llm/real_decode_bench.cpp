// Decode on a converted real chat model (by default the SmolLM2-135M folder
// the build makes), as the app decodes: greedy (and at the app's usual
// temperature) with the runner's repetition penalty, one token a step on the
// graph-free decoder. Prints tokens/s per thread count, and where a step's
// time goes: the quantised products (each timed inside the step, the head
// included), attention, and sampling with the penalty. Everything outside
// the products (small operations, attention, KV append, sampling) is the
// per-token overhead.
//
//   real_decode_bench [--folder=DIR] [--tokens=N] [--threads=4,8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "lm/decoder.h"
#include "lm/generation.h"
#include "lm/language_model.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/runtime.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Step {
  double total = 0, products = 0, attention = 0, sample = 0;
};

// Steps on the KV caches after the prompt, as Generation takes them (the
// graph-free decoder, the penalty in place on its logits), timed in parts.
Step decodeSteps(const mirel::lm::LanguageModel& lm, const std::vector<int>& prompt, int tokens, float temperature) {
  std::mt19937_64 rng(1);
  const auto& model = lm.model();
  auto caches = model.makeCaches();
  std::vector<int> history = prompt;
  mx::array first = mx::astype(
      mx::reshape(model.logits(model.hidden(mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32), caches)), {-1}),
      mx::float32);
  mx::eval(first);
  mirel::lm::Decoder decoder(model);
  if (!decoder.usable()) {
    std::fprintf(stderr, "the model's weights cannot be decoded without the graph\n");
    std::exit(1);
  }
  Step s;
  auto sampleNext = [&](std::span<float> v) {
    const auto t = Clock::now();
    mirel::lm::applyRepetitionPenalty(v, history, 1.1f, 20);
    const int id = mirel::lm::sampleToken(v, temperature, 0.9f, rng);
    s.sample += seconds(t, Clock::now());
    return id;
  };
  history.push_back(sampleNext(std::span<float>(first.data<float>(), first.size())));
  s = {};
  decoder.setProfiling(true);
  const auto start = Clock::now();
  for (int i = 0; i < tokens; ++i) history.push_back(sampleNext(decoder.step(history.back(), caches)));
  s.total = seconds(start, Clock::now()) / tokens;
  s.sample /= tokens;
  s.products = decoder.profile().products / tokens;
  s.attention = decoder.profile().attention / tokens;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = MIREL_REAL_SMOLLM_DIR;
  int tokens = 128;
  std::vector<int> threads{4, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--folder=", 0) == 0) folder = a.substr(9);
    else if (a.rfind("--tokens=", 0) == 0) tokens = std::atoi(a.c_str() + 9);
    else if (a.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::stringstream list(a.substr(10));
      for (std::string t; std::getline(list, t, ',');) threads.push_back(std::atoi(t.c_str()));
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mirel::ml::useCpuDevice();
  auto lm = mirel::lm::LanguageModel::load(folder);
  const std::vector<int> prompt =
      lm->promptTokens(nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Write a short story about a lighthouse keeper."}}}),
                       std::nullopt);
  std::printf("ours: %s, prompt %zu tokens, %d decoded tokens per run\n", folder.c_str(), prompt.size(), tokens);
  for (int n : threads) {
    mirel::ml::cpu::setKernelThreads(n);
    decodeSteps(*lm, prompt, 8, 0);  // warm-up
    // The best of three runs: on a shared machine a run can lose its cores.
    Step s;
    for (int run = 0; run < 3; ++run) {
      const Step r = decodeSteps(*lm, prompt, tokens, 0);
      if (run == 0 || r.total < s.total) s = r;
    }
    const Step warm = decodeSteps(*lm, prompt, tokens, 0.7f);
    const double overhead = s.total - s.products;
    std::printf("ours threads=%d: %.1f tok/s, step %.3f ms: products %.3f ms, outside them %.3f ms = %.1f%% "
                "(attention %.3f ms, sampling with the penalty %.3f ms, the rest %.3f ms; target < 15%%)\n",
                n, 1 / s.total, s.total * 1e3, s.products * 1e3, overhead * 1e3, 100 * overhead / s.total,
                s.attention * 1e3, s.sample * 1e3, (overhead - s.attention - s.sample) * 1e3);
    std::printf("ours threads=%d at temperature 0.7, top-p 0.9: %.1f tok/s, sampling with the penalty %.3f ms = %.1f%% of a step\n",
                n, 1 / warm.total, warm.sample * 1e3, 100 * warm.sample / warm.total);
  }
  return 0;
}
