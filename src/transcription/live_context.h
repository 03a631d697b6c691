#pragma once
// How Whisper hears a recording's chunks as they come: each chunk after the
// seconds before it (the chunk before and a second more), with the text
// before those seconds as the prompt, as it reads long audio. The words heard
// during the chunk before are heard again with this chunk's audio after
// them, and replace that chunk's text; the words heard during this chunk's
// own samples are its text. Only the join in front of the chunk before
// compares texts of two hearings (transcription/overlap_text.h).
//
//   LiveContext context;                                 // one per recording
//   auto heard = context.hear(engineCall, chunk.samples, chunk.overlapSamples, filterOn);
//   // on the main thread: heard.revised replaces the last chunk's text,
//   // heard.beforeKept trims the one before it, heard.text is the new chunk's
//
// hear() is called for the chunks in order, one at a time (the engine's
// queue); the result is applied in the same order.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/timed_words.h"
#include "transcription/whisper_pipeline.h"

namespace mirel::transcription {

class LiveContext {
 public:
  // The chunk before this one's fresh samples, and a second more.
  static constexpr std::size_t kContextSamples = 96'000;
  // A word heard up to this long before the chunk before started may still
  // be one of its words: the join decides.
  static constexpr double kMarginSeconds = 0.5;

  struct Heard {
    std::string text;                    // the new chunk's words (empty: none, or discarded)
    std::optional<std::string> revised;  // the chunk before's words, heard again
    std::string revisedFrom;             // that chunk's text as this context knew it
    // The text before the chunk before (as this context knew it), and how
    // much of it the join keeps: all of it unless words at its end were
    // heard again in front of the chunk before.
    std::string before;
    std::size_t beforeKept = 0;
    bool discarded = false;              // the new words were only a hallucination
  };

  // The engine: timed text of a clip heard after a prompt
  // (WhisperService::transcribeTimed).
  using Engine = std::function<std::vector<WhisperPipeline::TimedText>(std::span<const float> clip,
                                                                       const std::string& prompt)>;
  // `samples` is the chunk; its first `overlap` samples repeat the end of
  // the chunk before and are not heard twice.
  Heard hear(const Engine& engine, std::span<const float> samples, std::size_t overlap, bool filterHallucinations);
  // A chunk heard on its own (cut in a pause, where its words are whole):
  // its audio and text, `stored` or not, are what the next chunk hears
  // before its own.
  void remember(std::span<const float> samples, std::size_t overlap, const std::string& text, bool stored);

 private:
  std::vector<float> context_;           // the audio before the next chunk's fresh samples
  double contextStart_ = 0;              // its first sample's time (seconds of audio heard)
  std::vector<TimedWord> before_;        // the stored words before the last chunk's
  std::vector<TimedWord> last_;          // the last chunk's stored words
  std::size_t lastFresh_ = 0;            // its fresh samples (0: none stored)
};

}  // namespace mirel::transcription
