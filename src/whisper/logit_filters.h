#pragma once
// The rules that shape next-token logits before a token is chosen: forbidden
// tokens, a blank start, and Whisper's timestamp grammar. Pure functions on
// one row of logits, so they are tested on hand-sized vectors.
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "whisper/tokenizer.h"

namespace mirel::whisper {

struct LogitRules {
  int sampleBegin = 0;         // index of the first sampled token in `tokens`
  // Where the timestamp rules start reading `tokens`: given words before
  // sampleBegin count as sampled. Negative: at sampleBegin.
  int textBegin = -1;
  bool timestamps = true;      // false with <|notimestamps|>
  std::optional<int> maxInitialTimestampIndex;  // in 0.02-s steps
  std::vector<int> suppressed; // never produced
  std::vector<int> blank;      // suppressed as the first sampled token (empty: off)
};

// `tokens` is everything in the context so far (initial tokens included).
void applyLogitRules(std::vector<float>& logits, const std::vector<int>& tokens, const LogitRules& rules,
                     const SpecialTokens& special);

// Natural-log softmax of one row; -inf stays -inf.
std::vector<float> logSoftmax(const std::vector<float>& logits);

// The index of the largest logit (the lowest index on ties).
int argmax(const std::vector<float>& logits);

// The greedy choice of a window's first timestamp. After a pause the model
// spreads the start over neighbouring 0.02-s steps, so the single likeliest
// step (often <|0.00|>) can lie seconds before the speech. The region of
// 2 * spread + 1 steps that holds the most probability is found (centred on
// a step the rules allow; the earliest on ties) and its likeliest step is
// chosen. Returns that id and the log of the region's probability.
// `logprobs` is a log-softmax row.
inline constexpr int kStartTimestampSpread = 5;  // steps either side of a first timestamp (0.1 s)
std::pair<int, float> likeliestStartTimestamp(const std::vector<float>& logprobs, int timestampBegin, int spread);

// Samples from softmax(logits / temperature) restricted to the `topK` largest
// finite logits; topK <= 0 means all of them.
int sampleTopK(const std::vector<float>& logits, float temperature, int topK, std::mt19937_64& rng);

// len(text) / len(zlib.compress(text)), as Whisper measures repetition.
float compressionRatio(const std::string& text);

}  // namespace mirel::whisper
