/*
 * Turns a checkpoint's JSON configuration into a checked ModelDimensions. fromFile reads the whole
 * file and passes its text to fromJson, which reads the ten dimensions through readDimension, then
 * the optional quantization block, and ends in validate. Reading checks one key at a time;
 * validate checks how the values fit together and repeats the range check for structs filled in
 * code. Failures leave as EngineError prefixed with the origin, which for a file is its bare name
 * without the folder.
 */
#include "whisper/model_dimensions.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "whisper/engine_error.h"
#include "whisper/log_mel.h"

namespace mirel::whisper {

namespace {

// Keeps every dimension far from integer overflow in products of two of them.
constexpr long long kMaxDimension = 1 << 20;

// The value is compared as a long long and narrowed last, so 5000000000 is refused by the range
// check instead of wrapping into a plausible int. A number written as 384.0 is a float to the JSON
// library and is refused as well.
int readDimension(const nlohmann::json& doc, const char* key, const std::string& origin) {
  if (!doc.contains(key)) throw EngineError(origin + ": " + key + " is missing");
  // operator[] on a const json must not be given an absent key, so the contains check has to come
  // first.
  const auto& v = doc[key];
  if (!v.is_number_integer())
    throw EngineError(origin + ": " + key + " must be an integer, got " + v.dump());
  const long long value = v.get<long long>();
  if (value <= 0 || value > kMaxDimension)
    throw EngineError(origin + ": " + key + " must be between 1 and " + std::to_string(kMaxDimension) + ", got " +
                      std::to_string(value));
  return static_cast<int>(value);
}

}  // namespace

ModelDimensions ModelDimensions::fromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EngineError(file.filename().string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return fromJson(text.str(), file.filename().string());
}

ModelDimensions ModelDimensions::fromJson(std::string_view json, const std::string& origin) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError(origin + ": not valid JSON (" + e.what() + ")");
  }
  // A document such as [80] parses but has no keys; stopping here names the real problem instead
  // of a missing n_mels.
  if (!doc.is_object()) throw EngineError(origin + ": not a JSON object");
  // An absent model_type is accepted; a present one, null included, must equal "whisper".
  if (doc.contains("model_type") && doc["model_type"] != "whisper")
    throw EngineError(origin + ": model_type must be \"whisper\", got " + doc["model_type"].dump());

  ModelDimensions d;
  d.n_mels = readDimension(doc, "n_mels", origin);
  d.n_audio_ctx = readDimension(doc, "n_audio_ctx", origin);
  d.n_audio_state = readDimension(doc, "n_audio_state", origin);
  d.n_audio_head = readDimension(doc, "n_audio_head", origin);
  d.n_audio_layer = readDimension(doc, "n_audio_layer", origin);
  d.n_vocab = readDimension(doc, "n_vocab", origin);
  d.n_text_ctx = readDimension(doc, "n_text_ctx", origin);
  d.n_text_state = readDimension(doc, "n_text_state", origin);
  d.n_text_head = readDimension(doc, "n_text_head", origin);
  d.n_text_layer = readDimension(doc, "n_text_layer", origin);
  // An explicit null counts the same as no block: quantization stays unset.
  if (doc.contains("quantization") && !doc["quantization"].is_null()) {
    const auto& q = doc["quantization"];
    if (!q.is_object()) throw EngineError(origin + ": quantization must be an object");
    ml::QuantizeOptions options;
    // Pairs each key with the field it fills, so both pass the same checks. Once the block exists,
    // both keys are required.
    for (const auto& [key, slot] : {std::pair{"group_size", &options.groupSize}, std::pair{"bits", &options.bits}}) {
      if (!q.contains(key) || !q[key].is_number_integer())
        throw EngineError(origin + ": quantization." + key + " must be an integer");
      const long long v = q[key].get<long long>();
      // A huge value is clamped below, not cast: 4294967300 would wrap to 4, a believable bit
      // count, but becomes 1048576 and is left for validate to judge.
      if (v <= 0) throw EngineError(origin + ": quantization." + key + " must be positive, got " + std::to_string(v));
      *slot = static_cast<int>(std::min<long long>(v, kMaxDimension));
    }
    d.quantization = options;
  }
  d.validate(origin);
  return d;
}

void ModelDimensions::validate(const std::string& origin) const {
  // Throws, so the first broken rule ends validate and is the one reported.
  auto fail = [&](const std::string& why) { throw EngineError(origin + ": " + why); };
  const std::pair<const char*, int> all[] = {
      {"n_mels", n_mels},           {"n_audio_ctx", n_audio_ctx},   {"n_audio_state", n_audio_state},
      {"n_audio_head", n_audio_head}, {"n_audio_layer", n_audio_layer}, {"n_vocab", n_vocab},
      {"n_text_ctx", n_text_ctx},   {"n_text_state", n_text_state}, {"n_text_head", n_text_head},
      {"n_text_layer", n_text_layer}};
  // Must run before the divisibility checks: a head count of 0 would make the % below undefined.
  for (const auto& [key, value] : all)
    if (value <= 0 || value > kMaxDimension) fail(std::string(key) + " must be positive, got " + std::to_string(value));
  // The heads share the width equally: 384 over 6 heads gives 64 each, while 384 over 7 leaves 6
  // and is refused.
  if (n_audio_state % n_audio_head != 0)
    fail("n_audio_state (" + std::to_string(n_audio_state) + ") is not divisible by n_audio_head (" +
         std::to_string(n_audio_head) + ")");
  if (n_text_state % n_text_head != 0)
    fail("n_text_state (" + std::to_string(n_text_state) + ") is not divisible by n_text_head (" +
         std::to_string(n_text_head) + ")");
  // Half the width holds sines and half cosines, hence an even number. The usual formula divides
  // by width / 2 - 1, which is 0 at width 2 and 1 at width 4.
  if (n_audio_state % 2 != 0 || n_audio_state < 4)
    fail("n_audio_state must be even and at least 4 for the sinusoidal positions, got " +
         std::to_string(n_audio_state));
  // Cross-attention projects the encoder output with the decoder's width.
  if (n_audio_state != n_text_state)
    fail("n_audio_state (" + std::to_string(n_audio_state) + ") differs from n_text_state (" +
         std::to_string(n_text_state) + ")");
  // The encoder's second convolution halves the 3000 frames of a window.
  if (n_audio_ctx != kWindowFrames / 2)
    fail("n_audio_ctx must be " + std::to_string(kWindowFrames / 2) + " (one 30-s window), got " +
         std::to_string(n_audio_ctx));
  if (n_text_ctx < 8) fail("n_text_ctx must be at least 8, got " + std::to_string(n_text_ctx));
  if (quantization) {
    if (quantization->groupSize <= 0 || quantization->bits <= 0)
      fail("quantization group_size and bits must be positive");
    try {
      // Reports a bad combination with its own exception, which is rethrown below so that callers
      // see an EngineError with the origin.
      ml::validateQuantizeOptions(*quantization);
    } catch (const std::exception& e) {
      fail(std::string("quantization: ") + e.what());
    }
  }
}

}  // namespace mirel::whisper
