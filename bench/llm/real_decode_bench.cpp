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
#include "ml/cpu/quantized_matmul.h"
#include "ml/runtime.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The products of one decode step (every layer's seven, then the head) in a
// single graph, the layers chained through gate and down as in a step.
// With `fused`, each layer's q/k/v and gate/up run as one product each over
// rows concatenated beforehand: what fewer, larger dispatches would save.
double productsSeconds(const mirel::lm::CausalLM& model, int reps, bool fused = false) {
  const auto& c = model.config();
  auto all = const_cast<mirel::lm::CausalLM&>(model).parameters();
  auto find = [&](const std::string& name) -> const mx::array& {
    for (auto& [n, p] : all)
      if (n == name) return *p;
    std::fprintf(stderr, "no parameter %s\n", name.c_str());
    std::exit(1);
  };
  auto product = [&](const mx::array& x, const std::string& layer, int bits) {
    return mirel::ml::cpu::quantizedMatmul(x, find(layer + ".weight"), find(layer + ".scales"), find(layer + ".biases"),
                                           *c.quantGroupSize, bits, std::nullopt);
  };
  auto bitsOf = [&](const std::string& layer) {
    auto it = c.quantOverrides.find(layer);
    return it == c.quantOverrides.end() ? *c.quantBits : it->second.bits;
  };
  struct Joined {
    mx::array w, s, b;
  };
  std::vector<Joined> qkv, gateUp;
  if (fused) {
    auto join = [&](const std::string& p, std::initializer_list<const char*> layers) {
      std::vector<mx::array> w, sc, b;
      for (const char* l : layers) {
        w.push_back(find(p + l + ".weight"));
        sc.push_back(find(p + l + ".scales"));
        b.push_back(find(p + l + ".biases"));
      }
      Joined j{mx::concatenate(w, 0), mx::concatenate(sc, 0), mx::concatenate(b, 0)};
      mx::eval({j.w, j.s, j.b});
      return j;
    };
    for (int i = 0; i < c.layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i);
      qkv.push_back(join(p, {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"}));
      gateUp.push_back(join(p, {".mlp.gate_proj", ".mlp.up_proj"}));
    }
  }
  auto joined = [&](const mx::array& x, const Joined& j) {
    return mirel::ml::cpu::quantizedMatmul(x, j.w, j.s, j.b, *c.quantGroupSize, *c.quantBits, std::nullopt);
  };
  auto once = [&] {
    mx::array x = mx::full({1, 1, c.hiddenSize}, 0.01f, mx::float32);
    std::vector<mx::array> outputs;
    for (int i = 0; i < c.layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i);
      if (fused) {
        const mx::array q = mx::slice(joined(x, qkv[i]), {0, 0, 0}, {1, 1, c.heads * c.headDim});
        outputs.push_back(product(q, p + ".self_attn.o_proj", bitsOf(p + ".self_attn.o_proj")));
        const mx::array g = mx::slice(joined(x, gateUp[i]), {0, 0, 0}, {1, 1, c.intermediateSize});
        x = product(g, p + ".mlp.down_proj", bitsOf(p + ".mlp.down_proj"));
        continue;
      }
      auto run = [&](const mx::array& in, const std::string& layer) { return product(in, p + layer, bitsOf(p + layer)); };
      const mx::array q = run(x, ".self_attn.q_proj");
      outputs.push_back(run(x, ".self_attn.k_proj"));
      outputs.push_back(run(x, ".self_attn.v_proj"));
      outputs.push_back(run(q, ".self_attn.o_proj"));
      outputs.push_back(run(x, ".mlp.up_proj"));
      x = run(run(x, ".mlp.gate_proj"), ".mlp.down_proj");
    }
    const std::string head = c.tieWordEmbeddings ? "model.embed_tokens" : "lm_head";
    outputs.push_back(product(x, head, bitsOf(head)));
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
    const double fusedProducts = productsSeconds(lm->model(), 32, true);
    const double overhead = s.total - products;
    std::printf("ours threads=%d: %.1f tok/s, step %.3f ms: products %.3f ms, outside them %.3f ms = %.1f%% "
                "(graph building %.3f ms, sampling with the penalty %.3f ms; target < 15%%)\n",
                n, 1 / s.total, s.total * 1e3, products * 1e3, overhead * 1e3, 100 * overhead / s.total, s.build * 1e3,
                s.sample * 1e3);
    std::printf("   the same products with q/k/v and gate/up as one product each: %.3f ms (%+.3f ms a step)\n",
                fusedProducts * 1e3, (fusedProducts - products) * 1e3);
    std::printf("ours threads=%d at temperature 0.7, top-p 0.9: %.1f tok/s, sampling with the penalty %.3f ms = %.1f%% of a step\n",
                n, 1 / warm.total, warm.sample * 1e3, 100 * warm.sample / warm.total);
  }
  return 0;
}
