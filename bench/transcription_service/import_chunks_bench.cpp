// A whole-file import (or re-transcription) with Whisper tiny.en's real
// weights, as the job's loop runs it, over spoken meeting passages
// (espeak-ng) with pauses between sentences:
//   BM_WholeFileImport/chunker:0   fixed five-second marks, no prompt (the
//                                  loop before the shared chunker)
//   BM_WholeFileImport/chunker:1   the shared chunker, as the job runs
//                                  Whisper: as many chunks at once as fill
//                                  its window, after the text before them,
//                                  each chunk keeping the words heard during
//                                  its own samples, clips joined
// Counters: audio_s, chunks, wall seconds per hour of audio (s_per_hour).
// The target: chunker:1 within 1.1x of chunker:0. MIREL_BENCH_IMPORT_MINUTES
// sets the audio's length (default 60).
//   BM_SplitHour                   cutting an hour into chunks: us_per_chunk
//                                  (target: under 1000)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "support/spoken_audio.h"
#include "transcription/audio_chunker.h"
#include "transcription/overlap_text.h"
#include "transcription/timed_words.h"
#include "transcription/transcription_service.h"
#include "transcription/whisper_service.h"
#include "whisper/pipeline.h"
#include "whisper/tokenizer.h"

namespace {

using mirel::transcription::AudioChunker;

const char* const kPassages[] = {
    "Good morning, everyone, and thank you for joining the weekly planning meeting.",
    "First, the design team will share the new layout for the settings window before the end of the month.",
    "Second, Maria will update the documentation for the import feature and send it to the reviewers.",
    "Third, we need two more people to test the recording on older laptops.",
    "I asked everyone to send their notes before the meeting, and most of you did.",
    "The new application for the warehouse team is almost ready for its first test.",
    "Finally, please write down any questions and bring them to the next meeting on Thursday afternoon.",
};

double minutes() {
  const char* v = std::getenv("MIREL_BENCH_IMPORT_MINUTES");
  const double m = v ? std::atof(v) : 60.0;
  return m > 0 ? m : 60.0;
}

// The passages one after another, 0.4 s apart, until the length is reached.
const std::vector<float>& meeting() {
  static const std::vector<float> audio = [] {
    std::vector<std::vector<float>> spoken;
    for (const char* p : kPassages) spoken.push_back(mirel::test::withSilence(0.0, mirel::test::speak(p), 0.4));
    std::vector<float> out;
    const auto total = static_cast<std::size_t>(minutes() * 60.0 * mirel::test::kSpeechRate);
    for (std::size_t k = 0; out.size() < total; ++k) {
      const auto& clip = spoken[k % spoken.size()];
      out.insert(out.end(), clip.begin(), clip.end());
    }
    out.resize(total);
    return out;
  }();
  return audio;
}

mirel::whisper::Pipeline& pipeline() {
  static std::unique_ptr<mirel::whisper::Pipeline> p =
      mirel::whisper::Pipeline::load(mirel::test::realTinyEnglishWhisper());
  return *p;
}

mirel::whisper::DecodingOptions optionsAfter(const std::string& preceding) {
  auto options = mirel::transcription::WhisperService::decodingOptions("auto");
  if (!preceding.empty()) {
    // As the engine does: the preceding text's last tokens as the prompt.
    const auto* tokenizer = pipeline().tokenizer();
    std::vector<int> ids;
    for (int id : tokenizer->encode(" " + preceding))
      if (id < tokenizer->firstSpecialId()) ids.push_back(id);
    const std::size_t room = mirel::transcription::WhisperService::kPrecedingTokens;
    if (ids.size() > room) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
    options.promptTokens = std::move(ids);
  }
  return options;
}

std::string transcribe(std::span<const float> audio, const std::string& preceding) {
  const auto options = optionsAfter(preceding);
  std::string text;
  for (const auto& r : pipeline().transcribe(audio, options)) text += (text.empty() ? "" : " ") + r.text;
  return text;
}

void BM_WholeFileImport(benchmark::State& state) {
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::error);
  const bool chunker = state.range(0) != 0;
  const std::vector<float>& audio = meeting();
  // The first transcriptions of a process run slower (allocations, caches):
  // a few before timing, so the order of the two runs does not matter.
  for (int k = 0; k < 3; ++k) benchmark::DoNotOptimize(transcribe(std::span<const float>(audio.data(), AudioChunker::kChunkSamples), {}));
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    std::string previous;
    if (chunker) {
      namespace tr = mirel::transcription;
      const auto pieces = AudioChunker::split(audio);
      for (std::size_t k = 0, from = 0; k < pieces.size();) {
        std::size_t last = k;
        while (last + 1 < pieces.size() && pieces[last + 1].end - from <= tr::TranscriptionService::kHeardAtOnceSamples) ++last;
        const std::size_t clipEnd = pieces[last].end;
        std::vector<tr::WhisperPipeline::TimedText> timed;
        for (auto& r : pipeline().transcribe(std::span<const float>(audio.data() + from, clipEnd - from), optionsAfter(previous)))
          for (auto& segment : r.segments) timed.push_back({segment.start, segment.end, segment.text});
        const auto words = tr::timedWords(timed, from / 16000.0);
        std::string raw;
        for (const auto& w : words) raw += (raw.empty() ? "" : " ") + w.text;
        if (from < pieces[k].fresh && !previous.empty()) benchmark::DoNotOptimize(tr::joinOverlap(previous, raw));
        std::vector<double> ends;
        for (std::size_t c = k; c <= last; ++c) ends.push_back(pieces[c].end / 16000.0);
        benchmark::DoNotOptimize(tr::textsByChunk(words, ends));
        double heardUntil = 0;
        for (const auto& t : timed) heardUntil = std::max(heardUntil, t.end);
        const std::size_t heardEnd =
            timed.empty() ? clipEnd : std::min(clipEnd, from + static_cast<std::size_t>(heardUntil * 16000.0));
        from = std::max(from + 1, heardEnd - std::min(heardEnd - from, AudioChunker::kOverlapSamples));
        chunks += last - k + 1;
        k = last + 1;
        if (k < pieces.size()) from = std::min(from, pieces[k].fresh);
        previous = std::move(raw);
      }
    } else {
      for (std::size_t at = 0; at < audio.size(); at += AudioChunker::kChunkSamples) {
        const std::size_t n = std::min(AudioChunker::kChunkSamples, audio.size() - at);
        benchmark::DoNotOptimize(transcribe(std::span<const float>(audio.data() + at, n), {}));
        ++chunks;
      }
    }
  }
  const double seconds = static_cast<double>(audio.size()) / mirel::test::kSpeechRate;
  state.counters["audio_s"] = seconds;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["s_per_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * seconds / 3600.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeFileImport)->Arg(0)->Arg(1)->ArgNames({"chunker"})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SplitHour(benchmark::State& state) {
  std::vector<float> hour;
  const std::vector<float>& audio = meeting();
  while (hour.size() < 3600u * 16000u) hour.insert(hour.end(), audio.begin(), audio.end());
  hour.resize(3600u * 16000u);
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto pieces = AudioChunker::split(hour);
    chunks = pieces.size();
    benchmark::DoNotOptimize(pieces.data());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["us_per_chunk"] =
      benchmark::Counter(1e-6 * static_cast<double>(state.iterations() * chunks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplitHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
