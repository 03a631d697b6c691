#include "support/tiny_voxtral.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/base64.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

namespace mirel::test {

using nlohmann::json;
namespace mx = mlx::core;

namespace {

const char* const kWholeTokens[] = {"\xC3\xA9", "\xD0\x96", "\xCE\xB1", "\xE4\xB8\xAD", "\xE2\x82\xAC", "\xE2\x80\x93"};

// Pieces filler tokens are built from: ASCII, accented Latin, Cyrillic, CJK.
const char* const kPieces[] = {" ", "a", "e", "n", "s", "t", "r", "o", "th", "ing", "\xC3\xA9", "\xC3\xBC",
                               "\xD0\xB4", "\xD0\xB0", "\xE4\xBA\xBA", "1", "-", "'s"};

}  // namespace

std::vector<std::string> tinyTekkenTokens(const TinyTekkenOptions& options) {
  std::vector<std::string> tokens;
  tokens.reserve(256 + std::size(kWholeTokens) + static_cast<std::size_t>(options.fillerTokens));
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (const char* t : kWholeTokens) tokens.emplace_back(t);
  std::mt19937_64 rng(options.seed);
  for (int i = 0; i < options.fillerTokens; ++i) {
    std::string token;
    while (token.size() < 2 + rng() % 11) token += kPieces[rng() % std::size(kPieces)];
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::int64_t tinyTekkenVocabTokens(const TinyTekkenOptions& options) {
  return 256 + static_cast<std::int64_t>(std::size(kWholeTokens)) + options.fillerTokens + options.emptyRanks;
}

std::int32_t tinyTekkenId(std::string_view bytes, const TinyTekkenOptions& options) {
  const auto tokens = tinyTekkenTokens(options);
  for (std::size_t r = 0; r < tokens.size(); ++r)
    if (tokens[r] == bytes) return static_cast<std::int32_t>(options.numSpecialTokens + static_cast<std::int64_t>(r));
  throw std::invalid_argument("no tiny Tekken token holds these bytes");
}

json tinyTekken(const TinyTekkenOptions& options) {
  json vocab = json::array();
  const auto tokens = tinyTekkenTokens(options);
  for (std::size_t r = 0; r < tokens.size(); ++r)
    vocab.push_back({{"rank", r}, {"token_bytes", base::base64Encode(tokens[r])}, {"token_str", nullptr}});
  for (const auto& entry : options.extraVocabEntries) vocab.push_back(entry);
  json doc = {
      {"config",
       {{"pattern", "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*"},
        {"num_vocab_tokens", tinyTekkenVocabTokens(options)},
        {"default_vocab_size", tinyTekkenVocabTokens(options) + options.numSpecialTokens},
        {"default_num_special_tokens", options.numSpecialTokens},
        {"version", "v7"}}},
      {"vocab", std::move(vocab)},
  };
  if (options.specialTokens) {
    std::vector<std::pair<std::int64_t, std::string>> specials = *options.specialTokens;
    if (options.everySpecialRank)
      for (std::int64_t r = 0; r < options.numSpecialTokens; ++r) {
        bool named = false;
        for (const auto& s : *options.specialTokens) named = named || s.first == r;
        if (!named) specials.emplace_back(r, "<SPECIAL_" + std::to_string(r) + ">");
      }
    json list = json::array();
    for (const auto& [rank, text] : specials) list.push_back({{"rank", rank}, {"token_str", text}, {"is_control", true}});
    doc["special_tokens"] = std::move(list);
  }
  applyEdits(doc, options.edits);
  return doc;
}

json tinyVoxtralConfig(const TinyVoxtralOptions& o) {
  json config = {
      {"dim", o.dim},
      {"n_layers", o.layers},
      {"head_dim", o.headDim},
      {"hidden_dim", o.hiddenDim},
      {"n_heads", o.heads},
      {"n_kv_heads", o.kvHeads},
      {"rope_theta", 1000000.0},
      {"norm_eps", 1e-5},
      {"vocab_size", tinyTekkenVocabTokens(o.tekken) + o.tekken.numSpecialTokens},
      {"model_type", "voxtral_streaming"},
      {"tied_embeddings", true},
      {"sliding_window", o.slidingWindow},
      {"ada_rms_norm_t_cond_dim", o.condDim},
      {"multimodal",
       {{"whisper_model_args",
         {{"encoder_args",
           {{"audio_encoding_args",
             {{"sampling_rate", 16000}, {"frame_rate", 12.5}, {"num_mel_bins", 128}, {"hop_length", 160},
              {"window_size", 400}}},
            {"dim", o.encoderDim},
            {"n_layers", o.encoderLayers},
            {"head_dim", o.encoderHeadDim},
            {"hidden_dim", o.encoderHiddenDim},
            {"n_heads", o.encoderHeads},
            {"rope_theta", 1000000.0},
            {"norm_eps", 1e-5},
            {"sliding_window", o.encoderSlidingWindow},
            {"causal", true}}},
          {"downsample_args", {{"downsample_factor", o.downsampleFactor}}}}},
        {"audio_token_id", 24}}},
  };
  if (o.quantization) config["quantization"] = {{"group_size", o.quantization->first}, {"bits", o.quantization->second}};
  applyEdits(config, o.configEdits);
  return config;
}

void applyEdits(json& doc, const std::vector<JsonEdit>& edits) {
  for (const auto& edit : edits) {
    json* node = &doc;
    std::string_view path = edit.path;
    for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
      node = &(*node)[std::string(path.substr(0, dot))];
      path.remove_prefix(dot + 1);
    }
    if (edit.value)
      (*node)[std::string(path)] = *edit.value;
    else if (node->is_object())
      node->erase(std::string(path));
  }
}

void writeJsonFile(const std::filesystem::path& file, const json& doc) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << doc.dump();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

TinyVoxtralOptions tinyVoxtralModel(bool quantised) {
  TinyVoxtralOptions o;
  o.dim = 64;
  o.layers = 2;
  o.heads = 4;
  o.kvHeads = 1;
  o.headDim = 16;
  o.hiddenDim = 128;
  o.condDim = 32;
  o.slidingWindow = 64;
  o.encoderDim = 64;
  o.encoderLayers = 2;
  o.encoderHeads = 4;
  o.encoderHeadDim = 16;
  o.encoderHiddenDim = 128;
  o.encoderSlidingWindow = 16;
  o.downsampleFactor = 4;
  if (quantised) o.quantization = std::pair<std::int64_t, std::int64_t>{64, 6};
  o.weights = TinyVoxtralWeights{};
  return o;
}

ml::WeightMap tinyVoxtralWeights(const TinyVoxtralOptions& o, std::uint64_t seed) {
  mx::array key = mx::random::key(seed);
  ml::WeightMap w;
  auto draw = [&](const std::string& name, mx::Shape shape, float scale, float mean = 0.0f) {
    auto parts = mx::random::split(key);
    key = parts.first;
    mx::array a = mx::add(mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, parts.second), mx::array(scale)),
                          mx::array(mean));
    mx::eval(a);
    w.insert_or_assign(name, a);
  };
  auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out, bool bias) {
    draw(name + ".weight", {static_cast<int>(out), static_cast<int>(in)}, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) draw(name + ".bias", {static_cast<int>(out)}, 0.1f);
  };
  auto norm = [&](const std::string& name, std::int64_t dim) { draw(name + ".weight", {static_cast<int>(dim)}, 0.1f, 1.0f); };
  const std::int64_t e = o.encoderDim, mels = 128;
  draw("encoder.conv1.weight", {static_cast<int>(e), 3, static_cast<int>(mels)}, 1.0f / std::sqrt(3.0f * mels));
  draw("encoder.conv1.bias", {static_cast<int>(e)}, 0.1f);
  draw("encoder.conv2.weight", {static_cast<int>(e), 3, static_cast<int>(e)}, 1.0f / std::sqrt(3.0f * e));
  draw("encoder.conv2.bias", {static_cast<int>(e)}, 0.1f);
  for (std::int64_t i = 0; i < o.encoderLayers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    const std::int64_t width = o.encoderHeads * o.encoderHeadDim;
    norm(p + "attn_norm", e);
    linear(p + "attention.q_proj", e, width, true);
    linear(p + "attention.k_proj", e, width, false);
    linear(p + "attention.v_proj", e, width, true);
    linear(p + "attention.o_proj", width, e, true);
    norm(p + "ffn_norm", e);
    linear(p + "mlp.gate_proj", e, o.encoderHiddenDim, false);
    linear(p + "mlp.up_proj", e, o.encoderHiddenDim, false);
    linear(p + "mlp.down_proj", o.encoderHiddenDim, e, true);
  }
  norm("encoder.norm", e);
  linear("adapter.w_in", e * o.downsampleFactor, o.dim, false);
  linear("adapter.w_out", o.dim, o.dim, false);
  const std::int64_t vocab = tinyTekkenVocabTokens(o.tekken) + o.tekken.numSpecialTokens;
  draw("language_model.embed_tokens.weight", {static_cast<int>(vocab), static_cast<int>(o.dim)}, 1.0f);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "language_model.layers." + std::to_string(i) + ".";
    norm(p + "attn_norm", o.dim);
    linear(p + "attention.q_proj", o.dim, o.heads * o.headDim, false);
    linear(p + "attention.k_proj", o.dim, o.kvHeads * o.headDim, false);
    linear(p + "attention.v_proj", o.dim, o.kvHeads * o.headDim, false);
    linear(p + "attention.o_proj", o.heads * o.headDim, o.dim, false);
    linear(p + "ada_norm.linear_in", o.dim, o.condDim, false);
    linear(p + "ada_norm.linear_out", o.condDim, o.dim, false);
    norm(p + "ffn_norm", o.dim);
    linear(p + "mlp.gate_proj", o.dim, o.hiddenDim, false);
    linear(p + "mlp.up_proj", o.dim, o.hiddenDim, false);
    linear(p + "mlp.down_proj", o.hiddenDim, o.dim, false);
  }
  norm("language_model.norm", o.dim);
  return w;
}

ml::WeightMap tinyVoxtralCheckpoint(const TinyVoxtralOptions& o, std::uint64_t seed) {
  ml::WeightMap out;
  for (const auto& [name, a] : tinyVoxtralWeights(o, seed)) {
    // Linear layers and the embedding: two-dimensional ".weight" tensors.
    const bool layer = name.ends_with(".weight") && a.ndim() == 2;
    if (o.quantization && layer && a.shape(1) % o.quantization->first == 0) {
      const std::string path = name.substr(0, name.size() - std::string(".weight").size());
      auto parts = mx::quantize(a, static_cast<int>(o.quantization->first), static_cast<int>(o.quantization->second));
      out.insert_or_assign(path + ".weight", parts[0]);
      out.insert_or_assign(path + ".scales", mx::astype(parts[1], mx::bfloat16));
      out.insert_or_assign(path + ".biases", mx::astype(parts[2], mx::bfloat16));
    } else {
      out.insert_or_assign(name, mx::astype(a, mx::bfloat16));
    }
  }
  for (auto& [name, a] : out) mx::eval(a);
  return out;
}

namespace {

void writeWeights(const std::filesystem::path& folder, const TinyVoxtralOptions& options) {
  const TinyVoxtralWeights& w = *options.weights;
  std::map<std::string, ml::RawTensor> tensors;
  for (const auto& [name, a] : tinyVoxtralCheckpoint(options, w.seed)) tensors.emplace(name, ml::rawTensor(a));
  for (const auto& name : w.dropped) tensors.erase(name);
  for (const auto& [name, raw] : w.raw) tensors.insert_or_assign(name, raw);
  const std::filesystem::path target = w.subfolder.empty() ? folder : folder / w.subfolder;
  std::filesystem::create_directories(target);
  if (w.files <= 1) {
    ml::writeSafetensors(target / "model.safetensors", tensors);
  } else {
    // Alternate tensors between two shards, with the index real folders carry.
    std::map<std::string, ml::RawTensor> shards[2];
    json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", json::object()}};
    const char* names[2] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
    std::size_t i = 0, total = 0;
    for (auto& [name, raw] : tensors) {
      total += raw.bytes.size();
      index["weight_map"][name] = names[i % 2];
      shards[i++ % 2].emplace(name, std::move(raw));
    }
    index["metadata"]["total_size"] = total;
    for (int s = 0; s < 2; ++s) ml::writeSafetensors(target / names[s], shards[s]);
    writeJsonFile(target / "model.safetensors.index.json", index);
  }
  if (w.staleCopySeed) {
    std::filesystem::create_directories(folder / "old");
    ml::writeSafetensors(folder / "old" / "model.safetensors", tinyVoxtralCheckpoint(options, *w.staleCopySeed));
  }
}

}  // namespace

void writeTinyVoxtral(const std::filesystem::path& folder, const TinyVoxtralOptions& options) {
  std::filesystem::create_directories(folder);
  writeJsonFile(folder / "config.json", tinyVoxtralConfig(options));
  writeJsonFile(folder / "tekken.json", tinyTekken(options.tekken));
  if (options.weights) writeWeights(folder, options);
}

}  // namespace mirel::test
