#pragma once
// A tiny Voxtral model folder for tests and benchmarks: config.json in the
// published nested layout (with the unknown keys real files carry) and
// tekken.json.
//
//   TinyVoxtralOptions tiny;
//   tiny.configEdits.push_back({"multimodal.whisper_model_args.downsample_args.downsample_factor", 0});
//   writeTinyVoxtral(dir / "model", tiny);
//
// tekken.json: specials "<unk>", "<s>", "</s>" at ranks 0-2 and
// "[STREAMING_PAD]" at 32 of 40 special ids; byte tokens: the 256 single bytes
// at ranks 0-255 (so the two halves of "é" are ranks 0xC3 and 0xA9), then
// whole "é", "Ж", "α", "中", "€", "–", then any filler tokens, then
// `emptyRanks` ranks that no entry names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirel::test {

// One change to a written file: the value at a dotted key path (objects
// only), or the key removed when `value` is nullopt. Missing objects on the
// way are created.
struct JsonEdit {
  std::string path;
  std::optional<nlohmann::json> value;
};

struct TinyTekkenOptions {
  std::int64_t numSpecialTokens = 40;
  // Written as "special_tokens"; nullopt leaves the key out.
  std::optional<std::vector<std::pair<std::int64_t, std::string>>> specialTokens =
      std::vector<std::pair<std::int64_t, std::string>>{{0, "<unk>"}, {1, "<s>"}, {2, "</s>"}, {32, "[STREAMING_PAD]"}};
  // Names every other special rank ("<SPECIAL_7>"), as published files do.
  bool everySpecialRank = false;
  // Extra byte tokens of 2 to 12 bytes, seeded, after the named ones.
  int fillerTokens = 0;
  int emptyRanks = 2;
  // Appended to "vocab" as they are (bad ranks, bad base64, duplicates).
  std::vector<nlohmann::json> extraVocabEntries;
  std::vector<JsonEdit> edits;
  std::uint64_t seed = 11;
};

struct TinyVoxtralOptions {
  std::int64_t dim = 16;
  std::int64_t layers = 1;
  std::int64_t heads = 4;
  std::int64_t kvHeads = 2;
  std::int64_t headDim = 4;
  std::int64_t hiddenDim = 32;
  std::int64_t condDim = 8;
  std::int64_t slidingWindow = 32;
  std::int64_t encoderDim = 16;
  std::int64_t encoderLayers = 1;
  std::int64_t encoderHeads = 2;
  std::int64_t encoderHeadDim = 8;
  std::int64_t encoderHiddenDim = 32;
  std::int64_t encoderSlidingWindow = 16;
  std::int64_t downsampleFactor = 4;
  std::optional<std::pair<std::int64_t, std::int64_t>> quantization;  // group size, bits
  TinyTekkenOptions tekken;
  std::vector<JsonEdit> configEdits;
};

// Byte tokens of tekken.json in rank order (before the empty ranks).
std::vector<std::string> tinyTekkenTokens(const TinyTekkenOptions& options = {});
// The id of the first byte token with exactly these bytes.
std::int32_t tinyTekkenId(std::string_view bytes, const TinyTekkenOptions& options = {});
// num_vocab_tokens as written (before edits).
std::int64_t tinyTekkenVocabTokens(const TinyTekkenOptions& options = {});

nlohmann::json tinyTekken(const TinyTekkenOptions& options = {});
nlohmann::json tinyVoxtralConfig(const TinyVoxtralOptions& options = {});
void applyEdits(nlohmann::json& doc, const std::vector<JsonEdit>& edits);

// Writes config.json and tekken.json into `folder` (created when missing).
void writeTinyVoxtral(const std::filesystem::path& folder, const TinyVoxtralOptions& options = {});
void writeJsonFile(const std::filesystem::path& file, const nlohmann::json& doc);

}  // namespace mirel::test
