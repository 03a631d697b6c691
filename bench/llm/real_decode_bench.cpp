// Decode on a converted real chat model (by default the SmolLM2-135M folder
// the build makes), as the app decodes: greedy (and at the app's usual
// temperature) with the runner's repetition penalty, one token a step. Prints tokens/s per thread count, and where a
// step's time goes: the quantised products alone (the same products chained
// in one graph), building the step's graph, and sampling with the penalty.
// The rest of a step outside the products (small operations, attention,
// graph building, sampling) is the per-token overhead.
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

#include "lm/generation.h"
#include "lm/language_model.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/runtime.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The products of one decode step as the model runs them (q/k/v and
// gate/up joined once loaded, then o and down, every layer, then the head)
// in a single graph, the layers chained through the MLP as in a step.
double productsSeconds(const mirel::lm::CausalLM& model, int reps) {
  const auto& c = model.config();
  auto once = [&] {
    mx::array x = mx::full({1, 1, c.hiddenSize}, 0.01f, mx::float32);
    std::vector<mx::array> outputs;
    for (const auto& layer : model.model.layers) {
      const auto& a = layer->self_attn;
      const auto& m = layer->mlp;
      mx::array q = a.qkv ? (*a.qkv)(x) : a.q_proj(x);
      if (!a.qkv) {
        outputs.push_back(a.k_proj(x));
        outputs.push_back(a.v_proj(x));
      }
      q = mx::slice(q, {0, 0, 0}, {1, 1, c.heads * c.headDim});
      outputs.push_back(a.o_proj(q));
      mx::array g = m.gate_up ? (*m.gate_up)(x) : m.gate_proj(x);
      if (!m.gate_up) outputs.push_back(m.up_proj(x));
      x = m.down_proj(mx::slice(g, {0, 0, 0}, {1, 1, c.intermediateSize}));
    }
    outputs.push_back(model.lm_head ? (*model.lm_head)(x) : model.model.embed_tokens.asLinear(x));
    mx::eval(outputs);
  };
  once();
  const auto a = Clock::now();
  for (int i = 0; i < reps; ++i) once();
  return seconds(a, Clock::now()) / reps;
}

struct Step {
  double total = 0, build = 0, sample = 0;
};

// Greedy steps on the KV caches after the prompt, timed in parts.
Step decodeSteps(const mirel::lm::LanguageModel& lm, const std::vector<int>& prompt, int tokens, float temperature) {
  std::mt19937_64 rng(1);
  const auto& model = lm.model();
  auto caches = model.makeCaches();
  std::vector<int> history = prompt;
  mx::array logits = model.logits(model.hidden(mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32), caches));
  Step s;
  auto sampleNext = [&](mx::array l) {
    l = mx::astype(mx::reshape(l, {-1}), mx::float32);
    mx::eval(l);
    const auto t = Clock::now();
    // As Generation does: the penalty in place on the step's own logits.
    const std::span<float> v(l.data<float>(), l.size());
    mirel::lm::applyRepetitionPenalty(v, history, 1.1f, 20);
    const int id = mirel::lm::sampleToken(v, temperature, 0.9f, rng);
    s.sample += seconds(t, Clock::now());
    return id;
  };
  history.push_back(sampleNext(logits));
  s = {};
  const auto start = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    const int last = history.back();
    const auto b = Clock::now();
    mx::array next = model.logits(model.hidden(mx::array(&last, {1, 1}, mx::int32), caches));
    s.build += seconds(b, Clock::now());
    history.push_back(sampleNext(next));
  }
  s.total = seconds(start, Clock::now());
  s.total /= tokens, s.build /= tokens, s.sample /= tokens;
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
    const Step s = decodeSteps(*lm, prompt, tokens, 0);
    const Step warm = decodeSteps(*lm, prompt, tokens, 0.7f);
    const double products = productsSeconds(lm->model(), 32);
    const double overhead = s.total - products;
    std::printf("ours threads=%d: %.1f tok/s, step %.3f ms: products %.3f ms, outside them %.3f ms = %.1f%% "
                "(graph building %.3f ms, sampling with the penalty %.3f ms; target < 15%%)\n",
                n, 1 / s.total, s.total * 1e3, products * 1e3, overhead * 1e3, 100 * overhead / s.total, s.build * 1e3,
                s.sample * 1e3);
    std::printf("ours threads=%d at temperature 0.7, top-p 0.9: %.1f tok/s, sampling with the penalty %.3f ms = %.1f%% of a step\n",
                n, 1 / warm.total, warm.sample * 1e3, 100 * warm.sample / warm.total);
  }
  return 0;
}
