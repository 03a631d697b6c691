#pragma once
// The pure steps between the toolkit and the session: toolkit labels to
// speaker numbers, transcript segments to speakers, clusters to voices.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/speaker_id.h"
#include "session/speaker_segment.h"
#include "session/transcript_segment.h"

namespace mirel::speakers {

// The trailing decimal digits of a label when they fit an int64.
std::optional<std::int64_t> trailingNumber(const std::string& label);

// Speaker ids from 0 for the distinct labels: labels with a trailing number
// in ascending numeric order ("9" before "10", "a_3" and "b_3" one id), then
// the others in order of first appearance, each its own id.
struct LabelNumbering {
  std::map<std::string, common::SpeakerId> ids;
  std::vector<std::string> rawNumbers;  // the sorted raw numbers, for the log
};
LabelNumbering numberSpeakerLabels(const std::vector<std::string>& labels);

// 1 - cos(a, b); +infinity for empty vectors, different lengths, a zero
// vector or anything non-finite.
float cosineDistance(std::span<const float> a, std::span<const float> b);

// Average-linkage agglomerative clustering by cosine distance, merging the
// nearest pair until `count` clusters are left (fewer when there are fewer
// vectors). Cluster numbers from 0 in order of first appearance; -1 for a
// vector with no direction (empty, zero, other length, not finite).
std::vector<int> clusterByDistance(const std::vector<std::vector<float>>& vectors, int count);

// A stretch of one diarized segment with the embedding of its own audio.
struct SpeakerPiece {
  int speaker = -1;  // the clustering's
  int segment = 0;   // neighbouring pieces of one segment share it
  double seconds = 0;
  std::vector<float> embedding;  // empty: not checked (too short, overlapped)
};

// Each piece's speaker checked against its own voice: a piece is compared
// with the mean direction of every speaker's pieces, and a run of
// neighbouring pieces of one segment that are all nearer the same other
// speaker than their own becomes that speaker's when it lasts at least
// `minSeconds`. The speaker of every piece, in order.
std::vector<int> checkPieceSpeakers(const std::vector<SpeakerPiece>& pieces, double minSeconds);

std::vector<session::TranscriptSegment> assignSpeakerSegments(std::vector<session::TranscriptSegment> transcript,
                                                              const std::vector<session::SpeakerSegment>& speakers);

// A voice to match against: its name and embedding.
struct NamedEmbedding {
  const std::string* name;
  const std::vector<float>* embedding;
};

// (cluster, voice) pairs by ascending distance, each cluster and each voice
// at most once: a voice names the cluster nearest to it among those still
// free. Equal distances go to the lower cluster id, then the earlier voice; a
// distance equal to the threshold matches.
std::map<common::SpeakerId, std::string> matchClusters(
    const std::map<common::SpeakerId, std::vector<float>>& clusterEmbeddings, const std::vector<NamedEmbedding>& voices,
    float threshold);

}  // namespace mirel::speakers
