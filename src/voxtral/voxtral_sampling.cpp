/*
 * Chooses a token id from decoder logits on the host. lastLogitsRow copies the final position out
 * of MLX, applyVoxtralRules edits that copy, and pickVoxtralToken reads it. The order inside the
 * rules matters: the mask goes first so that the penalty can skip banned ids, and the repeat guard
 * goes last so that its bias replaces the penalty.
 */
#include "voxtral/voxtral_sampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

namespace mirel::voxtral {

namespace mx = mlx::core;

VoxtralRandom::VoxtralRandom(std::uint64_t seed) : key_(mx::random::key(seed)) {}

std::optional<mx::array> VoxtralRandom::nextKey() {
  if (!key_) return std::nullopt;
  // One half is handed out and the other kept, so no draw reuses a key and a seed replays the same
  // sequence.
  auto [use, next] = mx::random::split(*key_);
  key_ = next;
  return use;
}

std::vector<float> lastLogitsRow(const mx::array& logits) {
  const int positions = logits.shape(1), vocab = logits.shape(2);
  mx::array row = mx::slice(logits, {0, positions - 1, 0}, {1, positions, vocab});
  // The copy below reads raw memory, so the row must be float32, laid out without gaps and
  // evaluated first.
  row = mx::contiguous(mx::astype(mx::reshape(row, {vocab}), mx::float32));
  mx::eval(row);
  const float* data = row.data<float>();
  return std::vector<float>(data, data + vocab);
}

namespace {

// Matching pairs (token k - 1, token k), k = n - 2, n - 4, ..., against the
// last pair, up to the first that differs.
std::int64_t repeatedPairs(std::span<const std::int32_t> t) {
  const std::int64_t n = static_cast<std::int64_t>(t.size());
  const std::int32_t a = t[n - 2], b = t[n - 1];
  const std::int64_t most = (n - 3) / 2 + 1;
  std::int64_t count = 0;
  // The first pair compared overlaps the last one by a token, so a match needs the last three ids
  // to be equal: this counts runs of one token. 7 7 7 7 7 gives 2, while 5 6 5 6 gives 0.
  for (std::int64_t k = n - 2, compared = 0; k >= 1 && compared < most; k -= 2, ++compared) {
    if (t[k - 1] != a || t[k] != b) break;
    ++count;
  }
  return count;
}

}  // namespace

void applyVoxtralRules(std::vector<float>& row, std::span<const std::int32_t> previous,
                       const VoxtralSamplingRules& rules) {
  const std::int64_t vocab = static_cast<std::int64_t>(row.size());
  if (rules.mask && static_cast<std::int64_t>(rules.mask->size()) == vocab)
    for (std::int64_t i = 0; i < vocab; ++i) row[i] += (*rules.mask)[i];

  const std::int64_t n = static_cast<std::int64_t>(previous.size());
  const float p = rules.repetitionPenalty;
  const bool penalty = p > 1 && n > 0;
  const bool guard = n >= 4;
  if (!penalty && !guard) return;

  // The guard's bias replaces the penalty's, so keep b's masked logit.
  const std::int32_t last = n > 0 ? previous[n - 1] : -1;
  const float lastMasked = last >= 0 && last < vocab ? row[last] : 0.0f;
  if (penalty) {
    const std::int64_t window = std::max<std::int64_t>(rules.repetitionWindow, 0);
    // A window longer than the history takes all of it; zero or less takes none.
    const auto recent = previous.subspan(static_cast<std::size_t>(std::max<std::int64_t>(n - window, 0)));
    std::set<std::int32_t> seen;
    for (std::int32_t id : recent) {
      if (id < 0 || id >= vocab || !seen.insert(id).second) continue;
      const float v = row[id];
      if (!std::isfinite(v)) continue;
      // Both branches lower the logit: at 1.3, 2.6 becomes 2 and -1 becomes -1.3.
      row[id] = v > 0 ? v / p : v * p;
    }
  }
  // The bias is finite, so a blocked id that the mask allows still beats ids at -inf when nothing
  // else is left.
  if (guard && last >= 0 && last < vocab && repeatedPairs(previous) >= rules.maxConsecutiveBigrams)
    row[last] = lastMasked + kVoxtralBlockingBias;
}

std::int32_t pickVoxtralToken(std::span<const float> row, float temperature, VoxtralRandom& random) {
  if (temperature <= 0) {
    std::int32_t best = 0;
    for (std::size_t i = 1; i < row.size(); ++i)
      if (row[i] > row[best]) best = static_cast<std::int32_t>(i);
    return best;
  }
  std::vector<float> scaled(row.begin(), row.end());
  // Masked ids stay at -inf and cannot be drawn. A temperature below 1 widens the gaps: at 0.5 a
  // lead of 1 becomes 2.
  for (float& v : scaled) v /= temperature;
  const mx::array logits(scaled.data(), {1, static_cast<int>(scaled.size())}, mx::float32);
  mx::array drawn = mx::random::categorical(logits, -1, random.nextKey());
  drawn = mx::astype(drawn, mx::int32);
  mx::eval(drawn);
  return mx::reshape(drawn, {-1}).item<std::int32_t>();
}

bool isLatinScriptLanguage(const std::string& code) {
  static constexpr std::array<std::string_view, 27> kCodes = {
      "auto", "en", "es", "fr", "de", "it", "pt", "nl", "pl", "cs", "sk", "ro", "hr", "sv",
      "da",   "no", "fi", "hu", "tr", "id", "ms", "vi", "tl", "ca", "gl", "eu", "la"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::vector<float> buildLatinFilterMask(std::int64_t vocabSize, std::int64_t specialCount,
                                        std::span<const std::int32_t> latinIds) {
  std::vector<float> mask(static_cast<std::size_t>(std::max<std::int64_t>(vocabSize, 0)),
                          -std::numeric_limits<float>::infinity());
  const std::int64_t specials = std::clamp<std::int64_t>(specialCount, 0, vocabSize);
  std::fill(mask.begin(), mask.begin() + specials, 0.0f);
  // Ids outside the model's vocabulary are skipped, as they have no logit to allow.
  for (std::int32_t id : latinIds)
    if (id >= 0 && id < vocabSize) mask[id] = 0.0f;
  return mask;
}

}  // namespace mirel::voxtral
