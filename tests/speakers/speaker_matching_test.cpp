// Speaker assignment and voice matching, on the service and through the
// re-transcription adapter.
#include <gtest/gtest.h>

#include <limits>

#include "speakers/speaker_diarizer_adapter.h"
#include "speakers/speaker_matching.h"
#include "support/temp_env.h"

namespace mirel::speakers::test {
namespace {

using session::SpeakerSegment;
using session::TranscriptSegment;

// Fills the other fields with fixed values and a random id, so a whole-struct comparison notices a
// field that assignment drops or swaps. Without the third argument the segment starts with no
// speaker.
TranscriptSegment segment(double start, double end, std::optional<common::SpeakerId> speaker = std::nullopt) {
  TranscriptSegment t;
  t.id = base::Uuid::random();
  t.startTime = start;
  t.endTime = end;
  t.text = "words";
  t.confidence = 0.5f;
  t.speakerId = speaker;
  return t;
}

// One transcript segment against a list of speaker segments, written as id, start, end. An
// expected nullopt means the speaker must end up cleared, not merely left alone.
struct AssignCase {
  const char* name;
  TranscriptSegment transcript;
  std::vector<SpeakerSegment> speakers;
  std::optional<common::SpeakerId> expected;
};

std::vector<AssignCase> assignCases() {
  // In the third row speaker 0 overlaps for 1.5 s twice, 3 s together, yet speaker 1 wins with one
  // stretch of 2 s. In the fourth, 0-5 and 5-8 share an instant of no length, which counts as no
  // overlap, so the earlier id 3 goes.
  return {
      {"the longer overlap wins", segment(0, 5), {{0, 0, 2}, {1, 2, 5}}, 1},
      {"equal overlaps: the first", segment(0, 5), {{0, 0, 2.5}, {1, 2.5, 5}}, 0},
      {"the largest single overlap, not the sum", segment(0, 5), {{0, 0, 1.5}, {1, 1.5, 3.5}, {0, 3.5, 5}}, 1},
      {"touching at one instant", segment(5, 8, 3), {{0, 0, 5}}, std::nullopt},
      {"in a gap, an earlier id cleared", segment(5, 6, 2), {{0, 0, 4}, {1, 7, 9}}, std::nullopt},
  };
}

TEST(SpeakerAssignment, EachSegmentTakesTheSpeakerOfTheLongestOverlap) {
  // Assignment and matching are plain arithmetic on their arguments, so the service that has no
  // models is enough here.
  auto service = makeNoSpeakerDiarization();
  for (const auto& c : assignCases()) {
    SCOPED_TRACE(c.name);
    const auto out = service->assignSpeakers({c.transcript}, c.speakers);
    ASSERT_EQ(out.size(), 1u);
    // The expectation starts as a copy of the input with the speaker replaced, so the comparison
    // also covers id, times, text and confidence.
    auto expected = c.transcript;
    expected.speakerId = c.expected;
    EXPECT_EQ(out[0], expected);  // every other field copied
  }
  // No speaker segments: unchanged, ids kept.
  const auto kept = service->assignSpeakers({segment(0, 1, 4)}, {});
  // An empty speaker list is the exception to clearing: id 4 survives here, while the gap case
  // above, which has speakers, loses its id 2.
  EXPECT_EQ(kept[0].speakerId, 4);
}

struct MatchCase {
  const char* name;
  // The map sorts by cluster id, so the order in which a row writes its clusters has no effect.
  std::map<common::SpeakerId, std::vector<float>> clusters;
  // A vector, because the order of the profiles decides between equal distances.
  std::vector<std::pair<std::string, std::vector<float>>> profiles;
  float threshold;
  std::map<common::SpeakerId, std::string> expected;
};

std::vector<MatchCase> matchCases() {
  // Distances are one minus the cosine. In the first row cluster 1 lies about 0.005 from Alice and
  // cluster 0 about 0.019, so cluster 1 takes her. Cluster 0 is then about 0.80 from Bob, beyond
  // 0.65, and stays unnamed. The mismatch and zero rows use 2.0, the largest distance an angle can
  // give, so it is not the threshold that rules them out.
  return {
      {"the nearest cluster takes the profile, whatever its id",
       {{1, {1, 0.1f}}, {0, {1, 0.2f}}},
       {{"Alice", {1, 0}}, {"Bob", {0, 1}}},
       0.65f,
       {{1, "Alice"}}},
      {"one profile: its own cluster at 0.035, not a lower id at 0.48",
       {{0, {0.52f, 0.854f}}, {1, {0.966f, 0.259f}}, {2, {0, 1}}},
       {{"me", {1, 0}}},
       0.65f,
       {{1, "me"}}},
      {"a cluster falls back to its second nearest when a closer cluster took its first",
       {{0, {1, 0.3f}}, {1, {1, 0.05f}}},
       {{"Alice", {1, 0}}, {"Bob", {1, 1}}},
       0.65f,
       {{0, "Bob"}, {1, "Alice"}}},
      {"equal distances: the lower cluster id",
       {{3, {1, 0}}, {2, {1, 0}}},
       {{"Alice", {1, 0}}},
       0.65f,
       {{2, "Alice"}}},
      {"the other gets its best remaining",
       {{0, {1, 0.1f}}, {1, {1, 0.6f}}},
       {{"Alice", {1, 0}}, {"Bob", {0.5f, 1}}},
       0.65f,
       {{0, "Alice"}, {1, "Bob"}}},
      {"a distance equal to the threshold matches", {{0, {1, 0}}}, {{"Alice", {0, 1}}}, 1.0f, {{0, "Alice"}}},
      {"just beyond the threshold does not", {{0, {1, 0}}}, {{"Alice", {0, 1}}}, 0.99f, {}},
      {"a length mismatch never", {{0, {1, 0}}}, {{"Alice", {1, 0, 0}}}, 2.0f, {}},
      {"a zero vector never", {{0, {0, 0}}}, {{"Alice", {0, 0}}}, 2.0f, {}},
      {"first of equal distances", {{0, {1, 0}}}, {{"Alice", {2, 0}}, {"Bob", {3, 0}}}, 0.65f, {{0, "Alice"}}},
      {"no profiles", {{0, {1, 0}}}, {}, 0.65f, {}},
  };
}

TEST(VoiceMatching, NearestPairsFirstEachClusterAndProfileOnce) {
  auto service = makeNoSpeakerDiarization();
  mirel::test::TempDir dir;
  VoiceProfileStore store(dir.path());
  // The locals are destroyed in reverse order: the adapter goes before the store, and the store
  // before its folder.
  SpeakerDiarizerAdapter adapter(service, store);
  for (const auto& c : matchCases()) {
    SCOPED_TRACE(c.name);
    std::vector<VoiceProfile> profiles;
    std::vector<transcription::KnownVoice> voices;
    for (const auto& [name, embedding] : c.profiles) {
      VoiceProfile p;
      p.id = base::Uuid::random();
      p.name = name;
      p.embedding = embedding;
      profiles.push_back(p);
      // The adapter takes name and embedding without an id. Both lists keep the same order, so
      // equal distances must fall the same way on both routes.
      voices.push_back({name, embedding});
    }
    EXPECT_EQ(service->matchVoiceProfiles(c.clusters, profiles, c.threshold), c.expected);
    // The same expectation for both routes: the adapter may not change the outcome of the
    // service's matching.
    EXPECT_EQ(adapter.matchVoiceProfiles(c.clusters, voices, c.threshold), c.expected);
  }
}

TEST(VoiceMatching, TheAdapterAssignsAndListsTheStoresProfiles) {
  auto service = makeNoSpeakerDiarization();
  mirel::test::TempDir dir;
  VoiceProfileStore store(dir.path());
  store.createProfile("Bob", {0, 1}, std::nullopt, 3);
  store.createProfile("Alice", {1, 0}, std::nullopt, 3);
  SpeakerDiarizerAdapter adapter(service, store);
  const auto voices = adapter.voiceProfiles();
  ASSERT_EQ(voices.size(), 2u);
  // Bob was created first, yet Alice is listed first, so the list does not follow the order of
  // creation.
  EXPECT_EQ(voices[0].name, "Alice");
  EXPECT_EQ(voices[1].embedding, (std::vector<float>{0, 1}));
  for (const auto& c : assignCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapter.assignSpeakers({c.transcript}, c.speakers)[0].speakerId, c.expected);
  }
  // A service without models makes the adapter throw; a caller does not get an empty result that
  // looks like silence.
  EXPECT_THROW(adapter.diarize(std::vector<float>(16000)), std::runtime_error);
}

TEST(Clustering, AverageLinkageDownToTheCountAsked) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three directions: x (three vectors), y (two), and x+y between them.
  const std::vector<std::vector<float>> groups = {{1, 0.05f}, {0.05f, 1}, {1, 0}, {0, 1}, {1, 1.1f}, {1, -0.05f}};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    int count;
    // One label per input vector, in input order; -1 marks a vector that was left out.
    std::vector<int> expected;
  };
  // For two groups, {1, 1.1} is about 0.33 from {1, 0} and 0.26 from {0, 1}, so index 4 takes
  // label 1. Left-out vectors keep their place in the result and use up no label: the last row
  // with usable vectors labels indices 0 and 5 as 0 and 1.
  const std::vector<Case> cases = {
      {"three groups", groups, 3, {0, 1, 0, 1, 2, 0}},
      // x+y is nearer to y than to x: it joins y.
      {"two: the nearest groups join", groups, 2, {0, 1, 0, 1, 1, 0}},
      {"one", groups, 1, {0, 0, 0, 0, 0, 0}},
      {"below one reads as one", groups, 0, {0, 0, 0, 0, 0, 0}},
      {"more than there are vectors: each its own", {{1, 0}, {0, 1}}, 3, {0, 1}},
      {"numbered by first appearance", {{0, 1}, {1, 0}, {0, 1}}, 2, {0, 1, 0}},
      {"vectors with no direction are left out", {{1, 0}, {0, 0}, {nan, 1}, {1}, {}, {0, 1}}, 2,
       {0, -1, -1, -1, -1, 1}},
      {"none usable", {{0, 0}}, 2, {-1}},
      {"none at all", {}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clusterByDistance(c.vectors, c.count), c.expected);
  }
}

TEST(PieceCheck, RunsOfPiecesNearerAnotherSpeakerMoveToIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Perpendicular unit vectors: the distance is 0 to the same voice and 1 to another, so a mean
  // shifts only by the pieces mixed into it.
  const std::vector<float> x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1}, none;
  // (speaker, segment, seconds, embedding)
  const auto p = [](int speaker, int segment, double seconds, std::vector<float> e) {
    return SpeakerPiece{speaker, segment, seconds, std::move(e)};
  };
  struct Case {
    const char* name;
    std::vector<SpeakerPiece> pieces;
    double minSeconds;
    std::vector<int> expected;
  };
  // In the second row speaker 0's mean points halfway between x and z, about 0.29 from either. The
  // z pieces are at 0 from speaker 2 and move; the x pieces are at 1 from the others and stay. Two
  // adjoining pieces of 0.6 s make a run of 1.2 s and pass a minimum of 1, but split by a segment
  // border or an unusable piece they count as 0.6 s each and stay.
  const std::vector<Case> cases = {
      {"every piece its own speaker's voice",
       {p(0, 0, 1, x), p(0, 0, 1, x), p(1, 1, 1, y), p(2, 2, 1, z)},
       1,
       {0, 0, 1, 2}},
      // Speaker 0's mean lies between x and z; the z pieces are nearer speaker 2.
      {"a run nearer another speaker moves to that one",
       {p(0, 0, 1, x), p(0, 0, 1, x), p(0, 0, 1, z), p(0, 0, 1, z), p(1, 1, 1, y), p(2, 2, 1, z), p(2, 2, 1, z)},
       1,
       {0, 0, 2, 2, 1, 2, 2}},
      {"a run shorter than the minimum stays",
       {p(0, 0, 1, x), p(0, 0, 1, x), p(0, 0, 0.8, y), p(1, 1, 1, y)}, 1, {0, 0, 0, 1}},
      {"a run lasts its pieces together", {p(0, 0, 1, x), p(0, 0, 0.6, y), p(0, 0, 0.6, y), p(1, 1, 1, y)}, 1,
       {0, 1, 1, 1}},
      {"a run ends with its segment",
       {p(0, 0, 1, x), p(0, 0, 0.6, y), p(0, 1, 0.6, y), p(0, 1, 1, x), p(1, 2, 1, y)}, 1, {0, 0, 0, 0, 1}},
      {"pieces without a usable embedding keep their speaker and end a run",
       {p(0, 0, 1, x), p(0, 0, 0.6, y), p(0, 0, 0.6, none), p(0, 0, 0.6, y), p(0, 0, 0.6, {nan, 1, 0}),
        p(0, 0, 0.6, {0, 1}), p(0, 0, 0.6, y), p(1, 1, 1, y)},
       1,
       {0, 0, 0, 0, 0, 0, 0, 1}},
      {"the minimum is the caller's", {p(0, 0, 1, x), p(0, 0, 1, y), p(0, 0, 1, y), p(1, 1, 1, y)}, 2.5,
       {0, 0, 0, 1}},
      {"one speaker: nothing to compare", {p(0, 0, 1, x), p(0, 0, 1, y), p(0, 1, 1, z)}, 1, {0, 0, 0}},
      {"no pieces", {}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkPieceSpeakers(c.pieces, c.minSeconds), c.expected);
  }
}

TEST(CosineDistance, InfiniteWhereNoAngleExists) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FLOAT_EQ(cosineDistance(std::vector<float>{1, 0}, std::vector<float>{1, 0}), 0.0f);
  EXPECT_FLOAT_EQ(cosineDistance(std::vector<float>{1, 0}, std::vector<float>{-1, 0}), 2.0f);
  // Infinity lies above every finite threshold, so a comparison rejects these pairs without a
  // check of its own. A NaN result would make each comparison false, and the outcome would hang on
  // how the condition is written.
  EXPECT_EQ(cosineDistance(std::vector<float>{}, std::vector<float>{}), inf);
  EXPECT_EQ(cosineDistance(std::vector<float>{1, 0}, std::vector<float>{1}), inf);
  EXPECT_EQ(cosineDistance(std::vector<float>{0, 0}, std::vector<float>{1, 0}), inf);
  EXPECT_EQ(cosineDistance(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1}, std::vector<float>{1, 0}), inf);
}

}  // namespace
}  // namespace mirel::speakers::test
