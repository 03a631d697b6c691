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

std::optional<std::int64_t> trailingNumber(const std::string& label) {
  std::size_t begin = label.size();
  while (begin > 0 && label[begin - 1] >= '0' && label[begin - 1] <= '9') --begin;
  if (begin == label.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(label.data() + begin, label.data() + label.size(), value);
  if (ec != std::errc() || end != label.data() + label.size()) return std::nullopt;
  return value;
}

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
  if (!(denominator > 0) || !std::isfinite(denominator) || !std::isfinite(ab)) return inf;
  return 1.0f - ab / denominator;
}

std::vector<session::TranscriptSegment> assignSpeakerSegments(std::vector<session::TranscriptSegment> transcript,
                                                              const std::vector<session::SpeakerSegment>& speakers) {
  for (auto& segment : transcript) {
    double best = 0;
    std::optional<common::SpeakerId> chosen;
    for (const auto& speaker : speakers) {
      const double overlap = std::min(speaker.endTime, segment.endTime) - std::max(speaker.startTime, segment.startTime);
      if (overlap >= 0 && overlap > best) {
        best = overlap;
        chosen = speaker.speakerId;
      }
    }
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

std::map<common::SpeakerId, std::string> matchClusters(
    const std::map<common::SpeakerId, std::vector<float>>& clusterEmbeddings, const std::vector<NamedEmbedding>& voices,
    float threshold) {
  std::map<common::SpeakerId, std::string> result;
  if (clusterEmbeddings.empty() || voices.empty()) return result;
  logger().info("Post-hoc profile matching: %ld clusters vs %ld profiles", clusterEmbeddings.size(), voices.size());
  std::vector<bool> used(voices.size(), false);
  // std::map visits the clusters by ascending id, so the greedy pick is the
  // same on every run.
  for (const auto& [clusterId, embedding] : clusterEmbeddings) {
    float bestDistance = std::numeric_limits<float>::infinity();
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (used[i] || voices[i].embedding->size() != embedding.size()) continue;
      const float d = cosineDistance(embedding, *voices[i].embedding);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    if (best && bestDistance <= threshold) {
      result.emplace(clusterId, *voices[*best].name);
      used[*best] = true;
      logger().info("Post-hoc match: cluster %ld -> %s (distance: %s)", clusterId, *voices[*best].name,
                    seconds3(bestDistance));
    } else {
      logger().info("Post-hoc: no match for cluster %ld (best distance: %s)", clusterId, seconds3(bestDistance));
    }
  }
  return result;
}

}  // namespace mirel::speakers
