/*
 * Turns stored Voxtral decoding settings into a value for the engine, leaving a field absent when
 * its stored number asks for no override.
 */
#include "app/core/engine_binding.h"

#include <algorithm>

#include "common/settings_keys.h"

namespace mirel::app {

VoxtralSettings voxtralSettingsFrom(const base::SettingsStore& store) {
  namespace keys = common::keys;
  VoxtralSettings s;
  // Temperature is passed on as stored, without a clamp.
  s.temperature = store.floatValue(keys::voxtralTemperature);
  const float penalty = store.floatValue(keys::voxtralRepetitionPenalty);
  if (penalty > 0) s.repetitionPenalty = std::clamp(penalty, 1.0f, 3.0f);
  const std::int64_t window = store.integer(keys::voxtralRepetitionWindow);
  // A stored 3 becomes 5 and 500 becomes 200.
  if (window >= 1) s.repetitionWindow = std::clamp<std::int64_t>(window, 5, 200);
  const std::int64_t bigrams = store.integer(keys::voxtralMaxConsecutiveBigrams);
  if (bigrams >= 1) s.maxConsecutiveBigrams = std::min<std::int64_t>(bigrams, 10);
  return s;
}

}  // namespace mirel::app
