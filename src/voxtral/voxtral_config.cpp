/*
 * Reads a JSON configuration into a flat record and refuses values the model cannot use. Text is
 * parsed, decode copies the fields out while tracking their key paths, and check then tests the
 * finished record. Parse and field errors are both turned into VoxtralConfigError through refuse,
 * so callers see one type for a bad document. Reading from a file only adds loading the text.
 */
#include "voxtral/voxtral_config.h"

#include <cmath>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ml/quantize_options.h"
#include "voxtral/json_fields.h"

namespace mirel::voxtral {

namespace {

using namespace json_fields;

// Used for error messages only; the lookup itself is the chain of requireObject calls in decode,
// so the two must be changed together.
constexpr std::string_view kEncoderPath = "multimodal.whisper_model_args.encoder_args";
// Not the constant of the same name in log_mel.h, which is the 201 transform bins; the 128 bands
// are kMelBands there.
constexpr std::int64_t kMelBins = 128;  // what the front end delivers

// Marked noreturn, so code after a call may rely on the tested condition.
[[noreturn]] void refuse(const std::string& why) { throw VoxtralConfigError("Invalid config.json: " + why); }

std::string encoderKey(std::string_view key) { return childPath(kEncoderPath, key); }

// Decoding in the file's key order: the first failing key ends it.
VoxtralEncoderConfig decodeEncoder(const Json& args) {
  VoxtralEncoderConfig e;
  e.dim = requireInteger(args, "dim", kEncoderPath);
  e.nLayers = requireInteger(args, "n_layers", kEncoderPath);
  e.nHeads = requireInteger(args, "n_heads", kEncoderPath);
  e.headDim = requireInteger(args, "head_dim", kEncoderPath);
  e.hiddenDim = requireInteger(args, "hidden_dim", kEncoderPath);
  e.ropeTheta = requireNumber(args, "rope_theta", kEncoderPath);
  e.slidingWindow = requireInteger(args, "sliding_window", kEncoderPath);
  e.normEps = optionalNumber(args, "norm_eps", kEncoderPath).value_or(1e-5f);
  const std::string audioPath = encoderKey("audio_encoding_args");
  // This field sits one object deeper than the others, so it gets its own path for errors to name.
  e.numMelBins = requireInteger(requireObject(args, "audio_encoding_args", kEncoderPath), "num_mel_bins", audioPath);
  return e;
}

VoxtralConfig decode(const Json& doc) {
  // The empty path stands for the document's root, which must be an object before any field is
  // looked up.
  expectObject(doc, "");
  VoxtralConfig c;
  c.dim = requireInteger(doc, "dim", "");
  c.nLayers = requireInteger(doc, "n_layers", "");
  c.nHeads = requireInteger(doc, "n_heads", "");
  c.nKVHeads = requireInteger(doc, "n_kv_heads", "");
  c.headDim = requireInteger(doc, "head_dim", "");
  c.hiddenDim = requireInteger(doc, "hidden_dim", "");
  c.vocabSize = requireInteger(doc, "vocab_size", "");
  c.ropeTheta = requireNumber(doc, "rope_theta", "");
  // These fallbacks repeat the defaults in VoxtralConfig; keep both in step.
  c.condDim = optionalInteger(doc, "ada_rms_norm_t_cond_dim", "").value_or(32);
  c.slidingWindow = optionalInteger(doc, "sliding_window", "").value_or(8192);
  c.normEps = optionalNumber(doc, "norm_eps", "").value_or(1e-5f);
  // The section may be missing, which leaves the optional empty and skips its checks. Once
  // present, it must have both fields.
  if (const Json* q = optionalObject(doc, "quantization", "")) {
    VoxtralQuantizationConfig quantization;
    quantization.groupSize = requireInteger(*q, "group_size", "quantization");
    quantization.bits = requireInteger(*q, "bits", "quantization");
    c.quantization = quantization;
  }
  const Json& multimodal = requireObject(doc, "multimodal", "");
  const Json& whisper = requireObject(multimodal, "whisper_model_args", "multimodal");
  c.encoder = decodeEncoder(requireObject(whisper, "encoder_args", "multimodal.whisper_model_args"));
  const Json& downsample = requireObject(whisper, "downsample_args", "multimodal.whisper_model_args");
  c.downsampleFactor =
      requireInteger(downsample, "downsample_factor", "multimodal.whisper_model_args.downsample_args");
  return c;
}

void atLeastOne(std::string_view key, std::int64_t value) {
  if (value < 1) refuse(std::string(key) + " must be at least 1 (got " + std::to_string(value) + ")");
}

void even(std::string_view key, std::int64_t value) {
  if (value % 2 != 0) refuse(std::string(key) + " must be even (got " + std::to_string(value) + ")");
}

// Written as !(value > 0) so that NaN, for which every comparison is false, is refused too.
// Infinity needs the second test.
void positive(std::string_view key, float value) {
  if (!(value > 0) || !std::isfinite(value)) {
    // A stream keeps tiny values legible: -1e-9 prints as -1e-09, where std::to_string would show
    // -0.000000.
    std::ostringstream text;
    text << key << " must be a positive number (got " << value << ")";
    refuse(text.str());
  }
}

// Widths and counts the model cannot be built with, named by key path.
void check(const VoxtralConfig& c) {
  // Listed in the order they are tested, so the first bad entry is the one reported.
  const std::pair<std::string, std::int64_t> counts[] = {
      {"dim", c.dim},
      {"n_layers", c.nLayers},
      {"n_heads", c.nHeads},
      {"n_kv_heads", c.nKVHeads},
      {"head_dim", c.headDim},
      {"hidden_dim", c.hiddenDim},
      {"vocab_size", c.vocabSize},
      {"ada_rms_norm_t_cond_dim", c.condDim},
      {"sliding_window", c.slidingWindow},
      {encoderKey("dim"), c.encoder.dim},
      {encoderKey("n_layers"), c.encoder.nLayers},
      {encoderKey("n_heads"), c.encoder.nHeads},
      {encoderKey("head_dim"), c.encoder.headDim},
      {encoderKey("hidden_dim"), c.encoder.hiddenDim},
      {encoderKey("sliding_window"), c.encoder.slidingWindow},
      {encoderKey("audio_encoding_args.num_mel_bins"), c.encoder.numMelBins},
      {"multimodal.whisper_model_args.downsample_args.downsample_factor", c.downsampleFactor},
  };
  // Has to come before the divisibility test below, which would otherwise divide by a zero
  // n_kv_heads.
  for (const auto& [key, value] : counts) atLeastOne(key, value);
  // Rotary embeddings and the time embedding split their width in halves.
  even("dim", c.dim);
  even("head_dim", c.headDim);
  even(encoderKey("head_dim"), c.encoder.headDim);
  // Each key/value head serves an equal run of query heads: 32 over 8 gives runs of 4, while 32
  // over 6 is refused.
  if (c.nHeads % c.nKVHeads != 0)
    refuse("n_heads must be a multiple of n_kv_heads (got " + std::to_string(c.nHeads) + " over " +
           std::to_string(c.nKVHeads) + ")");
  if (c.encoder.numMelBins != kMelBins)
    refuse(encoderKey("audio_encoding_args.num_mel_bins") + " must be " + std::to_string(kMelBins) + " (got " +
           std::to_string(c.encoder.numMelBins) + ")");
  positive("rope_theta", c.ropeTheta);
  positive(encoderKey("rope_theta"), c.encoder.ropeTheta);
  if (c.quantization) {
    // One setting at a time against what MLX can use, with the other known good.
    const auto usable = [](std::int64_t groupSize, std::int64_t bits) {
      // Tested before the casts, because a narrowed value could look valid: 4294967328 would
      // typically wrap to 32.
      if (groupSize < INT_MIN || groupSize > INT_MAX || bits < INT_MIN || bits > INT_MAX) return false;
      try {
        ml::validateQuantizeOptions({static_cast<int>(groupSize), static_cast<int>(bits)});
        return true;
      } catch (const std::invalid_argument&) {
        // Only the validator's invalid_argument means "not usable"; other exceptions pass through.
        return false;
      }
    };
    // The default options must themselves be a valid pair. Then a failure with the default bits
    // can only be due to group_size, and the reverse, so the message names the right key.
    const ml::QuantizeOptions known;
    if (!usable(c.quantization->groupSize, known.bits))
      refuse("quantization.group_size must be 32, 64 or 128 (got " + std::to_string(c.quantization->groupSize) + ")");
    if (!usable(known.groupSize, c.quantization->bits))
      refuse("quantization.bits must be 2, 3, 4, 5, 6 or 8 (got " + std::to_string(c.quantization->bits) + ")");
  }
}

}  // namespace

VoxtralConfig VoxtralConfig::fromJson(std::string_view json) {
  Json doc;
  try {
    // Empty text is a parse error as well, so it ends in refuse and not in an empty configuration.
    doc = Json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    refuse(std::string("not valid JSON (") + e.what() + ")");
  }
  VoxtralConfig config;
  try {
    config = decode(doc);
  } catch (const FieldError& e) {
    refuse(e.what());
  }
  // Stands outside the try blocks because its refusals already have the final type and message.
  check(config);
  return config;
}

VoxtralConfig VoxtralConfig::fromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail state on `text`, not on `in`, so it passes the test below and is
  // reported by fromJson as invalid JSON.
  if (in) text << in.rdbuf();
  // Also covers a file that could not be opened. The message has its own prefix, since nothing was
  // decoded yet.
  if (!in || in.bad()) throw VoxtralConfigError("Cannot read config.json: " + file.string());
  return fromJson(text.str());
}

}  // namespace mirel::voxtral
