#pragma once
// How the Voxtral engine picks each token from one decoder step's logits:
// the language mask, a penalty on recently emitted tokens, a guard against a
// token that keeps repeating, then the most likely id or a draw at the
// temperature. Works on the last logits row copied to the host once.
//
//   VoxtralSamplingRules rules{1.3f, 30, 2, &mask};
//   std::vector<float> row = lastLogitsRow(logits);      // [vocab]
//   applyVoxtralRules(row, previousTokens, rules);
//   std::int32_t next = pickVoxtralToken(row, temperature, draws);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlx/array.h"

namespace mirel::voxtral {

inline constexpr float kVoxtralBlockingBias = -1'000'000'000.0f;

struct VoxtralSamplingRules {
  float repetitionPenalty = 1.3f;
  std::int64_t repetitionWindow = 30;
  std::int64_t maxConsecutiveBigrams = 2;
  // Added first when present: 0 for allowed ids, -inf for the rest.
  const std::vector<float>* mask = nullptr;
};

// The draws at a positive temperature: MLX's default random state, or a
// seeded key split once per draw (tests).
class VoxtralRandom {
 public:
  VoxtralRandom() = default;
  explicit VoxtralRandom(std::uint64_t seed);
  // Next key, or none for the default state.
  std::optional<mlx::core::array> nextKey();

 private:
  std::optional<mlx::core::array> key_;
};

// The last position of logits [1, L, vocab] as host floats (one evaluation).
std::vector<float> lastLogitsRow(const mlx::core::array& logits);

// Mask, penalty and repeat guard on `row` in place. A penalty never touches a
// logit that is not finite (a masked id stays -inf instead of becoming NaN).
void applyVoxtralRules(std::vector<float>& row, std::span<const std::int32_t> previous,
                       const VoxtralSamplingRules& rules);

// Temperature at or below 0: the first index of the largest value;
// otherwise one categorical draw over row / temperature.
std::int32_t pickVoxtralToken(std::span<const float> row, float temperature, VoxtralRandom& random);

// The 27 codes that switch the Latin filter on ("auto" among them); exact.
bool isLatinScriptLanguage(const std::string& code);

// 0 for the specials (ids below min(vocab, specialCount)) and every Latin id
// below vocab; -inf elsewhere.
std::vector<float> buildLatinFilterMask(std::int64_t vocabSize, std::int64_t specialCount,
                                        std::span<const std::int32_t> latinIds);

}  // namespace mirel::voxtral
