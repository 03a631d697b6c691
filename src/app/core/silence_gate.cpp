/*
 * Turns block levels into pass or block decisions with two running counts, each cleared by the
 * opposite kind of block.
 */
#include "app/core/silence_gate.h"

namespace mirel::app {

SilenceGate::Result SilenceGate::update(float rms, double duration, float threshold, double minimumSpeechDuration) {
  Result result;
  if (rms >= threshold) {  // false for NaN
    consecutiveSpeechDuration_ += duration;
    consecutiveSilentChunks_ = 0;
    // With a minimum of 0.5 s and blocks of 0.2 s the sum runs 0.2, 0.4, 0.6, so the third loud
    // block opens the gate and itself passes.
    if (!isSpeechActive_ && consecutiveSpeechDuration_ >= minimumSpeechDuration) {
      isSpeechActive_ = true;
      result.transition = Transition::activated;
    }
  } else {
    consecutiveSpeechDuration_ = 0;
    consecutiveSilentChunks_ += 1;
    if (isSpeechActive_ && consecutiveSilentChunks_ >= 3) {
      isSpeechActive_ = false;
      result.transition = Transition::deactivated;
    }
  }
  result.passes = isSpeechActive_;
  return result;
}

void SilenceGate::reset() {
  consecutiveSpeechDuration_ = 0;
  isSpeechActive_ = false;
  consecutiveSilentChunks_ = 0;
}

}  // namespace mirel::app
