/*
 * Maps engine types to their stored text and back by scanning one small table, so both directions
 * agree as long as each type and text stands there once.
 */
#include "transcription/transcription_engine_type.h"

#include <array>
#include <utility>

namespace mirel::transcription {

namespace {
constexpr std::array<std::pair<TranscriptionEngineType, std::string_view>, 4> kRawValues = {{
    {TranscriptionEngineType::whisper, "whisper"},
    {TranscriptionEngineType::voxtral, "voxtral"},
    {TranscriptionEngineType::embeddingGemma, "embeddingGemma"},
    {TranscriptionEngineType::none, "none"},
}};
}  // namespace

std::string_view rawValue(TranscriptionEngineType type) {
  for (const auto& [t, raw] : kRawValues) {
    if (t == type) return raw;
  }
  // Reached only by a value outside the table, such as one cast from an integer.
  return "none";
}

std::optional<TranscriptionEngineType> transcriptionEngineTypeFromRawValue(std::string_view raw) {
  for (const auto& [t, value] : kRawValues) {
    if (value == raw) return t;
  }
  return std::nullopt;
}

}  // namespace mirel::transcription
