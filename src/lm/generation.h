#pragma once
// Token-by-token generation on a loaded model: the prompt goes through in
// prefill steps, then one token a step on the per-layer KV caches, each
// token chosen by the sampler below. Pieces are pulled, so nothing runs
// ahead of the reader; a reader that stops pulling ends the generation.
//
//   Generation g(model, promptIds, {.temperature = 0.7f}, stop);
//   while (auto piece = g.next()) send(*piece);        // GenerationCancelled on stop
//   g.info().finishReason;                              // "stop" or "length"
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "lm/causal_lm.h"
#include "lm/decoder.h"
#include "lm/lm_tokenizer.h"

namespace mirel::lm {

class LanguageModel;

struct SamplingOptions {
  float temperature = 0.7f;
  float topP = 0.9f;
  float repetitionPenalty = 1.1f;
  int repetitionContext = 20;
  int prefillStep = 512;
  std::uint64_t seed = 0x5eed;
  // Stop ids end the answer unless ignored (benchmarks).
  bool ignoreStopIds = false;
};

struct GenerationInfo {
  int promptTokens = 0;
  int generationTokens = 0;
  double promptSeconds = 0;
  double generateSeconds = 0;
  std::string finishReason = "stop";
};

// The stop token was requested during a generation.
class GenerationCancelled : public std::runtime_error {
 public:
  GenerationCancelled() : std::runtime_error("The generation was cancelled") {}
};

class Generation {
 public:
  // Throws std::length_error when the prompt does not fit the model's context
  // (naming both sizes), std::invalid_argument for an empty prompt.
  Generation(const LanguageModel& model, std::vector<int> prompt, SamplingOptions options, std::stop_token stop = {});

  // The next piece of text (never empty), or nothing when the answer ended.
  std::optional<std::string> next();
  // Valid once next() returned nothing.
  const GenerationInfo& info() const { return info_; }
  // The ids generated so far (stop ids excluded).
  const std::vector<int>& generated() const { return generated_; }

 private:
  int step();  // one token, or -1 when the context is full

  const LanguageModel& lm_;
  const CausalLM& model_;
  SamplingOptions options_;
  std::stop_token stop_;
  std::vector<int> history_;  // prompt and generated ids
  std::vector<int> generated_;
  KVCaches caches_;
  // Steps after the prompt, when the model's weights allow it.
  std::optional<Decoder> direct_;
  std::optional<mx::array> pendingLogits_;
  StreamingDecoder decoder_;
  std::mt19937_64 rng_;
  GenerationInfo info_;
  bool finished_ = false;
  bool prefilled_ = false;
  std::chrono::steady_clock::time_point started_;
};

// Sampler pieces, on plain vectors.
// Each distinct id among the last `context` of `recent`: v > 0 becomes
// v / penalty, else v * penalty.
void applyRepetitionPenalty(std::span<float> logits, std::span<const int> recent, float penalty, int context);
// Ids of the most probable tokens, most probable first, until their
// probabilities reach topP (the one that crosses is kept).
std::vector<int> topPCandidates(std::span<const double> probabilities, double topP);
// Temperature 0: the arg max. Otherwise a draw from softmax(logits / T) cut
// to topPCandidates.
int sampleToken(std::span<const float> logits, float temperature, float topP, std::mt19937_64& rng);

}  // namespace mirel::lm
