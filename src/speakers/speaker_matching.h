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

std::vector<session::TranscriptSegment> assignSpeakerSegments(std::vector<session::TranscriptSegment> transcript,
                                                              const std::vector<session::SpeakerSegment>& speakers);

// A voice to match against: its name and embedding.
struct NamedEmbedding {
  const std::string* name;
  const std::vector<float>* embedding;
};

// Greedy by ascending cluster id; each voice names at most one cluster; the
// first of equal distances wins; a distance equal to the threshold matches.
std::map<common::SpeakerId, std::string> matchClusters(
    const std::map<common::SpeakerId, std::vector<float>>& clusterEmbeddings, const std::vector<NamedEmbedding>& voices,
    float threshold);

}  // namespace mirel::speakers
