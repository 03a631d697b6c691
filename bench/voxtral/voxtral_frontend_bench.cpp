// Speed of the Voxtral front end and tokenizer:
//   streamingStep     one 80-ms block (1,280 samples) after a 240-sample tail;
//                     budget 2 ms (2.5% of the 80 ms a token stands for)
//   batch60s          the batch form of 60 s; counters give the real-time
//                     factor (at least 100) and the two products' share
//   tokenizerLoad     tekken.json of the published size (150,000 byte tokens,
//                     1,000 specials); budget 1 s
//   decode7500        7,500 ids, ten minutes of stream; budget 0.5 ms
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"
#include "voxtral/log_mel.h"
#include "voxtral/voxtral_tokenizer.h"

namespace {

namespace mx = mlx::core;
using namespace mirel::voxtral;

// A sine of amplitude 0.2 with faint noise. The fixed seed gives the same samples on every run, so
// timings can be compared.
std::vector<float> speech(std::size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.2f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
  return s;
}

void streamingStep(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const std::vector<float> block = speech(1280);
  // The first block has no predecessor, so it starts from 240 samples of silence.
  std::optional<std::vector<float>> tail = std::vector<float>(240, 0.0f);
  mx::eval(voxtralStreamingLogMel(block, tail).mel);  // builds the constants
  for (auto _ : state) {
    auto step = voxtralStreamingLogMel(block, tail);
    // MLX arrays are lazy: without eval the loop would time the building of the graph and not the
    // arithmetic.
    mx::eval(step.mel);
    // Each step continues from the tail the last one returned, as consecutive blocks of a stream
    // do.
    tail = std::move(step.tail);
  }
  state.counters["budget_ms"] = 2.0;
}

// Times the whole batch form, then repeats its two matrix products alone to show how much of the
// time they take. The counters use these clocks, not the library's timer.
void batch60s(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const std::vector<float> samples = speech(60 * 16000);
  // A short warm-up of 0.1 s, so that constants built on first use don't fall into the first timed
  // pass.
  mx::eval(voxtralLogMel(speech(1600)));
  double total = 0, products = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mx::array mel = voxtralLogMel(samples);
    mx::eval(mel);
    const auto t1 = std::chrono::steady_clock::now();
    total += std::chrono::duration<double>(t1 - t0).count();

    // The same two products on their own, outside the timed form.
    state.PauseTiming();
    // 200 zeros on each side of the signal: 960,000 samples become 960,400.
    std::vector<float> padded(samples.size() + 400, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + 200);
    mx::array frames = voxtralFrames(mx::array(padded.data(), {static_cast<int>(padded.size())}, mx::float32),
                                     static_cast<int>(samples.size() / kMelHop));
    // Evaluated before the clock starts; otherwise the lazy framing would be charged to the
    // products.
    mx::eval(frames);
    const auto& [cosine, sine] = voxtralDFTBasis();
    const auto t2 = std::chrono::steady_clock::now();
    mx::array re = mx::matmul(frames, mx::transpose(cosine));
    mx::array im = mx::matmul(frames, mx::transpose(sine));
    // Both products are evaluated in one call, inside the timed span.
    mx::eval({re, im});
    products += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // A mean of 0.5 s per pass would give 60 / 0.5 = 120 times real time. The share needs no
  // division by n, as both sums cover the same passes.
  state.counters["realtime_x"] = 60.0 / (total / n);
  state.counters["products_ms"] = products / n * 1e3;
  state.counters["products_share"] = products / total;
}

// Written once and shared by the two tokenizer benchmarks. The directory is static as well, so the
// file stays in place until the process exits.
const std::filesystem::path& publishedTekken() {
  static mirel::test::TempDir dir;
  static const std::filesystem::path file = [] {
    mirel::test::TinyTekkenOptions options;
    options.numSpecialTokens = 1000;
    options.everySpecialRank = true;
    options.emptyRanks = 0;
    // The generator already makes some tokens of its own, so the filler is only the difference: if
    // it made 300, the filler would be 149,700.
    options.fillerTokens = 150000 - static_cast<int>(mirel::test::tinyTekkenVocabTokens(options));
    const auto path = dir.path() / "tekken.json";
    mirel::test::writeJsonFile(path, mirel::test::tinyTekken(options));
    return path;
  }();
  return file;
}

void tokenizerLoad(benchmark::State& state) {
  const auto& file = publishedTekken();
  std::size_t latin = 0;
  for (auto _ : state) {
    VoxtralTokenizer tok = VoxtralTokenizer::load(file);
    // Inside the timed region, so the cost of getting the Latin ids counts towards the load.
    latin = tok.latinScriptTokenIds().size();
    benchmark::DoNotOptimize(latin);
  }
  state.counters["byte_tokens"] = 150000;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  state.counters["latin_tokens"] = static_cast<double>(latin);
}

void decode7500(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the tokenizer is loaded just once.
  static const VoxtralTokenizer tok = VoxtralTokenizer::load(publishedTekken());
  std::mt19937 rng(17);
  // The distribution includes its upper bound, hence the - 1: the ids cover 0 to vocabSize() - 1.
  std::uniform_int_distribution<std::int32_t> pick(0, tok.vocabSize() - 1);
  std::vector<std::int32_t> ids(7500);
  for (auto& id : ids) id = pick(rng);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tok.decode(ids);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(streamingStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(batch60s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tokenizerLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode7500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Written out in place of BENCHMARK_MAIN so that the report names the BLAS library in use, on
// which the products' speed depends. An unrecognized argument ends the program with 1 before
// anything is measured.
int main(int argc, char** argv) {
  benchmark::AddCustomContext("cblas_sgemm from", mirel::ml::blasLibrary());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
