#pragma once
// The engine family a model identifier selects, stored and exchanged as its
// raw value. Building one from text is exact: "Whisper" or "" give nothing,
// and callers decide what a missing family means.
#include <optional>
#include <string_view>

namespace mirel::transcription {

enum class TranscriptionEngineType { whisper, voxtral, embeddingGemma, none };

std::string_view rawValue(TranscriptionEngineType type);
std::optional<TranscriptionEngineType> transcriptionEngineTypeFromRawValue(std::string_view raw);

}  // namespace mirel::transcription
