#pragma once
// The spoken set the real-weights tests share: English sentences with the
// tokens greedy decoding gave for them when the set was made, and the
// non-speech clips that must give no text.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/spoken_audio.h"

namespace mirel::test {

struct SpokenSentence {
  const char* text;
  // Text and timestamp ids of the one segment, as decoded before the first
  // timestamp and first-token rules changed; they must not move.
  std::vector<int> tokens;
};

inline const std::vector<SpokenSentence>& spokenSet() {
  static const std::vector<SpokenSentence> set = {
      {"The quick brown fox jumps over the lazy dog.",
       {50363, 383, 2068, 7586, 21831, 4391, 625, 262, 16931, 299, 519, 13, 50513}},
      {"Please send the meeting notes to everyone before lunch.",
       {50363, 4222, 3758, 262, 3249, 4710, 284, 2506, 878, 9965, 13, 50513}},
      {"We should finish the quarterly report by Friday afternoon.",
       {50363, 775, 815, 5461, 262, 27868, 989, 11, 314, 3217, 6672, 13, 50513}},
      {"Turn left at the next corner and walk two blocks.",
       {50363, 6756, 1364, 379, 262, 1306, 5228, 290, 2513, 734, 7021, 13, 50513}},
      {"Can you hear me clearly on this call?", {50363, 1680, 345, 3285, 502, 4084, 319, 428, 869, 30, 50463}},
  };
  return set;
}

struct NonSpeechClip {
  const char* name;
  std::vector<float> samples;
};

// Five seconds each: silence, low noise (-50 dBFS), a 440 Hz tone.
inline std::vector<NonSpeechClip> nonSpeechClips() {
  const std::size_t n = 5 * kSpeechRate;
  std::vector<float> noise(n), tone(n);
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 0.003f);
  for (auto& x : noise) x = gauss(rng);
  for (std::size_t i = 0; i < n; ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / kSpeechRate));
  return {{"silence", std::vector<float>(n, 0.0f)}, {"low noise", noise}, {"tone", tone}};
}

}  // namespace mirel::test
