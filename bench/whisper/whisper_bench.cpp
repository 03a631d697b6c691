// Speed of the Whisper engine at base size (80 mels, width 512, 8 heads,
// 6 + 6 layers, 51,865 tokens) with random weights, in float32, float16, and
// float32 with 8- or 4-bit quantised weights ("bits"):
//   encoder              one 30-s window
//   decoderStep/<n>      one token with <n> tokens already in the cache
//   window               log-mel + encoder + 100 decoder steps; counters give
//                        the real-time factor and the encoder's and decoder's shares
// Every run reports the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <map>
#include <memory>
#include <vector>

#include "ml/quantization.h"
#include "ml/cpu/tile_attention.h"
#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#include "whisper/log_mel.h"
#include "whisper/whisper_model.h"

namespace {

namespace mx = mlx::core;
using mirel::whisper::ModelDimensions;
using mirel::whisper::WhisperModel;

// Base by default; MIREL_BENCH_WHISPER_SIZE=tiny gives tiny.en's dimensions
// (the peer bench, peer_bench.sh, compares at those).
ModelDimensions baseDimensions() {
  ModelDimensions d;
  d.n_mels = 80;
  d.n_audio_state = d.n_text_state = 512;
  d.n_audio_head = d.n_text_head = 8;
  d.n_audio_layer = d.n_text_layer = 6;
  d.n_vocab = 51865;
  d.n_text_ctx = 448;
  if (const char* size = std::getenv("MIREL_BENCH_WHISPER_SIZE"); size && std::string(size) == "tiny") {
    d.n_audio_state = d.n_text_state = 384;
    d.n_audio_head = d.n_text_head = 6;
    d.n_audio_layer = d.n_text_layer = 4;
    d.n_vocab = 51864;
  }
  return d;
}

// One model per "bits" argument, built once: 32 float32, 16 float16, 8 and 4
// float32 with every Linear and the token embedding quantised (group 64).
WhisperModel& model(int bits) {
  static std::map<int, std::unique_ptr<WhisperModel>> models;
  auto& slot = models[bits];
  if (!slot) {
    mirel::ml::useCpuDevice();
    slot = std::make_unique<WhisperModel>(baseDimensions());
    const mx::Dtype type = bits == 16 ? mx::float16 : mx::float32;
    for (auto& [name, p] : slot->parameters()) *p = mx::astype(*p, type);
    if (bits == 8 || bits == 4) mirel::ml::quantize(*slot, {64, bits});
    slot->evalParameters();
  }
  return *slot;
}

std::vector<float> speech(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

int bitsOf(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void reportMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peakRSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

mx::array melWindow() {
  static const mx::array mel = mx::expand_dims(
      mx::slice(mirel::whisper::logMelSpectrogram(speech(30.0), 80, 0), {0, 0}, {3000, 80}), 0);
  return mel;
}

void encoder(benchmark::State& state) {
  WhisperModel& m = model(bitsOf(state));
  for (auto _ : state) {
    mx::array out = m.encoder(melWindow());
    mx::eval(out);
  }
  reportMemory(state);
}

void decoderStep(benchmark::State& state) {
  WhisperModel& m = model(bitsOf(state));
  const int history = static_cast<int>(state.range(1));
  mx::array audio = m.encoder(melWindow());
  mx::eval(audio);
  auto window = m.decoder.startWindow(audio);
  std::vector<int> prompt(static_cast<std::size_t>(history), 220);
  mx::array logits = m.decoder(mx::array(prompt.data(), {1, history}, mx::int32), window);
  mx::eval(logits);
  const mx::array next = mx::array({262}, {1, 1}, mx::int32);
  for (auto _ : state) {
    logits = m.decoder(next, window);
    mx::eval(logits);
    state.PauseTiming();
    // Back to the same position: the step is always measured at `history`.
    window.resetTokens();
    logits = m.decoder(mx::array(prompt.data(), {1, history}, mx::int32), window);
    mx::eval(logits);
    state.ResumeTiming();
  }
  reportMemory(state);
}

// Pieces of one decoder step: 0 the logits projection, 1 one block, 2 a layer
// norm, 3 cross-attention over the window, 4 the MLP, 5 self-attention.
void decoderPart(benchmark::State& state) {
  WhisperModel& m = model(32);
  mx::array audio = m.encoder(melWindow());
  auto window = m.decoder.startWindow(audio);
  std::vector<int> prompt(10, 220);
  mx::eval(m.decoder(mx::array(prompt.data(), {1, 10}, mx::int32), window));
  const mx::array x = mx::random::normal({1, 1, m.dimensions().n_text_state});
  mx::eval(x);
  const auto& block = *m.decoder.blocks[0];
  for (auto _ : state) {
    const auto part = state.range(0);
    mx::array y = part == 0   ? m.decoder.token_embedding.asLinear(x)
                  : part == 1 ? block(x, std::nullopt, nullptr, &window.cross[0])
                  : part == 2 ? block.mlp_ln(x)
                  : part == 3 ? block.cross_attn->attend(x, window.cross[0].first, window.cross[0].second, std::nullopt)
                  : part == 4 ? block.mlp2(mirel::whisper::gelu(block.mlp1(x)))
                              : block.attn(x, std::nullopt, nullptr);
    mx::eval(y);
  }
}

// Pieces of the encoder at [1, 1500, width]: 0 conv1 and its GELU, 1 conv2
// and its GELU, 2 a layer norm, 3 one projection (width -> width), 4 the
// attention core (scores, softmax, weighted values) of one block, 5 mlp1,
// 6 the GELU after it, 7 mlp2, 8 a residual add, 9 one block.
void encoderPart(benchmark::State& state) {
  WhisperModel& m = model(32);
  const auto& block = *m.encoder.blocks[0];
  const int width = m.dimensions().n_audio_state;
  const mx::array x = mx::random::normal({1, 1500, width});
  const mx::array hidden = mx::random::normal({1, 1500, 4 * width});
  const mx::array mel = melWindow();
  const mx::array afterConv1 = mirel::whisper::gelu(m.encoder.conv1(mel));
  const mx::array k = block.attn.key(x), v = block.attn.value(x);
  mx::eval({x, hidden, afterConv1, k, v});
  const auto part = state.range(0);
  for (auto _ : state) {
    mx::array y = part == 0   ? mirel::whisper::gelu(m.encoder.conv1(mel))
                  : part == 1 ? mirel::whisper::gelu(m.encoder.conv2(afterConv1))
                  : part == 2 ? block.attn_ln(x)
                  : part == 3 ? block.attn.query(x)
                  : part == 4 ? mirel::ml::cpu::tileAttention(x, k, v, m.dimensions().n_audio_head, 0.125f)
                  : part == 5 ? block.mlp1(x)
                  : part == 6 ? mirel::whisper::gelu(hidden)
                  : part == 7 ? block.mlp2(hidden)
                  : part == 8 ? mx::add(x, x)
                              : block(x, std::nullopt, nullptr, nullptr);
    mx::eval(y);
  }
}

void fullWindow(benchmark::State& state) {
  WhisperModel& m = model(bitsOf(state));
  const auto samples = speech(30.0);
  double encoderSeconds = 0, decoderSeconds = 0, melSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    mx::array mel = mirel::whisper::logMelSpectrogram(samples, 80, 0);
    auto t1 = std::chrono::steady_clock::now();
    mx::array audio = m.encoder(mx::expand_dims(mel, 0));
    auto window = m.decoder.startWindow(audio);
    std::vector<mx::array> kv;
    for (auto& [k, v] : window.cross) kv.push_back(k), kv.push_back(v);
    mx::eval(kv);
    auto t2 = std::chrono::steady_clock::now();
    const std::vector<int> initial{50258, 50259, 50359};
    mx::array logits = m.decoder(mx::array(initial.data(), {1, 3}, mx::int32), window);
    for (int step = 0; step < 100; ++step) {
      mx::array next = mx::reshape(mx::argmax(mx::slice(logits, {0, logits.shape(1) - 1, 0},
                                                        {1, logits.shape(1), logits.shape(2)}), -1), {1, 1});
      mx::eval(next);
      logits = m.decoder(mx::astype(next, mx::int32), window);
    }
    mx::eval(logits);
    auto t3 = std::chrono::steady_clock::now();
    melSeconds += std::chrono::duration<double>(t1 - t0).count();
    encoderSeconds += std::chrono::duration<double>(t2 - t1).count();
    decoderSeconds += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double total = (melSeconds + encoderSeconds + decoderSeconds) / n;
  state.counters["RTF"] = total / 30.0;
  state.counters["logMel_s"] = melSeconds / n;
  state.counters["encoder_s"] = encoderSeconds / n;
  state.counters["decoder100_s"] = decoderSeconds / n;
  state.counters["encoderShare"] = encoderSeconds / n / total;
  state.counters["decoderShare"] = decoderSeconds / n / total;
  reportMemory(state);
}

}  // namespace

BENCHMARK(encoder)->ArgName("bits")->Arg(32)->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderStep)->ArgNames({"bits", "history"})->Args({32, 10})->Args({32, 200})->Args({16, 10})->Args({16, 200})
    ->Args({8, 10})->Args({8, 200})->Args({4, 10})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderPart)->ArgName("part")->DenseRange(0, 5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(encoderPart)->ArgName("part")->DenseRange(0, 9)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(fullWindow)->ArgName("bits")->Arg(32)->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
