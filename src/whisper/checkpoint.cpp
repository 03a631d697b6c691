/*
 * Loads a Whisper folder in steps that fail early: the dimensions, the tokenizer and their
 * agreement are checked before any weights are read. The result receives its model only once every
 * parameter is loaded and evaluated. Standard exceptions from the weight step leave as
 * EngineError, with the weight file named where the message does not already start with it.
 */
#include "whisper/checkpoint.h"

#include "ml/load_error.h"
#include "ml/weight_files.h"
#include "whisper/engine_error.h"

namespace mirel::whisper {

namespace fs = std::filesystem;

namespace {

// Steps of 0.02 s with both ends counted: 30 / 0.02 + 1.
constexpr int kTimestampCount = 1501;  // <|0.00|> ... <|30.00|>
constexpr int kEnglishOnlyVocabulary = 51864;

// With timestamps starting at 50364, n_vocab must be 50364 + 1501 = 51865. The tokenizer may
// define fewer ids than that but not more, since a higher id would have no place in the model's
// output.
void checkVocabulary(const ModelDimensions& dims, const Tokenizer& tokenizer) {
  const int expected = tokenizer.special().timestampBegin + kTimestampCount;
  if (dims.n_vocab != expected)
    throw EngineError("config.json: n_vocab (" + std::to_string(dims.n_vocab) +
                      ") disagrees with tokenizer.json, whose timestamps end at " + std::to_string(expected));
  if (tokenizer.vocabularySize() > dims.n_vocab)
    throw EngineError("tokenizer.json: ids reach " + std::to_string(tokenizer.vocabularySize() - 1) +
                      ", beyond n_vocab (" + std::to_string(dims.n_vocab) + ")");
}

}  // namespace

fs::path whisperWeightFile(const fs::path& folder) {
  for (const char* name : {"model.safetensors", "weights.safetensors", "weights.npz"})
    if (fs::is_regular_file(folder / name)) return folder / name;
  throw EngineError(folder.string() + ": no model.safetensors, weights.safetensors or weights.npz");
}

// Both tests count: a model of the English-only size stays English-only even if its tokenizer
// lists language tokens.
bool isMultilingual(const ModelDimensions& dims, const Tokenizer& tokenizer) {
  return !tokenizer.special().languages.empty() && dims.n_vocab != kEnglishOnlyVocabulary;
}

LoadedWhisper loadWhisperFolder(const fs::path& folder, std::optional<mx::Dtype> floatType) {
  if (!fs::is_directory(folder)) throw EngineError(folder.string() + ": not a folder");
  const ModelDimensions dims = ModelDimensions::fromFile(folder / "config.json");
  if (!fs::is_regular_file(folder / "tokenizer.json")) throw EngineError("tokenizer.json: missing in " + folder.string());
  auto tokenizer = std::make_unique<Tokenizer>(Tokenizer::fromFile(folder / "tokenizer.json"));
  checkVocabulary(dims, *tokenizer);

  const fs::path file = whisperWeightFile(folder);
  LoadedWhisper loaded;
  try {
    ml::WeightMap weights = ml::readWeightFiles({file});
    // Erasing an absent name does nothing, so files with and without these tensors are treated
    // alike.
    weights.erase("alignment_heads");              // cross-attention heads for word timing; unused
    weights.erase("encoder.positional_embedding");  // computed, never loaded
    auto model = std::make_unique<WhisperModel>(dims);
    ml::LoadOptions options;
    options.floatType = floatType.value_or(mx::float32);
    options.quantization = dims.quantization;
    model->loadWeights(weights, options);
    // The output projection is most of a decoding step's reads: a float16
    // table stays as stored, widened by the product's kernel as it reads
    // it (the same sums as over a float32 copy).
    auto& table = model->decoder.token_embedding;
    // This must follow loadWeights, which converts the table to the requested type. With floatType
    // float16 the last test fails, and the table is left as loaded.
    if (const auto stored = weights.find("decoder.token_embedding.weight");
        stored != weights.end() && !table.isQuantized() && stored->second.dtype() == mx::float16 &&
        table.weight().dtype() == mx::float32)
      table.weight() = stored->second;
    // Evaluated inside the try, so that errors raised while the lazy arrays are computed also get
    // the file name.
    model->evalParameters();
    loaded.model = std::move(model);
  } catch (const ml::LoadError& e) {
    const std::string what = e.what();
    const std::string name = file.filename().string();
    // A match at position 0 means the message already begins with the file name, which is then not
    // added twice.
    throw EngineError(what.rfind(name, 0) == 0 ? what : name + ": " + what);
  } catch (const EngineError&) {
    // EngineError is itself a std::exception; without this handler the next one would prefix its
    // message.
    throw;
  } catch (const std::exception& e) {  // the array library's own checks
    throw EngineError(file.filename().string() + ": " + e.what());
  }
  // Needs the tokenizer, so it comes before the pointer is moved away.
  loaded.multilingual = isMultilingual(dims, *tokenizer);
  loaded.tokenizer = std::move(tokenizer);
  return loaded;
}

}  // namespace mirel::whisper
