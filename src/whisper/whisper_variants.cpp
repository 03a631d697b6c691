/*
 * Holds the built-in Whisper models in one table, built on first use and never changed afterwards,
 * so references and pointers into it stay valid while the program runs. Each row pairs a weights
 * repository with a separate tokenizer repository, and all rows carry the same file patterns. Both
 * look-ups scan the rows from the top and take the first match, which makes row order part of the
 * result when a vocabulary size repeats.
 */
#include "whisper/whisper_variants.h"

namespace mirel::whisper {

namespace {

const std::vector<std::string> kWeightsPatterns = {"config.json", "weights.safetensors", "weights.npz"};

// 51865: multilingual up to large-v2; 51864: English-only; 51866: large-v3
// and its turbo and distilled descendants.
std::vector<WhisperVariantSource> makeTable() {
  auto row = [](std::string id, std::string variant, std::string weights, std::string tokenizer, int vocab) {
    return WhisperVariantSource{std::move(id),        std::move(variant),         std::move(weights),
                                std::move(tokenizer), kWeightsPatterns,           whisperTokenizerPatterns(),
                                vocab};
  };
  // Order decides the fallback tokenizer: moving another 51866 row above large-v3 could change
  // what a custom model with that vocabulary gets.
  return {
      row("tiny", "tiny", "mlx-community/whisper-tiny-mlx", "openai/whisper-tiny", 51865),
      row("base", "base", "mlx-community/whisper-base-mlx", "openai/whisper-base", 51865),
      row("small", "small", "mlx-community/whisper-small-mlx", "openai/whisper-small", 51865),
      row("medium", "medium", "mlx-community/whisper-medium-mlx", "openai/whisper-medium", 51865),
      row("large-v3", "large-v3", "mlx-community/whisper-large-v3-mlx", "openai/whisper-large-v3", 51866),
      row("small.en", "small.en", "mlx-community/whisper-small.en-mlx", "openai/whisper-small.en", 51864),
      row("large-v3-v20240930", "openai_whisper-large-v3-v20240930", "mlx-community/whisper-large-v3-turbo",
          "openai/whisper-large-v3-turbo", 51866),
      row("large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_626MB",
          "mlx-community/whisper-large-v3-mlx-4bit", "openai/whisper-large-v3", 51866),
      row("large-v3-v20240930_turbo_632MB", "openai_whisper-large-v3-v20240930_turbo_632MB",
          "mlx-community/whisper-large-v3-turbo-q4", "openai/whisper-large-v3-turbo", 51866),
      row("distil-large-v3_594MB", "distil-whisper_distil-large-v3_594MB",
          "mlx-community/distil-whisper-large-v3", "distil-whisper/distil-large-v3", 51866),
  };
}

}  // namespace

const std::vector<std::string>& whisperTokenizerPatterns() {
  static const std::vector<std::string> patterns = {
      "tokenizer.json",          "tokenizer_config.json", "vocab.json",
      "merges.txt",              "added_tokens.json",     "special_tokens_map.json",
      "normalizer.json",         "generation_config.json", "preprocessor_config.json",
  };
  return patterns;
}

const std::vector<WhisperVariantSource>& whisperVariantSources() {
  static const std::vector<WhisperVariantSource> table = makeTable();
  return table;
}

// Matches the whole variant, case included, and does not look at modelId:
// "openai_whisper-large-v3-v20240930" is found, "large-v3-v20240930" gives null.
const WhisperVariantSource* whisperVariantSource(std::string_view variant) {
  for (const auto& row : whisperVariantSources()) {
    if (row.variant == variant) return &row;
  }
  return nullptr;
}

// 51865 gives openai/whisper-tiny, 51864 openai/whisper-small.en and 51866
// openai/whisper-large-v3, even for a distilled model; a size outside the table gives nullopt.
std::optional<std::string> tokenizerRepositoryForVocabularySize(int vocabularySize) {
  for (const auto& row : whisperVariantSources()) {
    if (row.vocabularySize == vocabularySize) return row.tokenizerRepository;
  }
  return std::nullopt;
}

}  // namespace mirel::whisper
