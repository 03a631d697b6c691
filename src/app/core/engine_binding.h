#pragma once
// Which engine object the delegate holds, and the family-specific settings it
// hands over before using it. Families other than Whisper and Voxtral have no
// such settings; a binding without a hook reads nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/settings_store.h"
#include "transcription/transcription_engine.h"
#include "transcription/transcription_engine_type.h"
#include "transcription/vocabulary_prompt.h"

namespace mirel::app {

// The Voxtral decoding fields. Absent fields keep the engine's value.
struct VoxtralSettings {
  float temperature = 0;
  std::optional<float> repetitionPenalty;
  std::optional<std::int64_t> repetitionWindow;
  std::optional<std::int64_t> maxConsecutiveBigrams;
  friend bool operator==(const VoxtralSettings&, const VoxtralSettings&) = default;
};

// Clamped as the engines expect: penalty 1...3 (0 or less, or NaN, keeps the
// engine's), window 5...200 (below 1 keeps), bigrams at most 10 (below 1 keeps).
VoxtralSettings voxtralSettingsFrom(const base::SettingsStore& store);

struct EngineBinding {
  std::shared_ptr<transcription::TranscriptionEngine> engine;
  transcription::TranscriptionEngineType type = transcription::TranscriptionEngineType::voxtral;
  // Called on a pool task, before the engine is used; absent for families
  // without such fields.
  std::function<void(const VoxtralSettings&)> applyVoxtral;
  std::function<void(const transcription::VocabularySettings&)> applyVocabulary;
};

// Makes a new engine of a family. With `model` the engine is fixed to that
// model (re-transcription's engines); without, it follows the selected model
// (the live engine of recording and dictation).
using EngineFactory =
    std::function<EngineBinding(transcription::TranscriptionEngineType, const std::optional<std::string>& model)>;

}  // namespace mirel::app
