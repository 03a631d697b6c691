// Whisper tiny.en with its real weights (the build's converted folder) over
// the tests' spoken set (espeak-ng, 16 kHz), with the application's decoding
// options, at 1, 4 and all threads (arg 0 = all cores):
//   spokenSet/threads:<n>      counters: RTF (transcription time / audio
//                              time), encoder_s per 30-s window, windows,
//                              fallbacks, word error rate
//   liveChunks/threads:0       a minute of speech in 5-s chunks, each after
//                              the text of the one before, as a recording
//                              transcribes: seconds per chunk in each stage
//                              and CPU seconds per audio second
//   randomEncoder/threads:<n>  one 30-s window through an encoder of the
//                              same size with random weights, for comparison
// Threads are the kernel pool's and OpenBLAS's (the two take turns).
// MIREL_BENCH_WHISPER_CLIPS=<folder> first writes each spoken clip there as
// clip<i>.f32 (float32 samples, 16 kHz), its window's log-mel as clip<i>.mel
// (float32 [80, 3000]) and the text token ids our greedy decoding gives for
// it in clip<i>.ids, for the peer to run on the same clips
// (bench/whisper/peer_bench.sh).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "ml/cpu/kernel_pool.h"
#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "support/spoken_audio.h"
#include "transcription/whisper_service.h"
#include "whisper/log_mel.h"
#include "whisper/pipeline.h"
#include "whisper/whisper_model.h"
#include "whisper_real/spoken_set.h"


namespace {

namespace mx = mlx::core;
using mirel::whisper::Pipeline;

int threadsOf(const benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  return n > 0 ? n : mirel::ml::cpu::physicalCores();
}

Pipeline& pipeline() {
  static std::unique_ptr<Pipeline> p = Pipeline::load(mirel::test::realTinyEnglishWhisper());
  return *p;
}

const std::vector<std::vector<float>>& spoken() {
  static const std::vector<std::vector<float>> clips = [] {
    std::vector<std::vector<float>> out;
    for (const auto& sentence : mirel::test::spokenSet()) out.push_back(mirel::test::speak(sentence.text));
    return out;
  }();
  return clips;
}

// The clips and the text ids (below the end-of-text id) expected for them.
void writeClips(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < spoken().size(); ++i) {
    const auto base = folder / ("clip" + std::to_string(i));
    std::ofstream samples(base.string() + ".f32", std::ios::binary);
    samples.write(reinterpret_cast<const char*>(spoken()[i].data()),
                  static_cast<std::streamsize>(spoken()[i].size() * sizeof(float)));
    // Our log-mel of its one window, [80, 3000]: the peer gets the very input
    // our encoder gets.
    const mx::array mel = mx::contiguous(mx::transpose(mx::slice(
        mirel::whisper::logMelSpectrogram(spoken()[i], 80, mirel::whisper::kWindowSamples), {0, 0}, {3000, 80})));
    mx::eval(mel);
    std::ofstream melFile(base.string() + ".mel", std::ios::binary);
    melFile.write(reinterpret_cast<const char*>(mel.data<float>()), static_cast<std::streamsize>(mel.nbytes()));
    std::ofstream ids(base.string() + ".ids");
    for (int id : mirel::test::spokenSet()[i].tokens)
      if (id < 50256) ids << id << ' ';
    ids << '\n';
  }
}

void spokenSet(benchmark::State& state) {
  mirel::ml::cpu::setKernelThreads(threadsOf(state));
  const auto options = mirel::transcription::WhisperService::decodingOptions("auto");
  double seconds = 0, audio = 0, encoder = 0;
  int windows = 0, fallbacks = 0;
  std::size_t edits = 0, words = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < spoken().size(); ++i) {
      const auto result = pipeline().transcribe(spoken()[i], options).front();
      seconds += result.timings.total;
      audio += static_cast<double>(spoken()[i].size()) / mirel::test::kSpeechRate;
      encoder += result.timings.encoder;
      windows += result.timings.windows;
      fallbacks += result.timings.fallbacks;
      const auto reference = mirel::test::normalisedWords(mirel::test::spokenSet()[i].text);
      edits += mirel::test::wordEdits(reference, mirel::test::normalisedWords(result.text));
      words += reference.size();
    }
  }
  state.counters["threads"] = threadsOf(state);
  state.counters["RTF"] = seconds / audio;
  state.counters["encoder_s"] = encoder / windows;
  state.counters["windows"] = windows / static_cast<double>(state.iterations());
  state.counters["fallbacks"] = fallbacks / static_cast<double>(state.iterations());
  state.counters["WER"] = static_cast<double>(edits) / static_cast<double>(words);
}

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A minute of the spoken set, sentence after sentence with a breath between.
const std::vector<float>& minuteOfSpeech() {
  static const std::vector<float> samples = [] {
    std::vector<float> out;
    const std::vector<float> breath(mirel::test::kSpeechRate * 3 / 10, 0.0f);
    while (out.size() < 60u * mirel::test::kSpeechRate) {
      for (const auto& clip : spoken()) {
        out.insert(out.end(), clip.begin(), clip.end());
        out.insert(out.end(), breath.begin(), breath.end());
      }
    }
    out.resize(60u * mirel::test::kSpeechRate);
    return out;
  }();
  return samples;
}

// Where a live recording's Whisper time goes: the minute cut into 5-s chunks,
// each transcribed after the text of the one before (as the recording
// pipeline asks, the last 96 text ids as the prompt). Counters per chunk:
// log-mel, encoder, prompt pass and decoding steps in seconds, tokens
// decoded, fallbacks; cpu_per_audio_s is the process's CPU seconds per
// second of audio.
void liveChunks(benchmark::State& state) {
  mirel::ml::cpu::setKernelThreads(threadsOf(state));
  const auto& tokenizer = *pipeline().tokenizer();
  constexpr std::size_t kChunk = 5 * mirel::test::kSpeechRate;
  const auto& minute = minuteOfSpeech();
  mirel::whisper::TranscriptionTimings sum;
  double cpu = 0;
  int chunks = 0;
  for (auto _ : state) {
    std::string previous;
    const double cpuStart = processCpuSeconds();
    for (std::size_t at = 0; at < minute.size(); at += kChunk, ++chunks) {
      auto options = mirel::transcription::WhisperService::decodingOptions("en");
      std::vector<int> prompt;
      for (int id : tokenizer.encode(" " + previous))
        if (id < tokenizer.firstSpecialId()) prompt.push_back(id);
      const std::size_t keep = mirel::transcription::WhisperService::kPrecedingTokens;
      if (prompt.size() > keep) prompt.erase(prompt.begin(), prompt.end() - static_cast<std::ptrdiff_t>(keep));
      if (!prompt.empty()) options.promptTokens = prompt;
      const std::span<const float> chunk(minute.data() + at, std::min(kChunk, minute.size() - at));
      const auto result = pipeline().transcribe(chunk, options).front();
      previous = result.text;
      const auto& t = result.timings;
      sum.logMel += t.logMel, sum.encoder += t.encoder, sum.prefill += t.prefill, sum.decoding += t.decoding;
      sum.total += t.total, sum.decodedTokens += t.decodedTokens, sum.fallbacks += t.fallbacks;
    }
    cpu += processCpuSeconds() - cpuStart;
  }
  const double n = chunks;
  state.counters["threads"] = threadsOf(state);
  state.counters["logMel_s"] = sum.logMel / n;
  state.counters["encoder_s"] = sum.encoder / n;
  state.counters["prefill_s"] = sum.prefill / n;
  state.counters["decoding_s"] = sum.decoding / n;
  state.counters["total_s"] = sum.total / n;
  state.counters["tokens"] = sum.decodedTokens / n;
  state.counters["fallbacks"] = sum.fallbacks / n;
  state.counters["cpu_per_audio_s"] = cpu / (60.0 * static_cast<double>(state.iterations()));
}

void randomEncoder(benchmark::State& state) {
  mirel::ml::cpu::setKernelThreads(threadsOf(state));
  static std::unique_ptr<mirel::whisper::WhisperModel> model = [] {
    mirel::ml::useCpuDevice();
    auto m = std::make_unique<mirel::whisper::WhisperModel>(pipeline().dimensions());
    m->evalParameters();
    return m;
  }();
  std::vector<float> samples(30 * mirel::test::kSpeechRate);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  const mx::array mel =
      mx::expand_dims(mx::slice(mirel::whisper::logMelSpectrogram(samples, 80, 0), {0, 0}, {3000, 80}), 0);
  for (auto _ : state) {
    mx::array out = model->encoder(mel);
    mx::eval(out);
  }
  state.counters["threads"] = threadsOf(state);
}

}  // namespace

BENCHMARK(spokenSet)->ArgName("threads")->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1);
BENCHMARK(liveChunks)->ArgName("threads")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(randomEncoder)->ArgName("threads")->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (const char* folder = std::getenv("MIREL_BENCH_WHISPER_CLIPS")) writeClips(folder);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
