#pragma once
// Tiny chat-model snapshots for tests and benchmarks, in the files the
// Llama 3.2 and Qwen2.5 repositories publish: config.json, tokenizer.json
// (the tiny trained tokenizers of tests/lm/fixtures), tokenizer_config.json
// with the family's published chat template, generation_config.json and
// seeded random weights under mlx-lm's names, linear layers and the
// embedding quantised by MLX (packed U32, BF16 scales and biases), the rest
// BF16; one file or two shards with an index.
//
//   writeTinyLm(dir / "llama", tinyLlama());
//   TinyLmOptions q = tinyQwen2();  q.shards = true;  writeTinyLm(dir / "qwen", q);
//
// tinyLlama: tied head, 4 query heads on 2 KV heads, Llama 3 frequency
// scaling with an original context of 64 so that all three bands occur.
// tinyQwen2: q/k/v biases, untied head, NFC tokenizer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ml/module.h"

namespace mirel::test {

struct TinyLmOptions {
  std::string family = "llama";  // "llama" or "qwen2"
  int hidden = 64;
  int layers = 2;
  int heads = 4;
  int kvHeads = 2;
  int intermediate = 128;
  int vocab = 384;
  int maxPositions = 256;
  double ropeTheta = 10000;
  bool llama3Scaling = true;
  bool tied = true;
  int groupSize = 64;
  int bits = 4;  // 0: float weights
  // The type the quantisation scales and biases are stored in (float16 as
  // converted GGUF files have them, bfloat16 as mlx-lm writes them).
  mlx::core::Dtype scaleType = mlx::core::bfloat16;
  bool shards = false;
  float weightScale = 0.08f;
  std::uint64_t seed = 7;
  // Replaces the family's chat template (nullopt: the published one).
  std::optional<std::string> chatTemplate;
  // Edits to config.json, applied last (null value: the key removed).
  nlohmann::json configPatch = nlohmann::json::object();
};

TinyLmOptions tinyLlama();
TinyLmOptions tinyQwen2();

// The checkpoint tensors (quantised as the options say).
ml::WeightMap tinyLmCheckpoint(const TinyLmOptions& options);
void writeTinyLm(const std::filesystem::path& folder, const TinyLmOptions& options);
// The file contents of a snapshot, by relative path, for the fake hub.
std::map<std::string, std::string> tinyLmFiles(const TinyLmOptions& options);

// The published chat templates and the fixture folder.
std::filesystem::path lmFixturesDir();
std::string readFixture(const std::string& name);

}  // namespace mirel::test
