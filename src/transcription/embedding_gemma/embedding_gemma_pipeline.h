#pragma once
// The EmbeddingGemma recogniser: four compiled models and four data files
// from the model folder, and the two steps the engine asks of them.
//
//   auto pipeline = loadPipeline(folder, *runtime);
//   std::vector<int> tokens = pipeline->recognizeWindow(window, stop);   // one per 40 ms frame
//   std::vector<std::string> words = pipeline->punctuateWords(ids, stop);
//
// A window goes log-mel -> encoder ("l11") -> reader (a 768-wide query and a
// blank score per frame) -> scorer (16 candidate blocks of four word ids per
// frame); the program scores the 64 candidates against their rows of the
// half-precision embedding table (mapped read-only, never copied) and keeps
// the best unless the calibrated blank test says blank. Token -1 is blank;
// the id of "<rep>" repeats the previous word. Not changed after loading.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coreml/coreml_runtime.h"
#include "transcription/embedding_gemma/embedding_gemma_audio.h"

namespace mirel::transcription {

struct EmbeddingGemmaCalibration {
  float scale = 1;
  float bias = 0;
};

// "word_unit_f16.bin" mapped read-only: rows of 768 IEEE halves.
class EmbeddingTable {
 public:
  static constexpr std::size_t kDimension = 768;

  // Throws std::system_error when the file cannot be opened or mapped.
  explicit EmbeddingTable(const std::filesystem::path& file);
  ~EmbeddingTable();
  EmbeddingTable(const EmbeddingTable&) = delete;
  EmbeddingTable& operator=(const EmbeddingTable&) = delete;

  std::uint64_t byteCount() const { return bytes_; }
  // Whole rows only.
  std::span<const std::uint16_t> values() const {
    return {static_cast<const std::uint16_t*>(data_), static_cast<std::size_t>(bytes_ / 2)};
  }

 private:
  void* data_ = nullptr;
  std::uint64_t mapped_ = 0;
  std::uint64_t bytes_ = 0;
};

class EmbeddingGemmaPipeline {
 public:
  static constexpr std::size_t kVocabularySize = 229457;
  static constexpr std::uint64_t kEmbeddingBytes = std::uint64_t(kVocabularySize) * EmbeddingTable::kDimension * 2;
  static constexpr int kEncoderFrames = 500;
  static constexpr int kCandidateBlocks = 16;
  static constexpr int kPunctuationChunk = 96;

  EmbeddingGemmaAudio audio;
  std::unique_ptr<platform::coreml::CompiledModel> encoder;
  std::unique_ptr<platform::coreml::CompiledModel> reader;
  std::unique_ptr<platform::coreml::CompiledModel> scorer;
  std::unique_ptr<platform::coreml::CompiledModel> punctuation;
  std::vector<std::string> vocabulary;
  std::unique_ptr<EmbeddingTable> embeddings;
  std::unordered_map<std::string, int> casing;
  EmbeddingGemmaCalibration calibration;
  std::optional<int> repeatID;

  // One token per encoder frame that carries audio (at most 500); none for
  // 160 samples or fewer, without running a model.
  std::vector<int> recognizeWindow(std::span<const float> samples, std::stop_token stop = {}) const;
  // Display words, one per id: trailing punctuation and casing predicted per
  // chunk of 96, corrected by the casing table; the first word capitalised.
  std::vector<std::string> punctuateWords(std::span<const int> ids, std::stop_token stop = {}) const;
};

// Loads the four models with `runtime` (CPU and Neural Engine) and the data
// files. Wrong counts or lengths and non-finite calibration are
// TranscriptionEngineError::loadFailed; a missing file, a model that does not
// load and malformed JSON throw their own errors.
std::unique_ptr<EmbeddingGemmaPipeline> loadPipeline(const std::filesystem::path& folder,
                                                     platform::coreml::CoreMLRuntime& runtime);

// Tokens of `frames` frames from the scorer's candidate blocks (16 per frame),
// the reader's queries (768 per frame) and blank scores (one per frame).
std::vector<int> decodeWords(std::span<const std::uint16_t> embeddings, int frames, std::span<const float> bidx,
                             std::span<const float> vec, std::span<const float> blank,
                             EmbeddingGemmaCalibration calibration, std::stop_token stop = {});

// The named output with exactly `shape`; else transcriptionFailed("Unexpected
// EG2 output: <name>").
const platform::coreml::MultiArray& requireOutput(const platform::coreml::FeatureMap& outputs,
                                                  const std::string& name, const std::vector<std::int64_t>& shape);
// Every element as float32, in linear order, whatever the layout and type.
std::vector<float> floatValues(const platform::coreml::MultiArray& array);

}  // namespace mirel::transcription
