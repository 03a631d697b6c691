/*
 * Each public operation takes a turn, so the pipeline, language, callback and load flags change
 * only while one is held. Transcription checks the language and the samples, loads the pipeline if
 * there is none, then turns the token per frame from overlapping windows into one list of timed
 * words. Those words are punctuated in a single call over the whole buffer and cut into segments.
 * Plain text is the same segments joined by spaces, so both forms share one path.
 */
#include "transcription/embedding_gemma/embedding_gemma_service.h"

#include <algorithm>
#include <cmath>

#include "base/task_pool.h"
#include "base/uuid.h"
#include "transcription/embedding_gemma/embedding_gemma_download.h"
#include "transcription/load_wait.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {

namespace fs = std::filesystem;

EmbeddingGemmaService::EmbeddingGemmaService() : EmbeddingGemmaService(Dependencies{}) {}

EmbeddingGemmaService::EmbeddingGemmaService(Dependencies dependencies) : deps_(std::move(dependencies)) {
  if (!deps_.runtime) deps_.runtime = platform::coreml::systemRuntime();
  if (!deps_.ensureModels) {
    deps_.ensureModels = [](std::stop_token stop) {
      return EmbeddingGemmaDownload::shared().ensureModels([](double) {}, stop);
    };
  }
  if (!deps_.loadPipeline) deps_.loadPipeline = loadPipeline;
}

EmbeddingGemmaService::~EmbeddingGemmaService() = default;

// ---- loading -------------------------------------------------------------------------

void EmbeddingGemmaService::ensureModelLoaded(std::stop_token stop) {
  auto turn = turns().take();
  ensureLoaded(turn, stop);
}

void EmbeddingGemmaService::ensureLoaded(Turn& turn, const std::stop_token& stop) {
  if (!deps_.runtime->available()) {
    throw TranscriptionEngineError::transcriptionFailed(
        "Embedding Gemma requires a Core ML runtime, which this system does not provide");
  }
  // The flag can be seen set here only while another load has yielded its turn. If that load ends
  // without a pipeline, the code below starts a new one.
  if (isLoading_) {
    LoadWait{deps_.now, deps_.sleep}.untilLoaded(
        turn, [this] { return isLoading_; }, stop, log_, [] { return TranscriptionEngineError::loadTimeout(); });
  }
  if (pipeline_) {
    stateObserver().notify(TranscriptionEngineState::ready());
    return;
  }

  // Remember which generation this load belongs to and raise the flag before yielding: an unload
  // or a second load can run during the yield and must be able to tell.
  const std::uint64_t generation = generation_;
  isLoading_ = true;
  announceLoading();
  try {
    const fs::path folder = turn.yield([&] { return deps_.ensureModels(stop); });
    // The turn is held again here, so the comparison cannot race with an unload. Started at
    // generation 4 and unloaded to 5, the load throws, and the handlers below stay silent because
    // the numbers differ.
    if (stop.stop_requested() || generation_ != generation) throw base::TaskCancelled();
    // Runs without yielding, so no unload can slip in between the check above and this assignment.
    pipeline_ = deps_.loadPipeline(folder, *deps_.runtime);
  } catch (const std::exception& e) {
    isLoading_ = false;
    if (generation_ == generation) announceLoadFailure(e.what());
    throw;
  } catch (...) {
    isLoading_ = false;
    if (generation_ == generation) announceLoadFailure("Unknown error");
    throw;
  }
  isLoading_ = false;
  becomeReady();
}

void EmbeddingGemmaService::unloadModel() {
  auto turn = turns().take();
  // Marks a load that is waiting in its yield as stale. That load clears isLoading_ itself when it
  // resumes.
  ++generation_;
  pipeline_.reset();
  becomeNotReady();
}

void EmbeddingGemmaService::setLanguage(const std::string& code) {
  auto turn = turns().take();
  language_ = code;
}

void EmbeddingGemmaService::setPartialResultCallback(PartialResultCallback callback) {
  auto turn = turns().take();
  callback_ = std::move(callback);
}

// ---- transcription -------------------------------------------------------------------

std::string EmbeddingGemmaService::transcribe(std::span<const float> samples) { return transcribe(samples, {}); }

std::string EmbeddingGemmaService::transcribe(std::span<const float> samples, std::stop_token stop) {
  auto turn = turns().take();
  std::string text;
  for (const auto& segment : segmentsOnTurn(turn, samples, stop)) {
    if (!text.empty()) text += ' ';
    text += segment.text;
  }
  // The turn is still held during the callback, so the callback must not wait on another operation
  // of this engine.
  if (!text.empty() && callback_) callback_(text);
  return text;
}

std::vector<session::TranscriptSegment> EmbeddingGemmaService::transcribeSegments(std::span<const float> samples) {
  return transcribeSegments(samples, {});
}

std::vector<session::TranscriptSegment> EmbeddingGemmaService::transcribeSegments(std::span<const float> samples,
                                                                                  std::stop_token stop) {
  auto turn = turns().take();
  return segmentsOnTurn(turn, samples, stop);
}

std::vector<session::TranscriptSegment> EmbeddingGemmaService::segmentsOnTurn(Turn& turn,
                                                                              std::span<const float> samples,
                                                                              const std::stop_token& stop) {
  // The checks come before loading, so a refused or empty buffer never starts a download.
  if (language_ != "auto" && language_ != "en") {
    throw TranscriptionEngineError::transcriptionFailed(
        "Embedding Gemma supports English only. Select English or use a multilingual model.");
  }
  if (samples.empty()) return {};
  if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    throw TranscriptionEngineError::transcriptionFailed("Audio contains non-finite samples");
  }
  ensureLoaded(turn, stop);
  if (!pipeline_) throw TranscriptionEngineError::modelNotReady();
  base::throwIfStopped(stop);

  // The reference stays valid because the turn is not yielded again before the result is complete,
  // which keeps unloadModel out.
  const EmbeddingGemmaPipeline& pipeline = *pipeline_;
  const auto words = stitchWords(
      samples.size(), pipeline.repeatID,
      [&](std::size_t start, std::size_t count) { return pipeline.recognizeWindow(samples.subspan(start, count), stop); },
      stop);
  std::vector<int> ids;
  ids.reserve(words.size());
  for (const auto& w : words) ids.push_back(w.id);
  return groupWords(words, pipeline.punctuateWords(ids, stop));
}

// A run of equal tokens is one word, and a blank between two equal tokens makes them two. Frames
// last 0.04 s, so 7, 7, -1, 7 gives word 7 from 0 to 0.08 s and a second 7 starting at 0.12 s.
std::vector<EmbeddingGemmaWord> EmbeddingGemmaService::stitchWords(std::size_t sampleCount,
                                                                   std::optional<int> repeatID,
                                                                   const WindowRecognizer& recognize,
                                                                   std::stop_token stop) {
  const double duration = static_cast<double>(sampleCount) / 16000.0;
  std::vector<EmbeddingGemmaWord> words;
  int previous = -1;
  std::optional<int> lastEmitted;

  for (std::size_t start = 0;; start += kStepSamples) {
    const std::size_t end = start + kWindowSamples;
    // Cannot underflow: a further window starts only if samples remain past the previous end,
    // which lies 32000 samples after the new start.
    const auto tokens = recognize(start, std::min(sampleCount, end) - start);
    const int n = static_cast<int>(tokens.size());
    // The used parts meet exactly: frame 475 of one window is sample 304000, and frame 25 of the
    // next is 288000 + 16000, the same sample. The final window keeps its tail, as no later one
    // covers it. Since previous outlives the window, a word held across the seam is not emitted
    // twice.
    const int first = start == 0 ? 0 : std::min(n, kSkippedFrames);
    const int last = (sampleCount > end && n >= kUsedFrames) ? kUsedFrames : n;
    for (int i = first; i < last; ++i) {
      const int x = tokens[static_cast<std::size_t>(i)];
      if (x == previous) continue;
      const double t =
          std::min(duration, static_cast<double>(start + kFrameSamples * static_cast<std::size_t>(i)) / 16000.0);
      // A word ends where the token changes. The list can be empty here after a leading repeat
      // token that produced no word.
      if (previous >= 0 && !words.empty()) words.back().end = t;
      if (x < 0) {
        previous = x;
        continue;
      }
      int id = x;
      // previous keeps the raw repeat token, not the word it stands for, so 7 followed by two
      // repeat frames gives 7 twice, not three times. A repeat with nothing before it is dropped.
      if (repeatID && x == *repeatID) {
        if (!lastEmitted) {
          previous = x;
          continue;
        }
        id = *lastEmitted;
      }
      words.push_back({id, t, t});
      lastEmitted = id;
      previous = x;
    }
    if (sampleCount <= end) break;
    base::throwIfStopped(stop);
  }
  if (previous >= 0 && !words.empty()) words.back().end = duration;
  return words;
}

std::vector<session::TranscriptSegment> EmbeddingGemmaService::groupWords(const std::vector<EmbeddingGemmaWord>& words,
                                                                          const std::vector<std::string>& display) {
  std::vector<session::TranscriptSegment> segments;
  std::size_t groupStart = 0;
  // Closes the half-open range from groupStart to groupEnd, which must not be empty because its
  // last word supplies the end time.
  auto close = [&](std::size_t groupEnd) {
    std::string text;
    for (std::size_t i = groupStart; i < groupEnd; ++i) {
      if (i > groupStart) text += ' ';
      text += display[i];
    }
    session::TranscriptSegment segment;
    segment.id = base::Uuid::random();
    segment.timestamp = std::chrono::system_clock::now();
    segment.startTime = words[groupStart].start;
    segment.endTime = words[groupEnd - 1].end;
    segment.text = std::move(text);
    segments.push_back(std::move(segment));
    groupStart = groupEnd;
  };
  const std::size_t count = std::min(words.size(), display.size());
  // The limits are tested before word i joins, so the word that would exceed one opens the next
  // group: a group starting at 0 s closes before a word ending at 6.2 s. A single word longer than
  // the limit still forms its own segment.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > groupStart) {
      const bool full = i - groupStart >= kMaxWordsPerSegment;
      const bool tooLong = words[i].end - words[groupStart].start > kMaxSegmentSeconds;
      const bool paused = words[i].start - words[i - 1].end > kMaxPauseSeconds;
      if (full || tooLong || paused) close(i);
    }
  }
  if (count > groupStart) close(count);
  return segments;
}

}  // namespace mirel::transcription
