// The Voxtral engine end to end, through VoxtralService.
//
//   engineStepWork     the engine's own work per decoder step on the
//                      published vocabulary (131,072 logits to the host, the
//                      Latin mask, penalty over a 30-token window, guard,
//                      argmax, text decode of the running output). Target:
//                      <= 3 ms, 5% of a 60-ms streaming step.
//   batchChunk5s       transcribe() of a 5-s chunk on the published-size
//                      random model (112 positions: 39 prefilled, 73 steps;
//                      EOS is masked so every step runs). rtf = seconds of
//                      work per second of audio; above 1 the recording's
//                      chunks fall behind.
//   streaming60s       60 s fed in 80-ms blocks as if live (block i arrives
//                      at 80 ms * i); lag_s = how far the last block's
//                      result trails its arrival. Target: step_ms <= 60.
//   tinyMemory30min    the tiny model with a decoder window of 64 fed 30
//                      minutes in 80-ms blocks: resident memory after 5 and
//                      after 30 minutes. Target: growth <= 16 MB (the token
//                      list is some 100 KB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "ml/cpu/kernel_pool.h"
#include "ml/quantization.h"
#include "ml/runtime.h"
#include "mlx/memory.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"
#include "voxtral/voxtral_config.h"
#include "voxtral/voxtral_sampling.h"
#include "voxtral/voxtral_service.h"
#include "voxtral/voxtral_weights.h"

namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace mirel;
using namespace mirel::voxtral;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 1280;  // 80 ms

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::vector<float> chirp(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.1 * std::sin(2 * 3.14159265 * (200 + 50 * std::sin(t)) * t));
  }
  return out;
}

// tekken.json with 1,000 specials and the byte tokens the published model's
// 131,072 ids cover.
const fs::path& publishedTekken() {
  static test::TempDir dir;
  static const fs::path file = [] {
    test::TinyTekkenOptions options;
    options.numSpecialTokens = 1000;
    options.everySpecialRank = true;
    options.emptyRanks = 0;
    options.fillerTokens = 131072 - 1000 - static_cast<int>(test::tinyTekkenVocabTokens(options));
    const auto path = dir.path() / "tekken.json";
    test::writeJsonFile(path, test::tinyTekken(options));
    return path;
  }();
  return file;
}

// The published configuration with random packed weights (as in
// voxtral_model_bench), built on the engine's worker.
LoadedVoxtral publishedModel() {
  LoadedVoxtral loaded;
  loaded.config = VoxtralConfig::fromFile(MIREL_VOXTRAL_FIXTURES "/config_published.json");
  loaded.model = std::make_unique<VoxtralRealtimeModel>(loaded.config);
  const ml::QuantizeOptions q{static_cast<int>(loaded.config.quantization->groupSize),
                              static_cast<int>(loaded.config.quantization->bits)};
  ml::quantize(*loaded.model, q, quantizationFilter(q.groupSize));
  ml::WeightMap weights;
  mx::array key = mx::random::key(1);
  for (auto& [path, slot] : loaded.model->parameters()) {
    auto [k, next] = mx::random::split(key);
    key = next;
    mx::array value = slot->dtype() == mx::uint32 ? mx::random::bits(slot->shape(), 4, k)
                      : path.ends_with("norm.weight") ? mx::ones(slot->shape())
                      : path.ends_with(".biases")     ? mx::multiply(mx::random::normal(slot->shape(), mx::float32, k), mx::array(0.01f))
                      : path.ends_with(".scales")     ? mx::multiply(mx::random::uniform(slot->shape(), mx::float32, k), mx::array(0.001f))
                                                      : mx::multiply(mx::random::normal(slot->shape(), mx::float32, k), mx::array(0.02f));
    mx::eval(value);
    weights.insert_or_assign(path, value);
  }
  ml::LoadOptions options;
  options.floatType = mx::float32;
  loaded.model->loadWeights(weights, options);
  loaded.model->evalParameters();
  return loaded;
}

// One published engine for the run; EOS masked so every position decodes.
VoxtralService& publishedEngine() {
  static base::SettingsStore store{std::nullopt};
  static std::unique_ptr<VoxtralService> engine = [] {
    VoxtralService::Dependencies d;
    d.settings = &store;
    d.download = [](const std::string&, hub::ProgressCallback, std::stop_token) {
      return publishedTekken().parent_path();
    };
    d.loadModel = [](const fs::path&) { return publishedModel(); };
    d.languageModel = [](const VoxtralRealtimeModel& model, const mx::array& tokens, const mx::array& audio,
                         const mx::array& tCond, VoxtralCaches* caches) {
      mx::array logits = model.languageModel(tokens, audio, tCond, caches);
      const int l = logits.shape(1);
      const mx::array masked = mx::full({1, l, 1}, -std::numeric_limits<float>::infinity(), logits.dtype());
      return mx::slice_update(logits, masked, mx::Shape{0, 0, 2}, mx::Shape{1, l, 3});
    };
    auto e = std::make_unique<VoxtralService>(std::move(d));
    e->ensureModelLoaded();
    e->setLanguage("en");
    return e;
  }();
  return *engine;
}

void engineStepWork(benchmark::State& state) {
  ml::useCpuDevice();
  const VoxtralTokenizer tok = VoxtralTokenizer::load(publishedTekken());
  const std::int64_t vocab = 131072;
  const std::vector<float> mask = buildLatinFilterMask(vocab, tok.numSpecialTokens(), tok.latinScriptTokenIds());
  const mx::array logits = mx::random::normal({1, 1, static_cast<int>(vocab)}, mx::float32, mx::random::key(2));
  mx::eval(logits);
  std::vector<std::int32_t> output;
  for (int i = 0; i < 100; ++i) output.push_back(1000 + (i * 7919) % 100000);
  VoxtralRandom random;
  const VoxtralSamplingRules rules{1.3f, 30, 2, &mask};
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<float> row = lastLogitsRow(logits);
    applyVoxtralRules(row, output, rules);
    const std::int32_t next = pickVoxtralToken(row, 0.0f, random);
    const std::string text = tok.decode(output);
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(text.data());
    total += seconds(t0);
  }
  state.counters["step_work_ms"] = 1e3 * total / static_cast<double>(state.iterations());
  state.counters["share_of_60ms"] = (1e3 * total / static_cast<double>(state.iterations())) / 60.0;
  state.counters["target_ms"] = 3;
}

void batchChunk5s(benchmark::State& state) {
  ml::useCpuDevice();
  VoxtralService& e = publishedEngine();
  const std::vector<float> chunk = chirp(80000);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(e.transcribe(chunk));
    total += seconds(t0);
  }
  const double perChunk = total / static_cast<double>(state.iterations());
  state.counters["chunk_s"] = perChunk;
  state.counters["rtf"] = perChunk / 5.0;
  state.counters["ms_per_position"] = 1e3 * perChunk / 112.0;
  state.counters["target_rtf"] = 1;
}

void streaming60s(benchmark::State& state) {
  ml::useCpuDevice();
  VoxtralService& e = publishedEngine();
  const std::vector<float> audio = chirp(16000 * 60);
  for (auto _ : state) {
    e.startStreamingSession();
    const auto start = Clock::now();
    double busyUntil = 0, worst = 0, work = 0;
    const std::size_t blocks = audio.size() / kBlock;
    for (std::size_t i = 0; i < blocks; ++i) {
      const double arrival = 0.08 * static_cast<double>(i);
      const auto t0 = Clock::now();
      e.feedAudio(std::span<const float>(audio).subspan(i * kBlock, kBlock));
      const double took = seconds(t0);
      work += took;
      // As if live: a block waits for its arrival and for the work before it.
      busyUntil = std::max(busyUntil, arrival) + took;
      worst = std::max(worst, busyUntil - arrival);
    }
    benchmark::DoNotOptimize(e.endStreamingSession());
    state.counters["step_ms"] = 1e3 * work / static_cast<double>(blocks);
    state.counters["lag_s"] = busyUntil - 0.08 * static_cast<double>(blocks - 1);
    state.counters["worst_lag_s"] = worst;
    state.counters["wall_s"] = seconds(start);
    state.counters["target_step_ms"] = 60;
  }
}

void tinyMemory30min(benchmark::State& state) {
  ml::useCpuDevice();
  static test::TempDir dir;
  test::TinyVoxtralOptions options = test::tinyVoxtralModel();
  options.slidingWindow = 64;
  options.weights->seed = 5;
  test::writeTinyVoxtral(dir.path() / "model", options);
  base::SettingsStore store{std::nullopt};
  VoxtralService::Dependencies d;
  d.settings = &store;
  d.download = [&](const std::string&, hub::ProgressCallback, std::stop_token) { return dir.path() / "model"; };
  VoxtralService e(std::move(d));
  const std::vector<float> block = chirp(kBlock);
  const std::size_t fiveMinutes = 5 * 60 * 16000 / kBlock;
  for (auto _ : state) {
    e.startStreamingSession();
    double at5 = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < 6 * fiveMinutes; ++i) {
      e.feedAudio(block);
      if (i + 1 == fiveMinutes) at5 = residentMB();
    }
    const double at30 = residentMB();
    const auto tokens = e.streamingSnapshot()->outputTokens.size();
    e.endStreamingSession();
    state.counters["rss_5min_MB"] = at5;
    state.counters["rss_30min_MB"] = at30;
    state.counters["growth_MB"] = at30 - at5;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["feed_ms"] = 1e3 * seconds(t0) / static_cast<double>(6 * fiveMinutes);
    state.counters["target_growth_MB"] = 16;
  }
}

BENCHMARK(engineStepWork)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(tinyMemory30min)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(batchChunk5s)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(streaming60s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
