// The local language-model runtime at the real sizes of the built-in
// models, on random 4-bit group-64 weights: decode and prefill speed held
// against this machine's bounds, memory, and the sampler's share.
//
//   lm_runtime_bench                 Qwen2.5-1.5B and Llama-3.2-1B shapes
//   lm_runtime_bench --quick         fewer tokens (a smoke run)
//   --threads=N   only N kernel threads (default: one, then all cores)
//   --model=qwen|llama|7b   one shape only
//
// Targets: decode >= 70% of the bandwidth bound at all cores (read
// bandwidth at the same threads / bytes read per token: weights, scales,
// biases, the tied head, norms and the KV cache); prefill >= 50% of the
// compute bound (OpenBLAS sgemm rate at the prefill's shapes / 2 FLOP per
// matrix parameter); peak resident <= weights + KV cache + 300 MB; one
// sampling step at temperature 0.7 under 10% of a decode step. The seconds
// for 6,000 prompt and 500 answer tokens (against the 180-s timeout) are
// reported from the measured rates, for the 7B shape from the bounds.
#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mlx/memory.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

#include "lm/causal_lm.h"
#include "lm/generation.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/quantization.h"
#include "ml/runtime.h"
#include "read_bandwidth.h"

namespace {

namespace mx = mlx::core;
using mirel::lm::CausalLM;
using mirel::lm::LanguageModelConfig;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  int hidden, layers, heads, kvHeads, intermediate, vocab;
  bool tied, llama;
};

const Shape kQwen15{"Qwen2.5-1.5B", 1536, 28, 12, 2, 8960, 151936, true, false};
const Shape kLlama1{"Llama-3.2-1B", 2048, 16, 32, 8, 8192, 128256, true, true};
const Shape kQwen7{"Qwen2.5-7B", 3584, 28, 28, 4, 18944, 152064, false, false};

LanguageModelConfig configOf(const Shape& s) {
  LanguageModelConfig c;
  c.family = s.llama ? mirel::lm::ModelFamily::llama : mirel::lm::ModelFamily::qwen2;
  c.hiddenSize = s.hidden;
  c.layers = s.layers;
  c.heads = s.heads;
  c.kvHeads = s.kvHeads;
  c.headDim = s.hidden / s.heads;
  c.intermediateSize = s.intermediate;
  c.vocabSize = s.vocab;
  c.maxPositions = 32768;
  c.ropeTheta = s.llama ? 500000 : 1000000;
  if (s.llama) c.ropeScaling = mirel::lm::RopeScaling{32, 1, 4, 8192};
  c.tieWordEmbeddings = s.tied;
  c.attentionBias = !s.llama;
  c.quantGroupSize = 64;
  c.quantBits = 4;
  return c;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long residentKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Buffers MLX keeps for reuse count as resident: drop them, then restart
// the high-water mark.
void resetPeak() {
  mx::clear_cache();
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Random packed 4-bit words, scales and offsets that keep weights near
// zero, norms of one: a checkpoint's bytes without drawing every weight.
std::size_t randomizeQuantized(CausalLM& model) {
  std::size_t bytes = 0;
  std::uint64_t seed = 1;
  for (auto& [name, slot] : model.parameters()) {
    const mx::Shape shape = slot->shape();
    if (slot->dtype() == mx::uint32) {
      *slot = mx::random::bits(shape, 4, mx::random::key(seed++));
    } else if (name.ends_with(".scales")) {
      *slot = mx::full(shape, 0.004f, mx::float32);
    } else if (name.ends_with(".biases")) {
      *slot = mx::full(shape, -0.03f, mx::float32);
    } else if (name.ends_with(".bias")) {
      *slot = mx::zeros(shape, mx::float32);
    } else {
      *slot = mx::ones(shape, mx::float32);
    }
    mx::eval(*slot);
    bytes += slot->nbytes();
  }
  return bytes;
}

double sgemmRate(int m, int k, int n) {
  std::vector<float> x(std::size_t(m) * k, 0.5f), w(std::size_t(n) * k, 0.25f), y(std::size_t(m) * n);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), n);
  const auto a = Clock::now();
  int reps = 0;
  do {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), n);
    ++reps;
  } while (seconds(a, Clock::now()) < 0.5);
  return 2.0 * m * k * n * reps / seconds(a, Clock::now());
}

// FLOP/s over the prefill's matrix shapes, weighted by their parameters.
double prefillComputeRate(const Shape& s, int tokens) {
  const int d = s.hidden, hd = s.hidden / s.heads;
  const std::vector<std::pair<int, int>> mats = {{d, s.heads * hd}, {d, s.kvHeads * hd}, {s.heads * hd, d},
                                                 {d, s.intermediate}, {s.intermediate, d}};
  double params = 0, time = 0;
  for (auto [k, n] : mats) {
    const double p = double(k) * n;
    params += p;
    time += 2.0 * tokens * p / sgemmRate(tokens, k, n);
  }
  return 2.0 * tokens * params / time;
}

double matrixParams(const Shape& s) {
  const double d = s.hidden, hd = double(s.hidden) / s.heads;
  const double perLayer = d * s.heads * hd * 2 + d * s.kvHeads * hd * 2 + 3.0 * d * s.intermediate;
  return perLayer * s.layers;
}

struct Decode {
  double tokensPerSecond;
  double stepSeconds;
  double cpuShare;  // CPU time this process got / (wall time * threads): < 1 on a busy machine
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

Decode decode(const CausalLM& model, int context, int steps) {
  auto caches = model.makeCaches();
  std::vector<int> prompt(static_cast<std::size_t>(context));
  for (int i = 0; i < context; ++i) prompt[static_cast<std::size_t>(i)] = (i * 7919) % 1000 + 10;
  for (int at = 0; at < context; at += 512) {
    const int n = std::min(512, context - at);
    mx::eval(model.hidden(mx::array(prompt.data() + at, {1, n}, mx::int32), caches));
  }
  int last = 42;
  auto step = [&] {
    mx::array logits = model.logits(model.hidden(mx::array(&last, {1, 1}, mx::int32), caches));
    mx::array next = mx::argmax(mx::reshape(logits, {-1}));
    mx::eval(next);
    last = next.item<int>();
  };
  step();  // warm-up
  const auto a = Clock::now();
  const double cpu0 = cpuSeconds();
  for (int i = 0; i < steps; ++i) step();
  const double t = seconds(a, Clock::now());
  return {steps / t, t / steps, (cpuSeconds() - cpu0) / (t * mirel::ml::cpu::kernelThreads())};
}

double prefill(const CausalLM& model, int tokens) {
  std::vector<int> ids(static_cast<std::size_t>(tokens));
  for (int i = 0; i < tokens; ++i) ids[static_cast<std::size_t>(i)] = (i * 31) % 1000 + 10;
  auto once = [&] {
    auto caches = model.makeCaches();
    const auto a = Clock::now();
    mx::eval(model.logits(model.hidden(mx::array(ids.data(), {1, tokens}, mx::int32), caches)));
    return seconds(a, Clock::now());
  };
  once();  // warm-up
  return tokens / once();
}

void run(const Shape& s, bool quick, const std::vector<int>& threadCounts) {
  const LanguageModelConfig c = configOf(s);
  CausalLM model(c);
  mirel::ml::quantize(model, {64, 4});
  const auto a = Clock::now();
  const std::size_t weightBytes = randomizeQuantized(model);
  model.fuseProjections();  // as LanguageModel::load leaves it
  std::printf("\n== %s: %d wide, %d layers, %d/%d heads, MLP %d, %d tokens, %s; weights %.0f MB (made in %.1f s)\n", s.name,
              s.hidden, s.layers, s.heads, s.kvHeads, s.intermediate, s.vocab, s.tied ? "tied" : "untied",
              weightBytes / 1e6, seconds(a, Clock::now()));
  const int steps = quick ? 16 : 128;
  const int longContext = quick ? 1024 : 4096;
  const double kvBytesPerPosition = 2.0 * c.layers * c.kvHeads * c.headDim * 4;
  // Per decoded token: every matrix, the head (the tied table read whole),
  // norms, and the cache so far; the embedding row itself is negligible.
  const double headBytes = s.tied ? 0 : 0;  // an untied head is among the weights already
  (void)headBytes;
  for (int threads : threadCounts) {
    mirel::ml::cpu::setKernelThreads(threads);
    const double bandwidth = mirel::bench::readBandwidth(threads);
    std::printf("-- %d thread(s): read bandwidth %.1f GB/s\n", threads, bandwidth / 1e9);
    for (int context : {512, longContext}) {
      resetPeak();
      const double baseMB = residentKiB("VmRSS:") / 1024.0 * 1.048576;
      const Decode d = decode(model, context, steps);
      const double bytes = weightBytes + kvBytesPerPosition * (context + steps / 2.0);
      const double bound = bandwidth / bytes;
      const double kvMB = kvBytesPerPosition * (context + steps + 1) / 1e6;
      const double peakMB = residentKiB("VmHWM:") / 1024.0 * 1.048576;
      std::printf("decode after %5d: %7.2f tok/s, bound %7.2f tok/s -> %5.1f%% (target >= 70%% at all cores); "
                  "CPU share %.0f%%\n",
                  context, d.tokensPerSecond, bound, 100 * d.tokensPerSecond / bound, 100 * d.cpuShare);
      std::printf("   resident before %.0f MB, peak resident %.0f MB; weights %.0f + KV %.0f + 300 = %.0f MB -> %s\n", baseMB, peakMB, weightBytes / 1e6,
                  kvMB, weightBytes / 1e6 + kvMB + 300, peakMB <= weightBytes / 1e6 + kvMB + 300 ? "met" : "NOT met");
      if (context == 512) {
        // One sampling step at temperature 0.7 over the vocabulary.
        std::vector<float> logits(static_cast<std::size_t>(s.vocab));
        std::mt19937_64 rng(3);
        std::normal_distribution<float> dist(0, 2);
        for (auto& v : logits) v = dist(rng);
        std::vector<int> recent(20, 5);
        const auto t0 = Clock::now();
        const int reps = 20;
        for (int i = 0; i < reps; ++i) {
          std::vector<float> l = logits;
          mirel::lm::applyRepetitionPenalty(l, recent, 1.1f, 20);
          mirel::lm::sampleToken(l, 0.7f, 0.9f, rng);
        }
        const double sample = seconds(t0, Clock::now()) / reps;
        std::printf("   sampling step %.2f ms = %.1f%% of a decode step (target < 10%%)\n", sample * 1e3,
                    100 * sample / d.stepSeconds);
      }
    }
    const int prefillTokens = quick ? 128 : 512;
    const double p = prefill(model, prefillTokens);
    const double rate = prefillComputeRate(s, prefillTokens);
    const double computeBound = rate / (2.0 * (matrixParams(s) + double(s.vocab) * s.hidden / prefillTokens));
    std::printf("prefill %d: %7.1f tok/s, bound %7.1f tok/s (sgemm %.0f GFLOP/s) -> %5.1f%% (target >= 50%%)\n",
                prefillTokens, p, computeBound, rate / 1e9, 100 * p / computeBound);
    const Decode longD = decode(model, longContext, quick ? 4 : 16);
    std::printf("6,000 prompt + 500 answer tokens: ~%.0f s (prefill at the measured rate, decode at %d context)\n",
                6000 / p + 500 / longD.tokensPerSecond, longContext);
  }
}

void estimate7B(const std::vector<int>& threadCounts) {
  const Shape& s = kQwen7;
  const double weights = matrixParams(s) * (0.5 + 8.0 / 64) + double(s.vocab) * s.hidden * (0.5 + 8.0 / 64) * 2;
  for (int threads : threadCounts) {
    mirel::ml::cpu::setKernelThreads(threads);
    const double bw = mirel::bench::readBandwidth(threads);
    const double rate = prefillComputeRate(s, 512);
    const double flops = 2.0 * 5500 * (matrixParams(s) + double(s.vocab) * s.hidden / 512);
    const double prefillS = 6000 / (rate / (2.0 * matrixParams(s)));
    const double kv = 2.0 * s.layers * s.kvHeads * (s.hidden / s.heads) * 4 * 6250;
    const double decodeS = 500 / (bw / (weights + kv));
    std::printf("\n== %s, %d thread(s), from the bounds: %.0f TFLOP for 5,500 prompt tokens; 6,000 + 500 tokens >= %.0f s "
                "(prefill %.0f s, decode %.0f s) against the 180-s timeout\n",
                s.name, threads, flops / 1e12, prefillS + decodeS, prefillS, decodeS);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int onlyThreads = 0;
  std::string model;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a.rfind("--threads=", 0) == 0) onlyThreads = std::atoi(a.c_str() + 10);
    else if (a.rfind("--model=", 0) == 0) model = a.substr(8);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mirel::ml::useCpuDevice();
  const std::vector<int> threads =
      onlyThreads > 0 ? std::vector<int>{onlyThreads} : std::vector<int>{1, mirel::ml::cpu::physicalCores()};
  std::printf("lm_runtime_bench: BLAS %s, %d physical cores\n", mirel::ml::blasLibrary().c_str(),
              mirel::ml::cpu::physicalCores());
  if (model.empty() || model == "qwen") run(kQwen15, quick, threads);
  if (model.empty() || model == "llama") run(kLlama1, quick, threads);
  if (model.empty() || model == "7b") estimate7B(threads);
  return 0;
}
