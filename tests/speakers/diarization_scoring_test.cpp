// The diarization error the real-voice tests and the benchmark report, and
// how much of each turn its voice's speaker has.
#include <gtest/gtest.h>

#include "real_voices.h"

namespace mirel::test {
namespace {

using session::SpeakerSegment;

// missed, falseAlarm and confusion are in seconds, and errorRate is their sum over the 3 s of
// reference speech. mapping leaves out a speaker id that wins no voice. turnShares has one entry
// for each reference turn, in turn order.
struct ScoreCase {
  const char* name;
  std::vector<SpeakerSegment> hypothesis;
  double errorRate, missed, falseAlarm, confusion;
  std::map<common::SpeakerId, std::string> mapping;
  std::vector<double> turnShares;
};

TEST(DiarizationScoring, MissedFalseAlarmAndConfusionUnderTheBestMapping) {
  // a speaks 0-1 s, b 1-2 s, a again 3-4 s: 3 s of speech.
  const std::vector<Turn> reference = {{0, 1, "a"}, {1, 2, "b"}, {3, 4, "a"}};
  // A voice goes to one speaker at most. In the split case speaker 5 has 1.5 s of a and speaker 8
  // has 0.5 s, so 5 takes a, and the 0.5 s of 8 is confusion and halves the third turn's share.
  const std::vector<ScoreCase> cases = {
      {"exact", {{5, 0, 1}, {7, 1, 2}, {5, 3, 4}}, 0, 0, 0, 0, {{5, "a"}, {7, "b"}}, {1, 1, 1}},
      {"ids in any order", {{1, 0, 1}, {0, 1, 2}, {1, 3, 4}}, 0, 0, 0, 0, {{0, "b"}, {1, "a"}}, {1, 1, 1}},
      {"a turn missed", {{5, 0, 1}, {7, 1, 2}}, 1.0 / 3, 1, 0, 0, {{5, "a"}, {7, "b"}}, {1, 1, 0}},
      {"speech where there is none", {{5, 0, 1}, {7, 1, 2.5}, {5, 3, 4}}, 0.5 / 3, 0, 0.5, 0,
       {{5, "a"}, {7, "b"}}, {1, 1, 1}},
      {"two voices as one speaker", {{5, 0, 2}, {5, 3, 4}}, 1.0 / 3, 0, 0, 1, {{5, "a"}}, {1, 0, 1}},
      {"one voice split in two", {{5, 0, 1}, {7, 1, 2}, {8, 3, 3.5}, {5, 3.5, 4}}, 0.5 / 3, 0, 0, 0.5,
       {{5, "a"}, {7, "b"}}, {1, 1, 0.5}},
      {"a second speaker over the first", {{5, 0, 1}, {7, 0.5, 2}, {5, 3, 4}}, 0.5 / 3, 0, 0.5, 0,
       {{5, "a"}, {7, "b"}}, {1, 1, 1}},
      {"nothing found", {}, 1, 3, 0, 0, {}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto score = scoreDiarization(reference, c.hypothesis);
    EXPECT_NEAR(score.referenceSpeech, 3, 1e-9);
    EXPECT_NEAR(score.errorRate, c.errorRate, 1e-9);
    EXPECT_NEAR(score.missed, c.missed, 1e-9);
    EXPECT_NEAR(score.falseAlarm, c.falseAlarm, 1e-9);
    EXPECT_NEAR(score.confusion, c.confusion, 1e-9);
    EXPECT_EQ(score.mapping, c.mapping);
    // Compared without a tolerance, which works because 0, 0.5 and 1 are exact in binary. A share
    // such as a third would need EXPECT_NEAR for each entry.
    EXPECT_EQ(score.turnShares, c.turnShares);
  }
}

}  // namespace
}  // namespace mirel::test
