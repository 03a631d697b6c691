#pragma once
// What a transcription is asked to do. Defaults are the engine's own; the
// comments say what each field changes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirel::whisper {

enum class DecodingTask { transcribe, translate };

// Accepted for callers that name one; windows are always decoded one at a time.
enum class ChunkingStrategy { none, voiceActivity };

struct DecodingOptions {
  bool verbose = false;                         // log each window's result
  DecodingTask task = DecodingTask::transcribe;
  std::optional<std::string> language;          // "de"; absent: detected (or English-only model)
  bool detectLanguage = true;                   // detect once when `language` is absent
  float temperature = 0.0f;                     // 0: greedy; above 0: sampled from the topK best
  float temperatureIncrementOnFallback = 0.2f;
  int temperatureFallbackCount = 5;             // at most this many decodes after the first
  int sampleLength = 224;                       // tokens decoded per window at most
  int topK = 5;
  bool usePrefillPrompt = true;                 // initial tokens in one pass (always done)
  bool usePrefillCache = true;                  // accepted; the prompt pass fills the cache
  bool skipSpecialTokens = false;               // drop special and timestamp ids from segment token lists
  bool withoutTimestamps = false;               // <|notimestamps|>; one segment per window
  bool wordTimestamps = false;                  // not supported: true is refused
  std::optional<float> maxInitialTimestamp;     // seconds; latest first timestamp
  std::optional<int> maxWindowSeek;             // frames (100 per second); decoding stops there
  std::vector<float> clipTimestamps;            // seconds: start, end, start, end, ...; empty: all
  float windowClipTime = 1.0f;                  // no window after the first starts with this much or less left
  std::optional<std::vector<int>> promptTokens;   // text ids placed after <|startofprev|>
  std::optional<std::vector<int>> prefixTokens;   // text ids forced at the start of each window
  bool suppressBlank = false;                   // no space or end of text as the first token
  std::optional<std::vector<int>> suppressTokens; // ids never produced
  std::optional<float> compressionRatioThreshold = 2.4f;
  std::optional<float> logProbThreshold = -1.0f;
  std::optional<float> firstTokenLogProbThreshold = -1.5f;
  std::optional<float> noSpeechThreshold = 0.6f;
  std::optional<int> concurrentWorkerCount;     // accepted; windows run one at a time
  std::optional<ChunkingStrategy> chunkingStrategy;  // accepted; windows follow the seek rules
};

}  // namespace mirel::whisper
