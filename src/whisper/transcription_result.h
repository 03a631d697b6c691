#pragma once
// What a transcription returns. Texts hold only text tokens: special and
// timestamp tokens are never part of `text`.
#include <string>
#include <vector>

namespace mirel::whisper {

struct TranscriptionSegment {
  int id = 0;
  int seek = 0;                  // frame at which its window started
  double start = 0.0;            // seconds from the start of the samples
  double end = 0.0;
  std::string text;
  std::vector<int> tokens;       // text and timestamp ids (special ones unless skipped)
  float temperature = 0.0f;      // of the decode that produced it
  float avgLogProb = 0.0f;
  float compressionRatio = 0.0f;
  float noSpeechProb = 0.0f;
};

// Seconds spent per stage.
struct TranscriptionTimings {
  double logMel = 0.0;
  double encoder = 0.0;
  double languageDetection = 0.0;
  double prefill = 0.0;
  double decoding = 0.0;       // sampling steps, including the decoder's forward passes
  double total = 0.0;
  int windows = 0;
  int decodedTokens = 0;
  int fallbacks = 0;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::string language;          // code the windows were decoded in ("en" for English-only models)
  TranscriptionTimings timings;
};

}  // namespace mirel::whisper
