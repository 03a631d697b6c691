#pragma once
// The recording's silence gate: a block passes once speech has lasted the
// minimum duration, and keeps passing until the third silent block in a row.
#include <cstdint>

namespace mirel::app {

class SilenceGate {
 public:
  enum class Transition { none, activated, deactivated };
  struct Result {
    bool passes = false;
    Transition transition = Transition::none;
  };

  // One block of `duration` seconds with level `rms`; a NaN level is silent.
  Result update(float rms, double duration, float threshold, double minimumSpeechDuration);
  void reset();

  double consecutiveSpeechDuration() const { return consecutiveSpeechDuration_; }
  bool isSpeechActive() const { return isSpeechActive_; }
  std::int64_t consecutiveSilentChunks() const { return consecutiveSilentChunks_; }

 private:
  double consecutiveSpeechDuration_ = 0;
  bool isSpeechActive_ = false;
  std::int64_t consecutiveSilentChunks_ = 0;
};

}  // namespace mirel::app
