/*
 * Builds the config and the Tekken tokenizer JSON of a small Voxtral folder. One function makes
 * the byte tokens in rank order, and the id lookup and the tokenizer JSON both rebuild that list,
 * so they agree only when given the same options. The config takes its vocabulary size from the
 * tokenizer options too. Edits are applied to each finished document, so a test can spoil one
 * value without disturbing the others.
 */
#include "support/tiny_voxtral.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "base/base64.h"

namespace mirel::test {

using nlohmann::json;

namespace {

// The position here fixes the rank after the 256 single bytes: the first entry has rank 256, which
// is id 296 with 40 special ids.
const char* const kWholeTokens[] = {"\xC3\xA9", "\xD0\x96", "\xCE\xB1", "\xE4\xB8\xAD", "\xE2\x82\xAC", "\xE2\x80\x93"};

// Pieces filler tokens are built from: ASCII, accented Latin, Cyrillic, CJK.
const char* const kPieces[] = {" ", "a", "e", "n", "s", "t", "r", "o", "th", "ing", "\xC3\xA9", "\xC3\xBC",
                               "\xD0\xB4", "\xD0\xB0", "\xE4\xBA\xBA", "1", "-", "'s"};

}  // namespace

std::vector<std::string> tinyTekkenTokens(const TinyTekkenOptions& options) {
  std::vector<std::string> tokens;
  tokens.reserve(256 + std::size(kWholeTokens) + static_cast<std::size_t>(options.fillerTokens));
  // The count-and-character form is needed for byte 0, which a C string would turn into an empty
  // token.
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (const char* t : kWholeTokens) tokens.emplace_back(t);
  // The standard fixes this engine's output, and taking remainders avoids the library's
  // distributions, which may differ between platforms. The same seed thus gives the same filler
  // everywhere.
  std::mt19937_64 rng(options.seed);
  // The length limit is drawn again before each piece and is never under 2, so every filler token
  // has at least two bytes. Nothing stops a filler from repeating an earlier token.
  for (int i = 0; i < options.fillerTokens; ++i) {
    std::string token;
    while (token.size() < 2 + rng() % 11) token += kPieces[rng() % std::size(kPieces)];
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::int64_t tinyTekkenVocabTokens(const TinyTekkenOptions& options) {
  // Counts the empty ranks although no entry names them: the defaults give 256 + 6 + 0 + 2 = 264.
  return 256 + static_cast<std::int64_t>(std::size(kWholeTokens)) + options.fillerTokens + options.emptyRanks;
}

std::int32_t tinyTekkenId(std::string_view bytes, const TinyTekkenOptions& options) {
  const auto tokens = tinyTekkenTokens(options);
  // The lowest rank wins when filler repeats a token. Ids start after the special ones, so byte
  // 0xC3 is 40 + 195 = 235.
  for (std::size_t r = 0; r < tokens.size(); ++r)
    if (tokens[r] == bytes) return static_cast<std::int32_t>(options.numSpecialTokens + static_cast<std::int64_t>(r));
  throw std::invalid_argument("no tiny Tekken token holds these bytes");
}

json tinyTekken(const TinyTekkenOptions& options) {
  json vocab = json::array();
  const auto tokens = tinyTekkenTokens(options);
  // Tokens go in as base64 because many are not valid UTF-8 on their own, and dump() throws on
  // such strings.
  for (std::size_t r = 0; r < tokens.size(); ++r)
    vocab.push_back({{"rank", r}, {"token_bytes", base::base64Encode(tokens[r])}, {"token_str", nullptr}});
  // These entries are not counted in num_vocab_tokens below.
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
    // Fills in only the ranks without a name, behind the named ones, so the list is not in rank
    // order. The defaults would gain 40 - 4 = 36 entries. Without a special token list this flag
    // does nothing.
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

// Edits run in order, so a later one sees what an earlier one changed.
void applyEdits(json& doc, const std::vector<JsonEdit>& edits) {
  for (const auto& edit : edits) {
    json* node = &doc;
    std::string_view path = edit.path;
    // Steps into one object per dot and leaves the last key in `path`. Indexing creates a missing
    // key as null, and a null turns into an object when it is indexed; stepping into any other
    // kind of value throws.
    for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
      node = &(*node)[std::string(path.substr(0, dot))];
      path.remove_prefix(dot + 1);
    }
    // A JSON null is written as a value; only nullopt removes the key. A parent just created on
    // the way is still null, and erase would throw on it, hence the is_object test.
    if (edit.value)
      (*node)[std::string(path)] = *edit.value;
    else if (node->is_object())
      node->erase(std::string(path));
  }
}

void writeJsonFile(const std::filesystem::path& file, const json& doc) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << doc.dump();
  // A file that could not be opened leaves the stream failed, so this catches that as well.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeTinyVoxtral(const std::filesystem::path& folder, const TinyVoxtralOptions& options) {
  std::filesystem::create_directories(folder);
  writeJsonFile(folder / "config.json", tinyVoxtralConfig(options));
  writeJsonFile(folder / "tekken.json", tinyTekken(options.tekken));
}

}  // namespace mirel::test
