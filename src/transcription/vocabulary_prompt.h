#pragma once
// The user's vocabulary as the Whisper adapter uses it: the three rules every
// caller applies before it transcribes (length, cut, temperature), and the
// prompt text and tokens made from the cut vocabulary.
//
//   configureVocabulary(engine, SettingsStore::standard());  // no-op for non-Whisper engines
//   engine.setLanguage(...);
//   engine.transcribe(samples);
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings_store.h"
#include "transcription/whisper_pipeline.h"

namespace mirel::transcription {

class TranscriptionEngine;

struct VocabularySettings {
  std::int64_t maxLength = 500;  // user-perceived characters
  std::string prompt;            // cut to maxLength, possibly inside a term
  float temperature = 0.0f;      // 0...0.5

  friend bool operator==(const VocabularySettings&, const VocabularySettings&) = default;
};

// "maxVocabularyLength" (0 or less: 500, else 100...1000), "vocabularyPrompt"
// cut to that many user-perceived characters before it is split into terms,
// "vocabularyTemperature" clamped to 0...0.5.
VocabularySettings readVocabularySettings(const base::SettingsStore& settings);

// Sets the three vocabulary fields when `engine` is a WhisperService; other
// engines take no vocabulary.
void configureVocabulary(TranscriptionEngine& engine, const base::SettingsStore& settings);

// The first `count` extended grapheme clusters of UTF-8 `text`.
std::string firstCharacters(std::string_view text, std::size_t count);

// One term per line, each trimmed of spaces and tabs (not line breaks),
// empty lines dropped, joined with ", ", one space in front: " Alpha, Beta".
// A vocabulary without terms gives " ".
std::string vocabularyPromptText(std::string_view vocabulary);

// The prompt text's ids below the tokenizer's first special id; none for an
// empty vocabulary, a missing tokenizer, or a vocabulary without terms.
std::vector<int> vocabularyPromptTokens(std::string_view vocabulary, const WhisperPipeline::Tokenizer* tokenizer);

}  // namespace mirel::transcription
