#pragma once
// How Whisper hears a recording's chunks as they come. A chunk cut in
// steady speech starts inside a sentence, maybe inside a word: on its own,
// tiny Whisper mishears its first words and the chunk before it its last
// ones. So such a chunk is heard after the two seconds before it, with the
// words already heard there given as the start of the clip's text (the
// engine goes on after them; giving costs one pass of the decoder, not a
// token at a time), except the words of the last moments before the cut,
// which are heard again with the audio after them and replace what the text
// so far ended with. A chunk cut in a pause is heard on its own and only
// remembered.
//
//   LiveContext context;                                  // one per recording
//   auto heard = context.hear(engine, chunk.samples, chunk.overlapSamples, filterOn);
//   // on the main thread: the latest stored segment keeps heard.beforeKept
//   // bytes of heard.before (transcription::keptEnd); heard.text is new
//   context.remember(chunk.samples, chunk.overlapSamples, timedText, stored);
//
// Calls come for the chunks in order, one at a time (the engine's queue);
// the results are applied in the same order.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "transcription/timed_words.h"
#include "transcription/whisper_pipeline.h"

namespace mirel::transcription {

class LiveContext {
 public:
  // The audio kept in front of the next chunk's own samples.
  static constexpr std::size_t kContextSamples = 48'000;
  // Words said this long before a cut in speech are given. Two seconds held
  // tiny.en to the whole file's words on our passages; with six it turned
  // more words of the chunk's own audio (it follows the given text's style).
  static constexpr double kGivenSeconds = 2.0;
  // Words whose (estimated) middle lies this close before a cut in speech
  // are heard again: a word the cut split, and one a mistimed segment put
  // early.
  static constexpr double kHeardAgainSeconds = 0.7;
  // How long before a word's (estimated) middle its sound starts.
  static constexpr double kWordLeadSeconds = 0.3;

  struct Heard {
    std::string text;  // the words heard after the given ones (empty: none, or discarded)
    // The text so far as this context knew it, and how much of it stays:
    // less than all when its last words were heard again (they are at the
    // start of `text`).
    std::string before;
    std::size_t beforeKept = 0;
    bool discarded = false;  // the words were only a hallucination; nothing changes
  };

  // The engine: timed text of a clip heard after a prompt, going on after
  // the given words that start it (WhisperService::transcribeTimed).
  using Engine = std::function<std::vector<WhisperPipeline::TimedText>(
      std::span<const float> clip, const std::string& prompt, const std::string& given)>;

  // A chunk cut in speech: `samples`, whose first `overlap` samples repeat
  // the end of the chunk before.
  Heard hear(const Engine& engine, std::span<const float> samples, std::size_t overlap, bool filterHallucinations);
  // A chunk heard on its own (cut in a pause, so its words are whole), with
  // the engine's timed text; its words count only when `stored`.
  void remember(std::span<const float> samples, std::size_t overlap,
                const std::vector<WhisperPipeline::TimedText>& timed, bool stored);

 private:
  void keep(std::span<const float> fresh);

  std::vector<float> context_;    // the audio before the next chunk's own samples
  double contextStart_ = 0;       // its first sample's time (seconds of audio heard)
  std::vector<TimedWord> words_;  // the text so far, its latest words
  std::size_t latestFrom_ = 0;    // where the latest stored chunk's words start in words_
};

}  // namespace mirel::transcription
