/*
 * Provides fake compiled models and a model folder on disk for tests that should run without real
 * models. FakeRuntime::load picks a function by folder name and wraps it in a FakeModel, which
 * records its inputs in the runtime before calling that function. The scripted models share one
 * TokenScript: the reader takes the next window from it and the scorer answers for that same
 * window, so the reader must run first. The punctuation model recognises words by the marks that
 * unitRow puts into the rows of the table writeModelFolder writes.
 */
#include "eg_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/coreml/float16.h"

namespace mirel::transcription::eg_test {

fs::path fixtureDir() { return fs::path(MIREL_EG_FIXTURES); }

// Takes the file as raw floats in host byte order. The count is rounded down, so 10 bytes give 2
// floats and the last 2 bytes are dropped. Copying the bytes avoids reading floats through a char
// buffer that may not be aligned for them.
std::vector<float> readFloats(const fs::path& file) {
  const std::string bytes = test::readFile(file);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

void writeFloats(const fs::path& file, const std::vector<float>& values) {
  test::writeFile(file, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
}

// Keeps a reference to the runtime that loaded it, so the runtime must outlive the model.
class FakeModel final : public CompiledModel {
 public:
  FakeModel(FakeRuntime& runtime, std::string name, Predict predict)
      : runtime_(runtime), name_(std::move(name)), predict_(std::move(predict)) {}
  FeatureMap predict(const FeatureMap& inputs) override {
    {
      // Recorded before the prediction, so a call that throws still counts. The lock ends with
      // this block, so the scripted function runs without holding it and may itself query the
      // runtime.
      std::lock_guard lock(runtime_.mutex_);
      runtime_.inputs_[name_].push_back(inputs);
    }
    return predict_(inputs);
  }

 private:
  FakeRuntime& runtime_;
  std::string name_;
  Predict predict_;
};

std::unique_ptr<CompiledModel> FakeRuntime::load(const fs::path& folder, ComputeUnits units) {
  const std::string name = folder.filename().string();
  {
    std::lock_guard lock(mutex_);
    // Noted before any check, so loadOrder also lists loads that fail.
    loads_.push_back(name);
  }
  if (units != ComputeUnits::cpuAndNeuralEngine) throw std::runtime_error("unexpected compute units");
  // A scripted error takes precedence over a model registered under the same name.
  if (auto it = loadErrors.find(name); it != loadErrors.end()) std::rethrow_exception(it->second);
  auto it = models.find(name);
  if (it == models.end()) throw std::runtime_error("no model " + name);
  return std::make_unique<FakeModel>(*this, name, it->second);
}

int FakeRuntime::calls(const std::string& model) const {
  std::lock_guard lock(mutex_);
  auto it = inputs_.find(model);
  return it == inputs_.end() ? 0 : static_cast<int>(it->second.size());
}

// Returns a copy of the list made under the lock, so later predictions cannot change it while a
// test reads it. A model that was not called gives an empty list.
std::vector<FeatureMap> FakeRuntime::inputsOf(const std::string& model) const {
  std::lock_guard lock(mutex_);
  auto it = inputs_.find(model);
  return it == inputs_.end() ? std::vector<FeatureMap>{} : it->second;
}

std::vector<std::string> FakeRuntime::loadOrder() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

// The lambdas share ownership of the script, so it lives as long as any of them. Its mutex guards
// the state that reader, scorer and punctuation model have in common.
void installScriptedModels(FakeRuntime& runtime, std::shared_ptr<TokenScript> script) {
  // The content of this output does not matter to the scripted reader, which looks only at "mask".
  runtime.models[kEncoder] = [](const FeatureMap&) {
    return FeatureMap{{"l11", MultiArray({1, 500, 1024}, ElementType::float32)}};
  };
  runtime.models[kReader] = [script](const FeatureMap& in) {
    std::lock_guard lock(script->mutex);
    // Each reader call uses up one window. Once none are left current is empty, and all 500 frames
    // come out as blank.
    script->current = script->windows.empty() ? std::vector<int>{} : script->windows.front();
    if (!script->windows.empty()) script->windows.pop_front();
    const float* mask = in.at("mask").float32Data();
    int marked = 0;
    for (int j = 0; j < 500; ++j) marked += mask[j] == 1.0f;
    script->encoderFrames.push_back(marked);
    MultiArray vec({1, 500, 768}, ElementType::float32);
    MultiArray blank({1, 500, 1}, ElementType::float32);
    for (int j = 0; j < 500; ++j) {
      const int token = j < static_cast<int>(script->current.size()) ? script->current[j] : -1;
      // A token is split in two: the remainder by 4 picks the dimension set here, and the quotient
      // is what the scorer returns in "bidx". Token 10 gives dimension 2 here and 2 there, and 2 *
      // 4 + 2 = 10 again.
      vec.float32Data()[j * 768 + (token >= 0 ? token % 4 : 0)] = 1.0f;
      blank.float32Data()[j] = token >= 0 ? -100.0f : 100.0f;
    }
    return FeatureMap{{"vec", vec}, {"blank", blank}};
  };
  runtime.models[kScorer] = [script](const FeatureMap&) {
    std::lock_guard lock(script->mutex);
    MultiArray bidx({1, 500, 16}, ElementType::float32);
    for (int j = 0; j < 500; ++j) {
      const int token = j < static_cast<int>(script->current.size()) ? script->current[j] : -1;
      // All 16 slots of a frame carry the same quotient, so the slots offer no competing choice.
      for (int s = 0; s < 16; ++s) bidx.float32Data()[j * 16 + s] = static_cast<float>(token >= 0 ? token / 4 : 0);
    }
    return FeatureMap{{"bidx", bidx}};
  };
  runtime.models[kPunctuation] = [script](const FeatureMap& in) {
    std::lock_guard lock(script->mutex);
    MultiArray punct({1, 96, 4}, ElementType::float32);
    MultiArray cases({1, 96, 3}, ElementType::float32);
    const auto& vec = in.at("vec");
    for (int p = 0; p < 96; ++p) {
      if (in.at("mask").value(p) != 1.0f) continue;
      // The model sees only the word's row: find the word by its mark.
      int mark = -1;
      // The range covers the 700 places where unitRow can set a mark; dimensions 0 to 3 are
      // skipped because they belong to scoring.
      for (int d = 4; d < 704 && mark < 0; ++d) {
        if (vec.float16Data()[p * 768 + d] != 0) mark = d - 4;
      }
      int id = -1;
      for (const auto* table : {&script->punctuationOf, &script->caseOf}) {
        for (const auto& entry : *table) {
          // A mark gives the id only modulo 700, so ids 5 and 1405 look the same. Words used
          // together in a script must therefore differ modulo 700.
          if (entry.first % 700 == mark) id = entry.first;
        }
      }
      // A word absent from a table gets class 0 there.
      const int pc = id >= 0 && script->punctuationOf.contains(id) ? script->punctuationOf.at(id) : 0;
      const int cc = id >= 0 && script->caseOf.contains(id) ? script->caseOf.at(id) : 0;
      punct.float32Data()[p * 4 + pc] = 1.0f;
      cases.float32Data()[p * 3 + cc] = 1.0f;
    }
    return FeatureMap{{"punct", punct}, {"case", cases}};
  };
}

// Builds the half-precision table row of one word, with two ones in it. Id 1405 sets dimension 1
// (1405 % 4) and dimension 9 (4 + 1405 % 700). The id must not be negative, or the index would
// wrap to a huge value.
std::vector<std::uint16_t> unitRow(int id) {
  std::vector<std::uint16_t> row(kDim, 0);
  row[static_cast<std::size_t>(id % 4)] = platform::coreml::floatToHalf(1.0f);
  // A mark of the word itself beyond the four scoring dimensions, so a fake
  // punctuation model can tell words apart from their rows.
  row[4 + static_cast<std::size_t>(id % 700)] = platform::coreml::floatToHalf(1.0f);
  return row;
}

void writeModelFolder(const fs::path& folder, const ModelFolderOptions& options, const std::set<int>& usedIds) {
  fs::create_directories(folder);
  fs::copy_file(fixtureDir() / "hann_320.f32", folder / "hann_320.f32", fs::copy_options::overwrite_existing);
  fs::copy_file(fixtureDir() / "mel_filters_257x128.f32", folder / "mel_filters_257x128.f32",
                fs::copy_options::overwrite_existing);
  for (const char* model : {kEncoder, kReader, kScorer, kPunctuation}) {
    fs::create_directories(folder / model);
    test::writeFile(folder / model / "model.mil", "scripted");
  }
  // A word's position in this array is its id, so each index needs an entry, even those a test
  // does not use.
  std::string words = "[";
  for (std::size_t i = 0; i < options.vocabularySize; ++i) {
    if (i) words += ',';
    if (options.withRepeat && i == static_cast<std::size_t>(kRepeatId)) {
      words += "\"<rep>\"";
    } else if (i == static_cast<std::size_t>(kNasaId)) {
      words += "\"nasa\"";
    } else if (i == static_cast<std::size_t>(kParisId)) {
      words += "\"paris\"";
    } else {
      words += "\"w" + std::to_string(i) + "\"";
    }
  }
  words += "]";
  test::writeFile(folder / "reader_words.json", words);
  test::writeFile(folder / "reader_P6.json", options.calibration);
  test::writeFile(folder / "punct_case.json", options.casing);

  // Sparse: only the used rows take disk blocks.
  const std::int64_t bytes = static_cast<std::int64_t>(kVocabulary * kDim * 2) + options.tableBytesDelta;
  const auto table = folder / "word_unit_f16.bin";
  const int fd = ::open(table.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Growing the empty file this way leaves a hole that reads as zeros, so rows not in usedIds are
  // all zero. A non-zero tableBytesDelta gives the table a size that does not fit the vocabulary.
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) throw std::runtime_error("cannot make the table");
  for (int id : usedIds) {
    const auto row = unitRow(id);
    const off_t at = static_cast<off_t>(id) * kDim * 2;
    // Writing past the end would make the file grow and undo a negative tableBytesDelta, so rows
    // that do not fit are left out.
    if (at + static_cast<off_t>(kDim * 2) > bytes) continue;
    if (::pwrite(fd, row.data(), kDim * 2, at) != static_cast<ssize_t>(kDim * 2)) {
      throw std::runtime_error("cannot write a table row");
    }
  }
  ::close(fd);
}

}  // namespace mirel::transcription::eg_test
