/*
 * Builds a small Whisper folder with a config, a tokenizer and seeded random weights. One function
 * turns the options into dimensions, which feed both the config and the tensor shapes. The default
 * vocabulary size is counted from the same token tables that the tokenizer is written from, so the
 * embedding has a row for each id. The checkpoint starts as float weights, is then quantised if
 * asked, and gains the alignment heads last.
 */
#include "support/tiny_whisper.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ml/safetensors.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

namespace mirel::test {

namespace mx = mlx::core;
using nlohmann::json;

namespace {

// These ids are counted in the vocabulary size but get no tokenizer entries; they follow the last
// special token.
constexpr int kTimestamps = 1501;
// Order matters: a merge may only use parts that are single characters or that an earlier merge
// made, as "Ġt he" needs the first two. The position also gives the id, so "Ġt" is 256, "he" 257
// and "Ġthe" 258.
const char* const kMerges[] = {"Ġ t", "h e", "Ġt he", "Ġ a", "i n", "Ġ w", "o r", "Ġw or",
                               "l d", "Ġwor ld", "e r", "Ġ s", "o n", "Ġ h", "e l", "Ġh el"};
const char* const kLanguages[] = {"en", "zh", "de", "es", "fr"};

// The byte-level BPE alphabet of GPT-2: each byte stands as one visible character, so any bytes
// can be held in JSON text. `b` must be within 0 to 255.
std::string byteText(int b) {
  static const auto table = [] {
    std::vector<std::string> t(256);
    std::vector<bool> printable(256, false);
    for (int c = '!'; c <= '~'; ++c) printable[c] = true;
    for (int c = 0xA1; c <= 0xAC; ++c) printable[c] = true;
    for (int c = 0xAE; c <= 0xFF; ++c) printable[c] = true;
    int next = 0;
    for (int c = 0; c < 256; ++c) {
      // Printable bytes keep their own code point and the other 68 take 256 upwards in byte order.
      // The space is the 33rd of these, so it becomes 256 + 32 = 288, U+0120, the "Ġ" of the
      // merges.
      const unsigned cp = printable[c] ? static_cast<unsigned>(c) : 256u + next++;
      std::string s;
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else {
        // Two bytes are enough, as the highest code point is 256 + 67 = 323. For 288 they are 0xC4
        // and 0xA0.
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      t[c] = s;
    }
    return t;
  }();
  return table[static_cast<std::size_t>(b)];
}

// The order fixes the ids. "<|endoftext|>" is 272 either way, but the five languages push later
// names up: "<|notimestamps|>" is 279 without them and 284 with them.
std::vector<std::string> specialNames(bool multilingual) {
  std::vector<std::string> names{"<|endoftext|>", "<|startoftranscript|>"};
  if (multilingual)
    for (const char* l : kLanguages) names.push_back(std::string("<|") + l + "|>");
  for (const char* n : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                        "<|notimestamps|>"})
    names.push_back(n);
  return names;
}

constexpr int kTextTokens = 256 + static_cast<int>(std::size(kMerges));

}  // namespace

int tinyVocabularySize(bool multilingual) {
  // Gives 272 + 13 + 1501 = 1786 when multilingual and 272 + 8 + 1501 = 1781 otherwise.
  return kTextTokens + static_cast<int>(specialNames(multilingual).size()) + kTimestamps;
}

std::string tinyTokenizerJson(bool multilingual) {
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) vocab[byteText(b)] = b;
  json merges = json::array();
  int id = 256;
  for (const char* m : kMerges) {
    const std::string merge = m;
    // The only plain space in a merge is the separator, since a space inside a token is written
    // "Ġ".
    const auto space = merge.find(' ');
    vocab[merge.substr(0, space) + merge.substr(space + 1)] = id++;
    merges.push_back(merge);
  }
  json added = json::array();
  // Ids carry on from the merges, so nothing may take an id between the two loops.
  for (const auto& name : specialNames(multilingual))
    added.push_back({{"id", id++}, {"content", name}, {"special", true}});
  json doc = {{"version", "1.0"},
              {"added_tokens", added},
              {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
              {"decoder", {{"type", "ByteLevel"}}},
              {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  return doc.dump();
}

whisper::ModelDimensions tinyDimensions(const TinyWhisperOptions& tiny) {
  whisper::ModelDimensions d;
  d.n_mels = tiny.nMels;
  d.n_audio_ctx = 1500;
  d.n_audio_state = d.n_text_state = tiny.width;
  d.n_audio_head = d.n_text_head = tiny.heads;
  d.n_audio_layer = tiny.audioLayers;
  d.n_text_layer = tiny.textLayers;
  d.n_text_ctx = tiny.textContext;
  // A positive size from the options replaces the counted one, in the config and in the
  // embedding's shape alike, while the tokenizer stays the same.
  d.n_vocab = tiny.vocabularySize > 0 ? tiny.vocabularySize : tinyVocabularySize(tiny.multilingual);
  d.quantization = tiny.quantization;
  return d;
}

std::string tinyConfigJson(const TinyWhisperOptions& tiny) {
  const auto d = tinyDimensions(tiny);
  json doc = {{"n_mels", d.n_mels},           {"n_audio_ctx", d.n_audio_ctx},   {"n_audio_state", d.n_audio_state},
              {"n_audio_head", d.n_audio_head}, {"n_audio_layer", d.n_audio_layer}, {"n_vocab", d.n_vocab},
              {"n_text_ctx", d.n_text_ctx},   {"n_text_state", d.n_text_state}, {"n_text_head", d.n_text_head},
              {"n_text_layer", d.n_text_layer}, {"model_type", "whisper"}};
  if (tiny.quantization)
    doc["quantization"] = {{"group_size", tiny.quantization->groupSize}, {"bits", tiny.quantization->bits}};
  return doc.dump(2);
}

ml::WeightMap tinyWhisperWeights(const TinyWhisperOptions& tiny) {
  const auto d = tinyDimensions(tiny);
  mx::array key = mx::random::key(tiny.seed);
  ml::WeightMap w;
  // The key moves on with each draw, so the order of the calls below decides every value; a new
  // tensor put in the middle changes all those after it.
  auto draw = [&](const std::string& name, mx::Shape shape, float scale, float mean = 0.0f) {
    auto parts = mx::random::split(key);
    key = parts.first;
    w.insert_or_assign(name, mx::add(mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, parts.second),
                                                  mx::array(scale)),
                                     mx::array(mean)));
  };
  const int n = tiny.width;
  // A sum of n products keeps about the variance of its inputs when the weights have variance 1/n.
  // For a width of 64 the scale is 1/8.
  const float linear = 1.0f / std::sqrt(static_cast<float>(n));
  auto block = [&](const std::string& p, bool cross) {
    for (const char* att : cross ? std::vector<const char*>{"attn", "cross_attn"} : std::vector<const char*>{"attn"}) {
      const std::string a = p + att + ".";
      draw(a + "query.weight", {n, n}, linear);
      draw(a + "query.bias", {n}, 0.1f);
      // Whisper's key projection has no bias, so none is drawn, unlike for query, value and out.
      draw(a + "key.weight", {n, n}, linear);
      draw(a + "value.weight", {n, n}, linear);
      draw(a + "value.bias", {n}, 0.1f);
      draw(a + "out.weight", {n, n}, linear);
      draw(a + "out.bias", {n}, 0.1f);
      draw(p + att + "_ln.weight", {n}, 0.1f, 1.0f);
      draw(p + att + "_ln.bias", {n}, 0.1f);
    }
    draw(p + "mlp1.weight", {4 * n, n}, linear);
    draw(p + "mlp1.bias", {4 * n}, 0.1f);
    draw(p + "mlp2.weight", {n, 4 * n}, 0.5f * linear);
    draw(p + "mlp2.bias", {n}, 0.1f);
    draw(p + "mlp_ln.weight", {n}, 0.1f, 1.0f);
    draw(p + "mlp_ln.bias", {n}, 0.1f);
  };
  // MLX keeps convolution weights as {out, kernel, in}. Each output sums 3 * n_mels products,
  // hence the scale.
  draw("encoder.conv1.weight", {n, 3, d.n_mels}, 1.0f / std::sqrt(3.0f * d.n_mels));
  draw("encoder.conv1.bias", {n}, 0.1f);
  draw("encoder.conv2.weight", {n, 3, n}, 1.0f / std::sqrt(3.0f * n));
  draw("encoder.conv2.bias", {n}, 0.1f);
  for (int i = 0; i < d.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  draw("encoder.ln_post.weight", {n}, 0.1f, 1.0f);
  draw("encoder.ln_post.bias", {n}, 0.1f);
  // This table also serves as Whisper's output projection, so there is no separate head tensor.
  draw("decoder.token_embedding.weight", {d.n_vocab, n}, 1.0f);
  draw("decoder.positional_embedding", {d.n_text_ctx, n}, 0.3f);
  for (int i = 0; i < d.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  draw("decoder.ln.weight", {n}, 0.1f, 1.0f);
  draw("decoder.ln.bias", {n}, 0.1f);
  for (auto& [name, a] : w) mx::eval(a);
  return w;
}

ml::WeightMap tinyWhisperCheckpoint(const TinyWhisperOptions& tiny) {
  ml::WeightMap w = tinyWhisperWeights(tiny);
  if (tiny.quantization) {
    ml::WeightMap quantised;
    for (auto& [name, a] : w) {
      // Takes two-dimensional weights that are not norms, the token embedding among them. The
      // convolutions have three dimensions and the positional embedding's name lacks ".weight", so
      // both stay float.
      const bool layer = name.ends_with(".weight") && a.ndim() == 2 && name.find("_ln.") == std::string::npos &&
                         name.find(".ln") == std::string::npos;
      if (!layer) {
        quantised.insert_or_assign(name, a);
        continue;
      }
      const std::string path = name.substr(0, name.size() - std::string(".weight").size());
      // The group size must divide the last axis, here the width or four times it, or MLX throws;
      // there is no fall back to float weights.
      auto parts = mx::quantize(a, tiny.quantization->groupSize, tiny.quantization->bits);
      mx::eval(parts);
      quantised.insert_or_assign(path + ".weight", parts[0]);
      quantised.insert_or_assign(path + ".scales", parts[1]);
      quantised.insert_or_assign(path + ".biases", parts[2]);
    }
    w = std::move(quantised);
  }
  if (tiny.alignmentHeads) {
    // Two rows of decoder layer and head: layer 0 head 1, then layer 0 head 0. The model needs at
    // least two heads for both to exist.
    const int heads[] = {0, 1, 0, 0};
    w.insert_or_assign("alignment_heads", mx::array(heads, {2, 2}, mx::int32));
  }
  return w;
}

void writeTinyWhisper(const std::filesystem::path& folder, const TinyWhisperOptions& tiny) {
  std::filesystem::create_directories(folder);
  // The unnamed streams close at the end of their statements, so both files are complete before
  // the weights are made.
  std::ofstream(folder / "config.json") << tinyConfigJson(tiny);
  std::ofstream(folder / "tokenizer.json") << tinyTokenizerJson(tiny.multilingual);
  ml::writeSafetensors(folder / tiny.weightFile, tinyWhisperCheckpoint(tiny));
}

}  // namespace mirel::test
