/*
 * Builds small Llama or Qwen2 model folders with seeded random weights. One options object drives
 * the config, the tokenizer files and the tensors, so their sizes agree unless a config patch
 * changes them. The folder writer puts the text files down first, then the weights as one file or
 * as two with an index. The in-memory form runs that same writer on a temporary folder and reads
 * the bytes back.
 */
#include "support/tiny_lm.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

#include "ml/safetensors.h"

namespace mirel::test {

namespace fs = std::filesystem;
namespace mx = mlx::core;

fs::path lmFixturesDir() { return MIREL_LM_FIXTURES_DIR; }

// Throws when the file cannot be opened, so a missing fixture is named at once; bytesOf below
// would give an empty string instead.
std::string readFixture(const std::string& name) {
  std::ifstream in(lmFixturesDir() / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TinyLmOptions tinyLlama() { return {}; }

TinyLmOptions tinyQwen2() {
  // Starts from the Llama defaults, so the layer sizes and the 4-bit quantisation carry over and
  // only the fields set here differ.
  TinyLmOptions o;
  o.family = "qwen2";
  o.llama3Scaling = false;
  o.ropeTheta = 1000000;
  o.tied = false;
  o.seed = 9;
  return o;
}

namespace {

nlohmann::json configJson(const TinyLmOptions& o) {
  // Any family other than "llama" takes the Qwen2 branches, here, in textFiles and in
  // tinyLmCheckpoint.
  const bool llama = o.family == "llama";
  nlohmann::json c = {
      {"architectures", {llama ? "LlamaForCausalLM" : "Qwen2ForCausalLM"}},
      {"model_type", o.family},
      {"hidden_size", o.hidden},
      {"num_hidden_layers", o.layers},
      {"intermediate_size", o.intermediate},
      {"num_attention_heads", o.heads},
      {"num_key_value_heads", o.kvHeads},
      {"vocab_size", o.vocab},
      {"max_position_embeddings", o.maxPositions},
      {"rms_norm_eps", llama ? 1e-5 : 1e-6},
      {"rope_theta", o.ropeTheta},
      {"tie_word_embeddings", o.tied},
      {"hidden_act", "silu"},
      {"torch_dtype", "bfloat16"},
  };
  if (llama) {
    // 64 / 4 = 16 with the defaults. tinyLmCheckpoint does the same integer division for its
    // projection shapes, so the two must change together.
    c["head_dim"] = o.hidden / o.heads;
    c["attention_bias"] = false;
    c["mlp_bias"] = false;
    c["bos_token_id"] = 360;
    c["eos_token_id"] = nlohmann::json::array({361, 364, 365});
    if (o.llama3Scaling)
      c["rope_scaling"] = {{"factor", 8.0},
                           {"high_freq_factor", 4.0},
                           {"low_freq_factor", 1.0},
                           {"original_max_position_embeddings", 64},
                           {"rope_type", "llama3"}};
  } else {
    c["eos_token_id"] = 361;
    c["bos_token_id"] = 360;
    c["sliding_window"] = 32768;
    c["use_sliding_window"] = false;
  }
  if (o.bits > 0) {
    c["quantization"] = {{"group_size", o.groupSize}, {"bits", o.bits}};
    c["quantization_config"] = c["quantization"];
  }
  // Runs last so that it can override anything derived above. It works on top-level keys only: an
  // object value replaces the whole old object, and null removes the key, so a patch cannot write
  // a JSON null.
  for (auto it = o.configPatch.begin(); it != o.configPatch.end(); ++it) {
    if (it.value().is_null()) c.erase(it.key());
    else c[it.key()] = it.value();
  }
  return c;
}

std::string dumpJson(const nlohmann::json& j) { return j.dump(2) + "\n"; }

std::map<std::string, std::string> textFiles(const TinyLmOptions& o) {
  const bool llama = o.family == "llama";
  std::map<std::string, std::string> files;
  files["config.json"] = dumpJson(configJson(o));
  files["tokenizer.json"] = readFixture(llama ? "llama_tokenizer.json" : "qwen_tokenizer.json");
  nlohmann::json tc = {
      {"tokenizer_class", "PreTrainedTokenizerFast"},
      {"model_max_length", o.maxPositions},
      {"chat_template", o.chatTemplate ? *o.chatTemplate
                                       : readFixture(llama ? "llama3.2_chat_template.jinja" : "qwen2.5_chat_template.jinja")},
  };
  if (llama) {
    tc["bos_token"] = "<|begin_of_text|>";
    tc["eos_token"] = "<|eot_id|>";
  } else {
    tc["bos_token"] = nullptr;
    tc["eos_token"] = "<|im_end|>";
    tc["pad_token"] = "<|endoftext|>";
  }
  files["tokenizer_config.json"] = dumpJson(tc);
  files["special_tokens_map.json"] = dumpJson({{"eos_token", tc["eos_token"]}});
  // For Qwen2 this file lists two end ids, 362 and 361, while config.json names only 361; for
  // Llama both files list the same three.
  files["generation_config.json"] =
      dumpJson(llama ? nlohmann::json{{"bos_token_id", 360}, {"eos_token_id", {361, 364, 365}}}
                     : nlohmann::json{{"bos_token_id", 361}, {"eos_token_id", {362, 361}}, {"repetition_penalty", 1.05}});
  return files;
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ml::WeightMap tinyLmCheckpoint(const TinyLmOptions& o) {
  const bool llama = o.family == "llama";
  const int headDim = o.hidden / o.heads;
  mx::array key = mx::random::key(o.seed);
  // Each draw splits the key: one half makes the numbers, the other becomes the key for the next
  // draw. The values therefore depend on the order of the calls, and a draw added in the middle
  // changes every tensor drawn after it.
  auto draw = [&](mx::Shape shape, float scale) {
    auto split = mx::random::split(key);
    key = split.first;
    return mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, split.second), mx::array(scale));
  };
  ml::WeightMap w;
  // Weights are stored as {out, in}. With the defaults, k_proj maps 64 inputs to 2 * 16 = 32
  // outputs, so its shape is {32, 64}.
  auto linear = [&](const std::string& path, int in, int out, bool bias) {
    w.insert_or_assign(path + ".weight", draw({out, in}, o.weightScale));
    if (bias) w.insert_or_assign(path + ".bias", draw({out}, 0.5f));
  };
  // Norm weights are scattered closely around 1, so that they scale the activations without wiping
  // them out.
  auto norm = [&](const std::string& path, int dims) {
    w.insert_or_assign(path + ".weight", mx::add(mx::array(1.0f), draw({dims}, 0.1f)));
  };
  w.insert_or_assign("model.embed_tokens.weight", draw({o.vocab, o.hidden}, 1.0f));
  for (int i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    norm(p + "input_layernorm", o.hidden);
    linear(p + "self_attn.q_proj", o.hidden, o.heads * headDim, !llama);
    linear(p + "self_attn.k_proj", o.hidden, o.kvHeads * headDim, !llama);
    linear(p + "self_attn.v_proj", o.hidden, o.kvHeads * headDim, !llama);
    linear(p + "self_attn.o_proj", o.heads * headDim, o.hidden, false);
    norm(p + "post_attention_layernorm", o.hidden);
    linear(p + "mlp.gate_proj", o.hidden, o.intermediate, false);
    linear(p + "mlp.up_proj", o.hidden, o.intermediate, false);
    linear(p + "mlp.down_proj", o.intermediate, o.hidden, false);
  }
  norm("model.norm", o.hidden);
  // With a tied head no lm_head tensor exists. It is drawn last, so switching `tied` leaves the
  // values of all the other tensors as they were.
  if (!o.tied) linear("lm_head", o.hidden, o.vocab, false);

  ml::WeightMap out;
  for (const auto& [name, a] : w) {
    // Picks the linear layers and the embedding; norm weights and biases have one dimension and
    // stay float.
    const bool layer = name.ends_with(".weight") && a.ndim() == 2;
    // Groups run along the last axis, so a row must divide evenly: with a group size of 64, a
    // down_proj row of 128 makes two groups. A tensor whose rows do not divide is stored as
    // bfloat16 instead.
    if (o.bits > 0 && layer && a.shape(1) % o.groupSize == 0) {
      // Drops the 7 characters of ".weight", so that the scales and biases sit beside the packed
      // weight under the same path.
      const std::string path = name.substr(0, name.size() - 7);
      auto parts = mx::quantize(a, o.groupSize, o.bits);
      out.insert_or_assign(path + ".weight", parts[0]);
      out.insert_or_assign(path + ".scales", mx::astype(parts[1], o.scaleType));
      out.insert_or_assign(path + ".biases", mx::astype(parts[2], o.scaleType));
    } else {
      out.insert_or_assign(name, mx::astype(a, mx::bfloat16));
    }
  }
  // MLX arrays are lazy; this computes them here, before the map is handed out.
  for (auto& [name, a] : out) mx::eval(a);
  return out;
}

void writeTinyLm(const fs::path& folder, const TinyLmOptions& o) {
  fs::create_directories(folder);
  for (const auto& [name, text] : textFiles(o)) {
    std::ofstream f(folder / name, std::ios::binary);
    f << text;
  }
  const ml::WeightMap weights = tinyLmCheckpoint(o);
  if (!o.shards) {
    ml::writeSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
    return;
  }
  // Two shards split by name, as mlx-lm saves large models.
  const std::string names[2] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
  ml::WeightMap parts[2];
  nlohmann::json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", nlohmann::json::object()}};
  std::size_t k = 0;
  for (const auto& [name, a] : weights) {
    // Splits by count in the map's order: of five tensors the first two go to shard 0 and the
    // other three to shard 1. A layer's weight, scales and biases may land in different shards, so
    // a reader has to go by the index.
    const int s = k++ < weights.size() / 2 ? 0 : 1;
    parts[s].insert_or_assign(name, a);
    index["weight_map"][name] = names[s];
  }
  for (int s = 0; s < 2; ++s) ml::writeSafetensors(folder / names[s], parts[s], {{"format", "mlx"}});
  std::ofstream(folder / "model.safetensors.index.json") << index.dump(2);
}

std::map<std::string, std::string> tinyLmFiles(const TinyLmOptions& o) {
  // The process id keeps test programs running side by side apart. Clearing the folder first stops
  // files left by an earlier run from showing up in the result.
  const fs::path tmp = fs::temp_directory_path() / ("tiny_lm_" + std::to_string(::getpid()) + "_" + std::to_string(o.seed));
  fs::remove_all(tmp);
  writeTinyLm(tmp, o);
  std::map<std::string, std::string> files;
  // writeTinyLm makes no subfolders, so the bare file name is the whole relative path.
  for (const auto& e : fs::directory_iterator(tmp)) files[e.path().filename().string()] = bytesOf(e.path());
  fs::remove_all(tmp);
  return files;
}

}  // namespace mirel::test
