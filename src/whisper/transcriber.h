#pragma once
// The decoding algorithm over a whole recording, independent of the model
// behind the LogitsSource:
//   - log-mel of the samples followed by one window of silence;
//   - 30-s windows placed by Whisper's seek rules inside the clip spans;
//     after the first window of a span, none starts with windowClipTime or
//     less left;
//   - the language detected once from the first window when asked;
//   - each window decoded at temperature, temperature + increment, ... while
//     its compression ratio, average or first-token log-probability misses
//     its threshold (at most temperatureFallbackCount more times; the last
//     decode is kept); the first-token check judges the first text token,
//     so a leading pause (an uncertain first timestamp) keeps greedy text;
//     a silent window (no-speech probability above its threshold with a low
//     average log-probability) gives no text;
//   - segments from timestamp pairs, times in seconds inside the audio; a
//     segment that is only a label for a sound ("[BLANK_AUDIO]", "(wind
//     howling)") is dropped.
// The caller's prompt tokens condition every window; earlier windows' text
// does not, so a hallucination never feeds the next window.
#include <cstdint>
#include <random>
#include <span>
#include <stop_token>

#include "whisper/decoding_options.h"
#include "whisper/logits_source.h"
#include "whisper/tokenizer.h"
#include "whisper/transcription_result.h"

namespace mirel::whisper {

class Transcriber {
 public:
  Transcriber(LogitsSource& source, const Tokenizer& tokenizer, bool multilingual, int nMels);

  // Empty samples give an empty result. Throws EngineError for non-finite
  // samples or refused options (before any work), TranscriptionCancelled
  // when `stop` is triggered.
  TranscriptionResult transcribe(std::span<const float> samples, const DecodingOptions& options,
                                 std::stop_token stop = {});

  // Draws for temperatures above 0 start again from `seed` on every call, so
  // the same audio always gives the same text.
  void setSeed(std::uint64_t seed) { seed_ = seed; }

 private:
  LogitsSource& source_;
  const Tokenizer& tokenizer_;
  bool multilingual_;
  int nMels_;
  std::uint64_t seed_ = 0x5eed;
  std::mt19937_64 rng_;
};

}  // namespace mirel::whisper
