#pragma once
// The rules that shape next-token logits before a token is chosen: forbidden
// tokens, a blank start, and Whisper's timestamp grammar. Pure functions on
// one row of logits, so they are tested on hand-sized vectors.
#include <optional>
#include <random>
#include <vector>

#include "whisper/tokenizer.h"

namespace mirel::whisper {

struct LogitRules {
  int sampleBegin = 0;         // index of the first sampled token in `tokens`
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

// Samples from softmax(logits / temperature) restricted to the `topK` largest
// finite logits; topK <= 0 means all of them.
int sampleTopK(const std::vector<float>& logits, float temperature, int topK, std::mt19937_64& rng);

// len(text) / len(zlib.compress(text)), as Whisper measures repetition.
float compressionRatio(const std::string& text);

}  // namespace mirel::whisper
