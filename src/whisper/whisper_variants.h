#pragma once
// The one table that names where each built-in Whisper model comes from: its
// MLX-format weights (config.json with weights.safetensors or weights.npz)
// and the tokenizer files of the original model. Nothing else in the program
// names a Whisper repository.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::whisper {

struct WhisperVariantSource {
  std::string modelId;          // the catalogue's identifier, "base"
  std::string variant;          // the installed folder's name
  std::string weightsRepository;
  std::string tokenizerRepository;
  std::vector<std::string> weightsPatterns;
  std::vector<std::string> tokenizerPatterns;
  int vocabularySize;           // n_vocab of the model's config.json
};

// The ten built-in variants, in catalogue order.
const std::vector<WhisperVariantSource>& whisperVariantSources();
// By folder name ("openai_whisper-large-v3-v20240930_626MB") or, for the
// models whose folder is their identifier, by identifier ("base").
const WhisperVariantSource* whisperVariantSource(std::string_view variant);

// The tokenizer files the table fetches from a tokenizer repository.
const std::vector<std::string>& whisperTokenizerPatterns();
// Where a model with this n_vocab takes its tokenizer when its own repository
// has none: the first table row with that vocabulary.
std::optional<std::string> tokenizerRepositoryForVocabularySize(int vocabularySize);

}  // namespace mirel::whisper
