/*
 * Loads recorded samples and their known turns from the fixture folder, and scores a diarization
 * result against those turns. Scoring paints both sides onto a shared grid of frames, one bit per
 * voice or speaker, so overlapping speech is counted by comparing bits. Speaker ids carry no
 * meaning of their own, so they are first matched one-to-one with voices, and confusion, the
 * mapping and the turn shares all follow from that match.
 */
#include "real_voices.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace mirel::test {

namespace {

constexpr double kFrame = 0.01;

// Rounds to the nearest frame, so 1.014 s is frame 101 and 1.016 s is frame 102.
long frameOf(double seconds) { return std::lround(seconds / kFrame); }

}  // namespace

std::filesystem::path realSpeakerModels() { return MIREL_REAL_SPEAKER_MODELS_DIR; }
std::filesystem::path realVoices() { return MIREL_REAL_VOICES_DIR; }

std::vector<float> readVoiceSamples(const std::string& name) {
  const auto path = realVoices() / (name + ".f32");
  // Opening at the end makes tellg() give the file's size; the seek below returns to the start
  // before reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("missing " + path.string() + " (built by the mirel_real_speakers target)");
  const auto bytes = static_cast<std::size_t>(in.tellg());
  // Integer division drops a trailing partial sample: 10 bytes give 2 floats.
  std::vector<float> samples(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  if (samples.empty() || !in) throw std::runtime_error("cannot read " + path.string());
  return samples;
}

std::vector<Turn> readTurns(const std::string& name) {
  const auto path = realVoices() / (name + ".turns");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing " + path.string());
  std::vector<Turn> turns;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Turn t;
    // A line without two numbers and a word, such as a blank one, is skipped rather than reported.
    if (fields >> t.start >> t.end >> t.voice) turns.push_back(t);
  }
  if (turns.empty()) throw std::runtime_error("no turns in " + path.string());
  return turns;
}

DiarizationScore scoreDiarization(const std::vector<Turn>& reference,
                                  const std::vector<session::SpeakerSegment>& hypothesis) {
  // The grid must reach the latest end on either side, because the loops below index it up to each
  // end without another bounds check.
  long frames = 0;
  for (const auto& t : reference) frames = std::max(frames, frameOf(t.end));
  for (const auto& s : hypothesis) frames = std::max(frames, frameOf(s.endTime));
  std::vector<std::string> voices;
  for (const auto& t : reference) {
    if (std::find(voices.begin(), voices.end(), t.voice) == voices.end()) voices.push_back(t.voice);
  }
  std::vector<common::SpeakerId> speakers;
  for (const auto& s : hypothesis) {
    if (std::find(speakers.begin(), speakers.end(), s.speakerId) == speakers.end()) speakers.push_back(s.speakerId);
  }
  // Who speaks in each frame, as bit sets over the voices and the speakers.
  std::vector<std::uint64_t> ref(static_cast<std::size_t>(frames), 0), hyp(static_cast<std::size_t>(frames), 0);
  for (const auto& t : reference) {
    const auto bit = std::uint64_t{1} << (std::find(voices.begin(), voices.end(), t.voice) - voices.begin());
    // The end frame is excluded, so a turn from 1.00 to 1.50 s sets frames 100 to 149 and
    // back-to-back turns don't overlap.
    for (long f = std::max(0L, frameOf(t.start)); f < frameOf(t.end); ++f) ref[static_cast<std::size_t>(f)] |= bit;
  }
  for (const auto& s : hypothesis) {
    const auto bit = std::uint64_t{1} << (std::find(speakers.begin(), speakers.end(), s.speakerId) - speakers.begin());
    for (long f = std::max(0L, frameOf(s.startTime)); f < frameOf(s.endTime); ++f) hyp[static_cast<std::size_t>(f)] |= bit;
  }
  // Frames where speaker i and voice j speak together.
  std::vector<std::vector<long>> together(speakers.size(), std::vector<long>(voices.size(), 0));
  DiarizationScore score;
  long missed = 0, falseAlarm = 0, matchable = 0, refTotal = 0;
  for (std::size_t f = 0; f < ref.size(); ++f) {
    const int r = __builtin_popcountll(ref[f]);
    const int h = __builtin_popcountll(hyp[f]);
    refTotal += r;
    // With two voices and one speaker in a frame, one is missed and one is matchable; whether the
    // matchable one is the right speaker is settled after the mapping.
    missed += std::max(0, r - h);
    falseAlarm += std::max(0, h - r);
    matchable += std::min(r, h);
    for (std::size_t i = 0; i < speakers.size(); ++i) {
      if (!(hyp[f] >> i & 1)) continue;
      for (std::size_t j = 0; j < voices.size(); ++j) together[i][j] += static_cast<long>(ref[f] >> j & 1);
    }
  }
  // The one-to-one mapping with the most frames in common, by trying them all
  // (a handful of speakers).
  std::vector<int> chosen(speakers.size(), -1), best;
  long bestMatched = -1;
  std::vector<bool> taken(voices.size(), false);
  // Gives speaker i no voice, then each free voice in turn, undoing each choice on return. Picking
  // the largest overlap first could lose: with overlaps {50, 40} and {45, 0}, it gets 50, while
  // this finds 40 + 45 = 85.
  std::function<void(std::size_t, long)> search = [&](std::size_t i, long matched) {
    if (i == speakers.size()) {
      // Starting from -1 lets even a total of 0 fill `best`. On a tie the earlier find stays, and
      // since "no voice" is tried first, a speaker who shares no frames with any voice stays
      // unmapped.
      if (matched > bestMatched) {
        bestMatched = matched;
        best = chosen;
      }
      return;
    }
    search(i + 1, matched);
    for (std::size_t j = 0; j < voices.size(); ++j) {
      if (taken[j]) continue;
      taken[j] = true;
      chosen[i] = static_cast<int>(j);
      search(i + 1, matched + together[i][j]);
      chosen[i] = -1;
      taken[j] = false;
    }
  };
  search(0, 0);
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    if (best[i] >= 0) score.mapping.emplace(speakers[i], voices[static_cast<std::size_t>(best[i])]);
  }
  for (const auto& t : reference) {
    const auto voice = static_cast<int>(std::find(voices.begin(), voices.end(), t.voice) - voices.begin());
    const auto speaker = std::find(best.begin(), best.end(), voice);
    long frames = 0, covered = 0;
    for (long f = std::max(0L, frameOf(t.start)); f < frameOf(t.end); ++f, ++frames) {
      // A voice that no speaker was mapped to covers nothing, so its turns score 0.
      if (speaker != best.end() && (hyp[static_cast<std::size_t>(f)] >> (speaker - best.begin()) & 1)) ++covered;
    }
    // A turn too short to fill a frame counts as fully covered.
    score.turnShares.push_back(frames > 0 ? static_cast<double>(covered) / static_cast<double>(frames) : 1.0);
  }
  score.missed = static_cast<double>(missed) * kFrame;
  score.falseAlarm = static_cast<double>(falseAlarm) * kFrame;
  // Matchable speech that the best mapping doesn't explain: 100 matchable and 85 matched frames
  // give 0.15 s.
  score.confusion = static_cast<double>(matchable - bestMatched) * kFrame;
  score.referenceSpeech = static_cast<double>(refTotal) * kFrame;
  // False alarms can push the rate above 1; without reference speech it is 0 whatever the
  // hypothesis holds.
  score.errorRate = refTotal > 0 ? (score.missed + score.falseAlarm + score.confusion) / score.referenceSpeech : 0;
  return score;
}

}  // namespace mirel::test
