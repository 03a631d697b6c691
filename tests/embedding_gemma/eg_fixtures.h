#pragma once
// What the EmbeddingGemma tests share: a Core ML runtime of scripted models,
// and a model folder in the real file formats (full-size vocabulary, a sparse
// full-size embedding table whose used rows hold values, the committed window
// and filter files).
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/coreml_runtime.h"
#include "support/temp_env.h"

namespace mirel::transcription::eg_test {

namespace fs = std::filesystem;
using platform::coreml::CompiledModel;
using platform::coreml::ComputeUnits;
using platform::coreml::CoreMLRuntime;
using platform::coreml::ElementType;
using platform::coreml::FeatureMap;
using platform::coreml::MultiArray;

inline constexpr std::size_t kVocabulary = 229457;
inline constexpr std::size_t kDim = 768;
inline constexpr const char* kEncoder = "eg2_audio_l11.mlmodelc";
inline constexpr const char* kReader = "reader_P6.mlmodelc";
inline constexpr const char* kScorer = "scorer_blk_d128_k16_b4_t500.mlmodelc";
inline constexpr const char* kPunctuation = "punct_headonly.mlmodelc";

fs::path fixtureDir();
std::vector<float> readFloats(const fs::path& file);
void writeFloats(const fs::path& file, const std::vector<float>& values);

using Predict = std::function<FeatureMap(const FeatureMap&)>;

// Models by folder name; every call counted and its inputs kept.
class FakeRuntime final : public CoreMLRuntime {
 public:
  bool isAvailable = true;
  std::map<std::string, Predict> models;
  std::map<std::string, std::exception_ptr> loadErrors;

  bool available() const override { return isAvailable; }
  std::unique_ptr<CompiledModel> load(const fs::path& folder, ComputeUnits units) override;

  int calls(const std::string& model) const;
  std::vector<FeatureMap> inputsOf(const std::string& model) const;
  std::vector<std::string> loadOrder() const;

 private:
  friend class FakeModel;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FeatureMap>> inputs_;
  std::vector<std::string> loads_;
};

// Scripted tokens per window: the reader makes each frame's query point at
// its token's row and the scorer offers its block, so decoding gives exactly
// these tokens (-1: blank). Punctuation: class 0 and case 0 unless set.
struct TokenScript {
  std::mutex mutex;
  std::deque<std::vector<int>> windows;  // run out: all blank
  std::vector<int> current;
  std::vector<int> encoderFrames;         // frames the reader's mask marked, per window
  std::map<int, int> punctuationOf;       // word id -> punctuation class
  std::map<int, int> caseOf;              // word id -> case class
};

// Wires the four scripted models into `runtime` over `script`.
void installScriptedModels(FakeRuntime& runtime, std::shared_ptr<TokenScript> script);

// A model folder in the real formats.
struct ModelFolderOptions {
  std::size_t vocabularySize = kVocabulary;
  std::int64_t tableBytesDelta = 0;
  bool withRepeat = true;
  std::string calibration = R"({"scale": 1.0, "bias": 0.0})";
  std::string casing = R"({"nasa": 2, "paris": 1, "other": 7})";
};
inline constexpr int kRepeatId = 229000;
inline constexpr int kNasaId = 5;
inline constexpr int kParisId = 6;

// Words are "w<id>", except kRepeatId "<rep>", kNasaId "nasa", kParisId
// "paris". Rows of `usedIds` hold 1.0 at dimension id % 4.
void writeModelFolder(const fs::path& folder, const ModelFolderOptions& options = {},
                      const std::set<int>& usedIds = {});

// One half-precision row with 1.0 at dimension id % 4.
std::vector<std::uint16_t> unitRow(int id);

}  // namespace mirel::transcription::eg_test
