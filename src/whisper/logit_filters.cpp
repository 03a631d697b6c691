/*
 * Adjusts the scores of one decoding step and picks a token from them. A forbidden id is marked in
 * place with negative infinity, and the later steps respect that mark: logSoftmax keeps it, and
 * sampleTopK drops such ids while a finite one remains. The rules must therefore run before a
 * token is chosen. Timestamps are taken to fill the vocabulary from timestampBegin to its end,
 * with text and other special ids below. The compression ratio stands apart and works on finished
 * text.
 */
#include "whisper/logit_filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <zlib.h>

namespace mirel::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Half-open and clamped to the vector, so an id of -1 passed as the range -1 to 0 changes nothing.
void suppressRange(std::vector<float>& logits, int from, int to) {
  from = std::max(from, 0);
  to = std::min<int>(to, static_cast<int>(logits.size()));
  for (int i = from; i < to; ++i) logits[static_cast<std::size_t>(i)] = kNegInf;
}

void applyTimestampRules(std::vector<float>& logits, const std::vector<int>& tokens, const LogitRules& rules,
                         const SpecialTokens& sp) {
  const int tsBegin = sp.timestampBegin, vocab = static_cast<int>(logits.size());
  suppressRange(logits, sp.noTimestamps, sp.noTimestamps + 1);

  // Tokens before this point do not count for the rules below. The clamp keeps the iterator inside
  // a shorter list, which then counts as nothing sampled yet.
  const std::size_t from = static_cast<std::size_t>(rules.textBegin >= 0 ? rules.textBegin : rules.sampleBegin);
  const std::vector<int> sampled(tokens.begin() + std::min(from, tokens.size()), tokens.end());
  const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= tsBegin;
  // True for a lone token as well, so the opening timestamp is treated like the second of a pair
  // and must be followed by something other than a timestamp.
  const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= tsBegin;
  // Timestamps come in pairs, except directly before the end of text.
  if (lastWasTimestamp) {
    // After a pair, timestamps are banned. After text and one timestamp, ids below endOfText are
    // banned, which leaves a second timestamp or the end of text.
    if (penultimateWasTimestamp)
      suppressRange(logits, tsBegin, vocab);
    else
      suppressRange(logits, 0, sp.endOfText);
  }
  // Timestamps never decrease, and a segment has a non-zero length.
  int lastTimestamp = -1;
  for (int t : sampled)
    if (t >= tsBegin) lastTimestamp = t;
  if (lastTimestamp >= 0) {
    // Suppose timestamps begin at 50364 and the last was 50414 (1.00 s). If it has just closed a
    // segment, the limit is 50414, so the next segment may start at the same time. Otherwise the
    // limit is 50415, and a segment opened at 1.00 s must end later.
    const int limit = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
    suppressRange(logits, tsBegin, limit);
  }
  // A window starts with a timestamp, no later than the allowed one.
  if (sampled.empty()) {
    suppressRange(logits, 0, tsBegin);
    // The allowed index itself stays possible: with 50, timestamps up to 1.00 s remain.
    if (rules.maxInitialTimestampIndex) suppressRange(logits, tsBegin + *rules.maxInitialTimestampIndex + 1, vocab);
  }
  // When all timestamps together are likelier than any text token, take one.
  const auto logprobs = logSoftmax(logits);
  // Compares the best single id below the timestamps with the sum over all timestamps. If
  // timestamps have 0.2, 0.15 and 0.1 and the best text id has 0.4, their sum of 0.45 wins,
  // although none of them beats 0.4 alone. This comes last so that the earlier bans count in the
  // probabilities.
  float maxText = kNegInf;
  for (int i = 0; i < std::min(tsBegin, vocab); ++i) maxText = std::max(maxText, logprobs[static_cast<std::size_t>(i)]);
  float tsMax = kNegInf;
  for (int i = tsBegin; i < vocab; ++i) tsMax = std::max(tsMax, logprobs[static_cast<std::size_t>(i)]);
  // With every timestamp banned there is nothing to weigh, and the subtraction below would give
  // NaN.
  if (tsMax == kNegInf) return;
  double sum = 0;
  // Taking out the largest term keeps the exponentials from all underflowing to 0.
  for (int i = tsBegin; i < vocab; ++i) sum += std::exp(static_cast<double>(logprobs[static_cast<std::size_t>(i)]) - tsMax);
  const double timestampLogprob = tsMax + std::log(sum);
  if (timestampLogprob > maxText) suppressRange(logits, 0, tsBegin);
}

}  // namespace

void applyLogitRules(std::vector<float>& logits, const std::vector<int>& tokens, const LogitRules& rules,
                     const SpecialTokens& special) {
  const int vocab = static_cast<int>(logits.size());
  for (int id : rules.suppressed)
    if (id >= 0 && id < vocab) logits[static_cast<std::size_t>(id)] = kNegInf;
  // True only for the first sampled position; from the next token on, blank ids are allowed again.
  if (!rules.blank.empty() && static_cast<int>(tokens.size()) == rules.sampleBegin)
    for (int id : rules.blank)
      if (id >= 0 && id < vocab) logits[static_cast<std::size_t>(id)] = kNegInf;
  if (rules.timestamps) applyTimestampRules(logits, tokens, rules, special);
}

// Subtracting the maximum keeps each exponential at or below 1: two logits of 1000 give a sum of 2
// and a result of about -0.693 each, where exp(1000) would overflow. Empty input, or input that is
// all negative infinity, returns before the subtraction could give NaN.
std::vector<float> logSoftmax(const std::vector<float>& logits) {
  float maxLogit = kNegInf;
  for (float v : logits) maxLogit = std::max(maxLogit, v);
  std::vector<float> out(logits.size(), kNegInf);
  if (maxLogit == kNegInf) return out;
  double sum = 0;
  for (float v : logits) sum += std::exp(static_cast<double>(v) - maxLogit);
  const double logSum = maxLogit + std::log(sum);
  for (std::size_t i = 0; i < logits.size(); ++i)
    out[i] = logits[i] == kNegInf ? kNegInf : static_cast<float>(logits[i] - logSum);
  return out;
}

// Finds the region of timestamps with the most probability, then the best step in it, and returns
// that id with the log of the region's mass. Each mass is a difference of two running sums: with
// spread 2 and i = 5, prefix[8] - prefix[3] covers steps 3 to 7. Regions are cut off at both ends
// of the range.
std::pair<int, float> likeliestStartTimestamp(const std::vector<float>& logprobs, int timestampBegin, int spread) {
  const int n = static_cast<int>(logprobs.size()) - timestampBegin;
  if (n <= 0) return {timestampBegin, -std::numeric_limits<float>::infinity()};
  std::vector<double> prefix(static_cast<std::size_t>(n) + 1, 0.0);  // running sums of probability
  for (int i = 0; i < n; ++i)
    prefix[static_cast<std::size_t>(i) + 1] =
        prefix[static_cast<std::size_t>(i)] + std::exp(static_cast<double>(logprobs[static_cast<std::size_t>(timestampBegin + i)]));
  int best = 0;
  double bestMass = -1.0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(logprobs[static_cast<std::size_t>(timestampBegin + i)])) continue;  // forbidden by the rules
    const double mass = prefix[static_cast<std::size_t>(std::min(n, i + spread + 1))] -
                        prefix[static_cast<std::size_t>(std::max(0, i - spread))];
    // Strictly greater, so the earliest of equal regions wins.
    if (mass > bestMass) best = i, bestMass = mass;
  }
  // The likeliest single step inside the region, so a start that is already
  // clear is never moved to a neighbour.
  int chosen = best;
  for (int i = std::max(0, best - spread); i <= std::min(n - 1, best + spread); ++i)
    if (logprobs[static_cast<std::size_t>(timestampBegin + i)] > logprobs[static_cast<std::size_t>(timestampBegin + chosen)])
      chosen = i;
  return {timestampBegin + chosen, static_cast<float>(std::log(bestMass))};
}

// The lowest id wins a tie, and the result is 0 when the vector is empty or every id is forbidden.
int argmax(const std::vector<float>& logits) {
  int best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
  return best;
}

// Draws from the topK best allowed ids, or from all of them when topK is 0 or less. The
// temperature must be above 0, because the scores are divided by it.
int sampleTopK(const std::vector<float>& logits, float temperature, int topK, std::mt19937_64& rng) {
  std::vector<int> order;
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (std::isfinite(logits[i])) order.push_back(static_cast<int>(i));
  if (order.empty()) return argmax(logits);
  const std::size_t keep = topK > 0 ? std::min<std::size_t>(static_cast<std::size_t>(topK), order.size()) : order.size();
  // Ties go to the lower id, which fixes the order of the candidates and so which id a given draw
  // selects.
  std::partial_sort(order.begin(), order.begin() + static_cast<long>(keep), order.end(),
                    [&](int a, int b) { return logits[static_cast<std::size_t>(a)] > logits[static_cast<std::size_t>(b)] ||
                                               (logits[static_cast<std::size_t>(a)] == logits[static_cast<std::size_t>(b)] && a < b); });
  order.resize(keep);
  const double top = logits[static_cast<std::size_t>(order.front())];
  std::vector<double> weights;
  // Relative to the best score, whose weight is 1, so nothing overflows. At temperature 0.5 a
  // score 1 below the best weighs exp(-2), about 0.135.
  for (int id : order) weights.push_back(std::exp((logits[static_cast<std::size_t>(id)] - top) / temperature));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  return order[pick(rng)];
}

// Repetitive text compresses well and scores high: 240 bytes packed into 100 give 2.4. The buffer
// has zlib's worst-case size, and compress replaces that size with the length really written.
// Empty text gives 0.
float compressionRatio(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buffer(size);
  if (compress(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) != Z_OK)
    return 0.0f;
  return static_cast<float>(text.size()) / static_cast<float>(size);
}

}  // namespace mirel::whisper
