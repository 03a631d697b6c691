/*
 * Does the arithmetic on speaker labels, embeddings and time spans, with no model and no results
 * kept between calls. Clustering, the check of pieces and the matching of voices all compare
 * embeddings through cosineDistance and rely on its infinity for vectors that cannot be compared.
 * Ties are settled by a fixed order, so the same input gives the same speakers.
 */
#include "speakers/speaker_matching.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "base/logging.h"

namespace mirel::speakers {

namespace {

const base::Logger& logger() {
  static const base::Logger log("SpeakerDiarization");
  return log;
}

std::string seconds1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::string seconds3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

}  // namespace

// Reads the digits at the end of a label: "speaker_07" gives 7, while "guest" and a number too
// large for 64 bits give none.
std::optional<std::int64_t> trailingNumber(const std::string& label) {
  std::size_t begin = label.size();
  while (begin > 0 && label[begin - 1] >= '0' && label[begin - 1] <= '9') --begin;
  if (begin == label.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(label.data() + begin, label.data() + label.size(), value);
  if (ec != std::errc() || end != label.data() + label.size()) return std::nullopt;
  return value;
}

// Ids run from 0 without gaps: numbered labels in numeric order, then the others by first
// appearance, with rawNumbers indexed by id. For "s10", "guest", "s2" the ids are 1, 2, 0 and
// rawNumbers is "2", "10", "guest". Labels with equal numbers, such as "s2" and "s02", share an
// id.
LabelNumbering numberSpeakerLabels(const std::vector<std::string>& labels) {
  std::set<std::int64_t> numbers;
  std::vector<std::string> others;
  for (const auto& label : labels) {
    if (auto n = trailingNumber(label)) {
      numbers.insert(*n);
    } else if (std::find(others.begin(), others.end(), label) == others.end()) {
      others.push_back(label);
    }
  }
  LabelNumbering out;
  std::map<std::int64_t, common::SpeakerId> position;
  for (auto n : numbers) {
    position.emplace(n, static_cast<common::SpeakerId>(position.size()));
    out.rawNumbers.push_back(std::to_string(n));
  }
  for (const auto& label : labels) {
    if (auto n = trailingNumber(label)) out.ids.emplace(label, position.at(*n));
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    out.ids.emplace(others[i], static_cast<common::SpeakerId>(numbers.size() + i));
    out.rawNumbers.push_back(others[i]);
  }
  return out;
}

// One minus the cosine: 0 for the same direction, 1 for a right angle, 2 for opposite. Length does
// not count, so (1, 0) and (5, 0) are 0 apart.
float cosineDistance(std::span<const float> a, std::span<const float> b) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (a.empty() || a.size() != b.size()) return inf;
  float ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const float denominator = std::sqrt(aa) * std::sqrt(bb);
  // The negated test also catches NaN, which would break the ordering in the callers' sort and
  // nearest searches.
  if (!(denominator > 0) || !std::isfinite(denominator) || !std::isfinite(ab)) return inf;
  return 1.0f - ab / denominator;
}

// Each usable vector starts as its own cluster, and the nearest two merge until count are left.
// Labels are numbered from 0 by first appearance; unusable vectors keep -1. A count below 1 acts
// as 1, and one above the number of usable vectors merges nothing.
std::vector<int> clusterByDistance(const std::vector<std::vector<float>>& vectors, int count) {
  std::vector<int> labels(vectors.size(), -1);
  std::vector<std::size_t> usable;
  std::size_t dim = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // A vector's distance to itself is infinite when it is empty, all zero or not finite, so this
    // serves as a validity test. The first vector to pass sets the dimension, and those of another
    // size are left out.
    if (usable.empty() && std::isfinite(cosineDistance(vectors[i], vectors[i]))) dim = vectors[i].size();
    if (vectors[i].size() == dim && std::isfinite(cosineDistance(vectors[i], vectors[i]))) usable.push_back(i);
  }
  const std::size_t n = usable.size();
  if (n == 0) return labels;
  std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      d[i][j] = d[j][i] = cosineDistance(vectors[usable[i]], vectors[usable[j]]);
    }
  }
  std::vector<std::size_t> root(n), size(n, 1);
  std::vector<bool> alive(n, true);
  for (std::size_t i = 0; i < n; ++i) root[i] = i;
  const std::size_t target = static_cast<std::size_t>(std::max(count, 1));
  for (std::size_t clusters = n; clusters > target; --clusters) {
    // The nearest pair; ties to the lowest indices, so runs repeat.
    double best = std::numeric_limits<double>::infinity();
    std::size_t a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!alive[i]) continue;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (alive[j] && d[i][j] < best) {
          best = d[i][j];
          a = i;
          b = j;
        }
      }
    }
    // Average linkage: the merged cluster's distance to any other is the
    // size-weighted mean of its parts' distances.
    for (std::size_t k = 0; k < n; ++k) {
      // Both halves are written because the search reads d[i][j] with i < j, and k may lie on
      // either side of a. Sizes 2 and 1 at distances 0.3 and 0.6 give (0.6 + 0.6) / 3 = 0.4.
      if (!alive[k] || k == a || k == b) continue;
      d[a][k] = d[k][a] = (static_cast<double>(size[a]) * d[a][k] + static_cast<double>(size[b]) * d[b][k]) /
                          static_cast<double>(size[a] + size[b]);
    }
    // Grows only now, since the means above need the sizes from before the merge.
    size[a] += size[b];
    alive[b] = false;
    for (auto& r : root) {
      if (r == b) r = a;
    }
  }
  std::map<std::size_t, int> numbers;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, inserted] = numbers.try_emplace(root[i], static_cast<int>(numbers.size()));
    labels[usable[i]] = it->second;
  }
  return labels;
}

// Moves a run of pieces to another speaker when that voice is nearer and the run lasts at least
// minSeconds. The means come from the speakers as given and stay fixed, so one move cannot
// influence the next.
std::vector<int> checkPieceSpeakers(const std::vector<SpeakerPiece>& pieces, double minSeconds) {
  std::vector<int> speakers;
  speakers.reserve(pieces.size());
  for (const auto& p : pieces) speakers.push_back(p.speaker);
  // Unit vectors summed, so a loud piece weighs no more than a quiet one.
  std::map<int, std::vector<float>> means;
  std::size_t dim = 0;
  for (const auto& p : pieces) {
    if (p.speaker < 0 || !std::isfinite(cosineDistance(p.embedding, p.embedding))) continue;
    if (dim == 0) dim = p.embedding.size();
    if (p.embedding.size() != dim) continue;
    float norm = 0;
    for (float x : p.embedding) norm += x * x;
    norm = std::sqrt(norm);
    auto& mean = means[p.speaker];
    if (mean.empty()) mean.assign(dim, 0.0f);
    for (std::size_t i = 0; i < dim; ++i) mean[i] += p.embedding[i] / norm;
  }
  if (means.size() < 2) return speakers;
  // The speaker each piece is nearest to; its own unless another is strictly nearer.
  std::vector<int> nearest(speakers);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto own = means.find(pieces[i].speaker);
    // A piece with no speaker mean or no comparable embedding keeps its own speaker as nearest.
    if (own == means.end() || pieces[i].embedding.size() != dim) continue;
    float best = cosineDistance(pieces[i].embedding, own->second);
    if (!std::isfinite(best)) continue;
    for (const auto& [speaker, mean] : means) {
      const float d = cosineDistance(pieces[i].embedding, mean);
      if (d < best) {
        best = d;
        nearest[i] = speaker;
      }
    }
  }
  // Runs end with their segment. With minSeconds 1.5, neighbours of 1.0 and 0.8 seconds nearest to
  // the same other speaker add up to 1.8 and move; one of 1.0 alone stays.
  for (std::size_t begin = 0; begin < pieces.size();) {
    std::size_t end = begin + 1;
    double seconds = pieces[begin].seconds;
    while (end < pieces.size() && pieces[end].segment == pieces[begin].segment && nearest[end] == nearest[begin]) {
      seconds += pieces[end].seconds;
      ++end;
    }
    if (nearest[begin] != pieces[begin].speaker && seconds >= minSeconds) {
      for (std::size_t i = begin; i < end; ++i) speakers[i] = nearest[i];
    }
    begin = end;
  }
  return speakers;
}

std::vector<session::TranscriptSegment> assignSpeakerSegments(std::vector<session::TranscriptSegment> transcript,
                                                              const std::vector<session::SpeakerSegment>& speakers) {
  for (auto& segment : transcript) {
    double best = 0;
    std::optional<common::SpeakerId> chosen;
    for (const auto& speaker : speakers) {
      const double overlap = std::min(speaker.endTime, segment.endTime) - std::max(speaker.startTime, segment.startTime);
      // best starts at 0 and the test is strict, so spans that only touch do not count. For a
      // segment from 2 to 6, speakers at 0 to 3 and 3 to 5 overlap by 1 and 2, and the second is
      // chosen.
      if (overlap >= 0 && overlap > best) {
        best = overlap;
        chosen = speaker.speakerId;
      }
    }
    // Replaces an earlier speaker id even when nothing overlaps.
    segment.speakerId = chosen;
    if (chosen) {
      logger().debug("Segment [%s-%s] assigned to speaker %ld", seconds1(segment.startTime),
                     seconds1(segment.endTime), *chosen);
    } else {
      logger().debug("Segment [%s-%s] has no matching speaker", seconds1(segment.startTime),
                     seconds1(segment.endTime));
    }
  }
  return transcript;
}

// With threshold 0.65, if clusters 0 and 1 lie 0.30 and 0.20 from the same voice, cluster 1 takes
// it; cluster 0 gets its nearest free voice within the threshold or is absent from the result. The
// pointers in voices must stay valid during the call.
std::map<common::SpeakerId, std::string> matchClusters(
    const std::map<common::SpeakerId, std::vector<float>>& clusterEmbeddings, const std::vector<NamedEmbedding>& voices,
    float threshold) {
  std::map<common::SpeakerId, std::string> result;
  if (clusterEmbeddings.empty() || voices.empty()) return result;
  logger().info("Post-hoc profile matching: %ld clusters vs %ld profiles", clusterEmbeddings.size(), voices.size());
  struct Pair {
    float distance;
    common::SpeakerId cluster;
    std::size_t voice;
  };
  std::vector<Pair> pairs;
  // Also keeps the distances above the threshold, which pairs leaves out, for the log at the end.
  std::map<common::SpeakerId, std::vector<float>> distances;  // per cluster, per voice
  for (const auto& [clusterId, embedding] : clusterEmbeddings) {
    auto& row = distances[clusterId];
    row.assign(voices.size(), std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (voices[i].embedding->size() != embedding.size()) continue;
      row[i] = cosineDistance(embedding, *voices[i].embedding);
      if (row[i] <= threshold) pairs.push_back({row[i], clusterId, i});
    }
  }
  // Nearest pairs first, so a voice goes to the cluster closest to it even
  // when a farther one has a lower id; ties by cluster id, then voice order.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.cluster != b.cluster) return a.cluster < b.cluster;
    return a.voice < b.voice;
  });
  std::vector<bool> used(voices.size(), false);
  std::map<common::SpeakerId, float> matchedAt;
  for (const auto& p : pairs) {
    if (used[p.voice] || matchedAt.count(p.cluster)) continue;
    used[p.voice] = true;
    matchedAt.emplace(p.cluster, p.distance);
    result.emplace(p.cluster, *voices[p.voice].name);
  }
  for (const auto& [clusterId, row] : distances) {
    if (auto it = result.find(clusterId); it != result.end()) {
      logger().info("Post-hoc match: cluster %ld -> %s (distance: %s)", clusterId, it->second,
                    seconds3(matchedAt.at(clusterId)));
      continue;
    }
    // The nearest of the voices no other cluster took.
    float best = std::numeric_limits<float>::infinity();
    // A free voice within the threshold would have been matched above, so with a finite threshold
    // this distance lies beyond it, and is infinite when no comparable voice is left.
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (!used[i]) best = std::min(best, row[i]);
    }
    logger().info("Post-hoc: no match for cluster %ld (best distance: %s)", clusterId, seconds3(best));
  }
  return result;
}

}  // namespace mirel::speakers
