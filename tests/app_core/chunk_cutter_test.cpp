// The chunk cutter and the join of overlapping chunk texts, over scripted
// "speech": words are tone bursts at a script's times, and a transcriber
// that knows the script hears the words each chunk covers (a word cut short
// comes out as a piece of it, as a real model gives a broken word). Fed in
// 0.1 s blocks like the pipeline feeds it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "app/core/pending_audio.h"
#include "transcription/audio_chunker.h"
#include "transcription/overlap_text.h"

namespace mirel::app {
namespace {

constexpr int kRate = 16000;
constexpr std::size_t kBlock = 1600;
constexpr std::size_t kMark = PendingAudio::kChunkSamples;

const char* const kWords[] = {"alpha", "bravo",  "charlie", "delta",  "echo",    "foxtrot", "golf",
                              "hotel", "india",  "juliet",  "kilo",   "lima",    "mike",    "november",
                              "oscar", "papa",   "quebec",  "romeo",  "sierra",  "tango",   "uniform",
                              "victor", "whiskey", "xray",  "yankee", "zulu"};

struct Spoken {
  std::string word;
  std::size_t begin, end;  // samples
};

// A script: each step is a word's length and the pause after it, in seconds.
struct Script {
  std::vector<float> audio;
  std::vector<Spoken> words;
};

Script speak(const std::vector<std::pair<double, double>>& steps, double lead = 0.0) {
  Script s;
  s.audio.assign(static_cast<std::size_t>(lead * kRate), 0.0f);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto n = static_cast<std::size_t>(steps[i].first * kRate);
    const std::size_t begin = s.audio.size();
    // A voiced sound: a tone whose loudness swells and falls, never silent inside.
    const double f = 180.0 + 20.0 * static_cast<double>(i % 7);
    for (std::size_t t = 0; t < n; ++t) {
      const double envelope = 0.6 + 0.4 * std::sin(M_PI * static_cast<double>(t) / static_cast<double>(n));
      s.audio.push_back(static_cast<float>(0.2 * envelope * std::sin(2 * M_PI * f * static_cast<double>(t) / kRate)));
    }
    s.words.push_back({kWords[i % std::size(kWords)], begin, s.audio.size()});
    s.audio.resize(s.audio.size() + static_cast<std::size_t>(steps[i].second * kRate), 0.0f);
  }
  return s;
}

// What a model makes of recording samples [from, to): whole words, and a
// piece of a word the range cuts (its first or last three letters).
std::string hear(const Script& script, std::size_t from, std::size_t to) {
  std::string text;
  for (const Spoken& w : script.words) {
    const std::size_t a = std::max(from, w.begin), b = std::min(to, w.end);
    if (b <= a) continue;
    const double covered = static_cast<double>(b - a) / static_cast<double>(w.end - w.begin);
    std::string heard;
    if (covered >= 0.75) {
      heard = w.word;
    } else if (covered >= 0.25) {
      heard = w.begin >= from ? w.word.substr(0, 3) : w.word.substr(w.word.size() - 3);
    }
    if (heard.empty()) continue;
    if (!text.empty()) text += ' ';
    text += heard;
  }
  return text;
}

struct Segment {
  PendingAudio::Chunk chunk;
  std::string text;
};

// Feeds the script through the cutter and takes the tail at the end, as a
// recording does; each chunk is heard and joined to the one before, whose
// stored end the join may replace.
std::vector<Segment> record(const Script& script) {
  PendingAudio pending;
  std::vector<Segment> out;
  std::string previous;
  auto take = [&](PendingAudio::Chunk chunk) {
    const auto first = static_cast<std::size_t>(std::llround(chunk.start * kRate)) - chunk.overlapSamples;
    std::string text = hear(script, first, first + chunk.samples.size());
    const std::string raw = text;
    if (chunk.overlapRepeatsSpeech && !out.empty()) {
      transcription::OverlapJoin join = transcription::joinOverlap(previous, raw);
      text = std::move(join.next);
      if (auto end = transcription::keptEnd(out.back().text, previous, join.previousKept)) out.back().text = *end;
    }
    previous = raw;
    out.push_back({std::move(chunk), std::move(text)});
  };
  for (std::size_t at = 0; at < script.audio.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, script.audio.size() - at);
    pending.append(std::span<const float>(script.audio.data() + at, n), static_cast<std::int64_t>(at));
    if (auto chunk = pending.cutChunk()) take(std::move(*chunk));
  }
  if (auto tail = pending.tail()) take(std::move(*tail));
  return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

enum class Expect { inPause, onMarkWithOverlap, inAGapWithOverlap, onMarkInAPause, onMarkWithoutOverlap };

struct CutterCase {
  const char* name;
  Script script;
  Expect firstCut;
  std::size_t joins;  // chunks before the tail, at least
};

Script pauseNearTheMark() {
  // 4.55 s of words, a 0.3 s pause, more words: the pause holds 4.55-4.85 s.
  std::vector<std::pair<double, double>> steps;
  for (int i = 0; i < 13; ++i) steps.push_back({0.35, 0.0});
  steps.back().second = 0.3;
  for (int i = 0; i < 50; ++i) steps.push_back({0.35, i % 13 == 12 ? 0.3 : 0.0});
  return speak(steps);
}

Script unbrokenSpeech() {
  // Words of varied lengths without a pause for 23 s: every mark falls in a word.
  std::vector<std::pair<double, double>> steps;
  for (int i = 0; i < 70; ++i) steps.push_back({0.27 + 0.04 * (i % 4), 0.0});
  return speak(steps, 0.0);
}

Script shortGapsOnly() {
  // Words 0.1-0.15 s apart, as in steady speech: no gap is a safe join.
  std::vector<std::pair<double, double>> steps;
  for (int i = 0; i < 60; ++i) steps.push_back({0.3 + 0.03 * (i % 3), 0.1 + 0.025 * (i % 3)});
  return speak(steps, 0.0);
}

Script silence() {
  Script s;
  s.audio.assign(21 * kRate + 700, 0.0f);
  return s;
}

Script speechThenSilenceOverTheMark() {
  std::vector<std::pair<double, double>> steps;
  for (int i = 0; i < 12; ++i) steps.push_back({0.35, 0.0});
  steps.back().second = 3.0;
  for (int i = 0; i < 10; ++i) steps.push_back({0.35, 0.0});
  return speak(steps);
}

class ChunkCutter : public ::testing::TestWithParam<CutterCase> {};

TEST_P(ChunkCutter, CutsWhereExpectedTilesTheRecordingAndKeepsEveryWordOnce) {
  const CutterCase& c = GetParam();
  const std::vector<Segment> segments = record(c.script);
  ASSERT_GE(segments.size(), c.joins + 1);

  const PendingAudio::Chunk& first = segments.front().chunk;
  const PendingAudio::Chunk& second = segments[1].chunk;
  switch (c.firstCut) {
    case Expect::inPause: {
      ASSERT_GE(first.samples.size(), kMark - PendingAudio::kCutSearchSamples);
      ASSERT_LT(first.samples.size(), kMark);
      bool insidePause = true;
      for (const Spoken& w : c.script.words)
        if (w.begin < first.samples.size() && first.samples.size() < w.end) insidePause = false;
      EXPECT_TRUE(insidePause) << "cut at sample " << first.samples.size();
      // The next chunk hears the pause's part before the cut again, no word.
      EXPECT_GT(second.overlapSamples, 0u);
      EXPECT_LE(second.overlapSamples, PendingAudio::kOverlapSamples);
      EXPECT_FALSE(second.overlapRepeatsSpeech);
      const std::size_t leadFrom = first.samples.size() - second.overlapSamples;
      for (const Spoken& w : c.script.words)
        EXPECT_FALSE(w.begin < first.samples.size() && leadFrom < w.end) << w.word << " in the quiet lead";
      break;
    }
    case Expect::onMarkWithOverlap:
      EXPECT_EQ(first.samples.size(), kMark);
      EXPECT_EQ(second.overlapSamples, PendingAudio::kOverlapSamples);
      EXPECT_TRUE(second.overlapRepeatsSpeech);
      break;
    case Expect::inAGapWithOverlap: {
      // Steady speech: in a gap of the last half second, and the next chunk
      // starts in the gap before a word some half second earlier.
      ASSERT_GE(first.samples.size(), kMark - transcription::AudioChunker::kWordGapSearchSamples);
      ASSERT_LT(first.samples.size(), kMark);
      const std::size_t leadFrom = first.samples.size() - second.overlapSamples;
      for (const Spoken& w : c.script.words) {
        EXPECT_FALSE(w.begin < first.samples.size() && first.samples.size() < w.end) << "cut through " << w.word;
        EXPECT_FALSE(w.begin < leadFrom && leadFrom < w.end) << "the next chunk starts inside " << w.word;
      }
      EXPECT_GE(second.overlapSamples, transcription::AudioChunker::kShortestOverlapSamples);
      EXPECT_LE(second.overlapSamples, transcription::AudioChunker::kLongestOverlapSamples);
      EXPECT_TRUE(second.overlapRepeatsSpeech);
      break;
    }
    case Expect::onMarkInAPause:
      // A pause that reaches the mark: the cut on it, and the next chunk hears
      // the pause's last half second again.
      EXPECT_EQ(first.samples.size(), kMark);
      EXPECT_EQ(second.overlapSamples, PendingAudio::kOverlapSamples);
      EXPECT_FALSE(second.overlapRepeatsSpeech);
      break;
    case Expect::onMarkWithoutOverlap:
      EXPECT_EQ(first.samples.size(), kMark);
      EXPECT_EQ(second.overlapSamples, 0u);
      break;
  }

  // The chunks' own times tile the recording: no gap, no overlap.
  EXPECT_DOUBLE_EQ(segments.front().chunk.start, 0.0);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    EXPECT_DOUBLE_EQ(segments[i].chunk.start, segments[i - 1].chunk.end) << "segment " << i;
    EXPECT_LT(segments[i].chunk.start, segments[i].chunk.end);
  }
  EXPECT_DOUBLE_EQ(segments.back().chunk.end, static_cast<double>(c.script.audio.size()) / kRate);
  for (const Segment& s : segments) {
    EXPECT_LE(s.chunk.samples.size(), kMark + s.chunk.overlapSamples);
    // The overlap adds at most three quarters of a second to a chunk's work.
    EXPECT_LE(s.chunk.overlapSamples, transcription::AudioChunker::kLongestOverlapSamples);
  }

  // Each spoken word once, in order; what else the joined text holds are
  // pieces of cut words.
  std::set<std::string> vocabulary(std::begin(kWords), std::end(kWords));
  std::vector<std::string> spoken, kept, pieces;
  for (const Spoken& w : c.script.words) spoken.push_back(w.word);
  std::string joined;
  for (const Segment& s : segments) {
    joined += s.text + " | ";
    for (const auto& w : wordsOf(s.text)) (vocabulary.count(w) ? kept : pieces).push_back(w);
  }
  EXPECT_EQ(kept, spoken) << joined;
  // A word a cut split is kept whole, from the chunk that heard it whole.
  EXPECT_TRUE(pieces.empty()) << joined;

  // A whole buffer is cut where the recording was.
  const auto whole = transcription::AudioChunker::split(c.script.audio);
  ASSERT_EQ(whole.size(), segments.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(whole[i].end - whole[i].begin, segments[i].chunk.samples.size());
    EXPECT_EQ(whole[i].fresh - whole[i].begin, segments[i].chunk.overlapSamples);
    EXPECT_EQ(whole[i].overlapRepeatsSpeech, segments[i].chunk.overlapRepeatsSpeech);
    EXPECT_DOUBLE_EQ(static_cast<double>(whole[i].fresh) / kRate, segments[i].chunk.start);
    EXPECT_DOUBLE_EQ(static_cast<double>(whole[i].end) / kRate, segments[i].chunk.end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ChunkCutter,
    ::testing::Values(CutterCase{"pauseNearTheMark", pauseNearTheMark(), Expect::inPause, 4},
                      CutterCase{"unbrokenSpeech", unbrokenSpeech(), Expect::onMarkWithOverlap, 4},
                      CutterCase{"shortGapsOnly", shortGapsOnly(), Expect::inAGapWithOverlap, 4},
                      CutterCase{"silence", silence(), Expect::onMarkWithoutOverlap, 4},
                      CutterCase{"silenceOverTheMark", speechThenSilenceOverTheMark(), Expect::onMarkInAPause, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkCutter, FindsTheLongestPauseOfTheLastTwoAndAHalfSecondsAndIgnoresOneBeforeThem) {
  std::vector<float> audio(kMark);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(2 * M_PI * 200.0 * i / kRate);
  auto silent = [&](std::size_t from, std::size_t to) { std::fill(audio.begin() + from, audio.begin() + to, 0.0f); };
  silent(34000, 39000);  // before the last 2.5 s: not a candidate
  silent(66000, 66640);  // 40 ms
  silent(70400, 74400);  // 250 ms, frames 200-212 of the chunk
  silent(76000, 76700);  // 40 ms, the latest
  const PendingAudio::Cut cut = PendingAudio::findCut(audio);
  EXPECT_TRUE(cut.inPause);
  EXPECT_GE(cut.at, 70400u);
  EXPECT_LE(cut.at, 74400u);

  // A sentence's end two seconds before the mark outlasts the gaps between
  // the next sentence's words in the last second: the join falls there.
  std::vector<float> sentence = audio;
  std::fill(sentence.begin() + 48000, sentence.begin() + 52800, 0.0f);  // 300 ms
  const PendingAudio::Cut early = PendingAudio::findCut(sentence);
  EXPECT_TRUE(early.inPause);
  EXPECT_GE(early.at, 48000u);
  EXPECT_LE(early.at, 52800u);

  // Quiet but not silent counts as a pause: -26 dB under the chunk.
  std::vector<float> soft = audio;
  for (std::size_t i = 70400; i < 74400; ++i) soft[i] = 0.01f * std::sin(2 * M_PI * 200.0 * i / kRate);
  EXPECT_TRUE(PendingAudio::findCut(soft).inPause);
  // Loudness that only dips by half is speech.
  for (std::size_t i = 0; i < soft.size(); ++i) soft[i] = (i / 3200 % 2 ? 0.1f : 0.2f) * std::sin(2 * M_PI * 200.0 * i / kRate);
  const PendingAudio::Cut speech = PendingAudio::findCut(soft);
  EXPECT_FALSE(speech.inPause);
  EXPECT_EQ(speech.at, kMark);

  // Gaps between words, or inside one, up to 0.19 s: steady speech, cut on the mark.
  std::vector<float> gaps(kMark);
  for (std::size_t i = 0; i < gaps.size(); ++i) gaps[i] = 0.2f * std::sin(2 * M_PI * 200.0 * i / kRate);
  for (std::size_t from = 42000; from + 3040 < kMark; from += 9000) std::fill(gaps.begin() + from, gaps.begin() + from + 3040, 0.0f);
  const PendingAudio::Cut steady = PendingAudio::findCut(gaps);
  EXPECT_FALSE(steady.inPause);
  EXPECT_EQ(steady.at, kMark);
  // A gap in the last half second: the cut falls in it, still in speech.
  std::fill(gaps.begin() + 76800, gaps.begin() + 78400, 0.0f);  // 100 ms
  const PendingAudio::Cut between = PendingAudio::findCut(gaps);
  EXPECT_FALSE(between.inPause);
  EXPECT_EQ(between.at, 77600u);
}

struct JoinCase {
  const char* previous;
  const char* next;
  const char* kept;  // what stays of `previous`
  const char* joined;  // what follows it
};

class OverlapJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(OverlapJoin, KeepsEveryWordOnce) {
  const JoinCase& c = GetParam();
  const transcription::OverlapJoin join = transcription::joinOverlap(c.previous, c.next);
  EXPECT_EQ(std::string(c.previous).substr(0, join.previousKept), c.kept);
  EXPECT_EQ(join.next, c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OverlapJoin,
    ::testing::Values(
        // Plain repeats, compared without case or punctuation.
        JoinCase{"Second, Maria will update the", "the documentation.", "Second, Maria will update the", "documentation."},
        JoinCase{"will update the documentation.", "The documentation. Third, we", "will update the documentation.",
                 "Third, we"},
        JoinCase{"the plan for the", "the budget", "the plan for the", "budget"},
        // The start of a word the cut split ends the first text: the second heard it whole.
        JoinCase{"Maria will update the docu", "the documentation today", "Maria will update the", "documentation today"},
        JoinCase{"we will update the docu", "date the documentation", "we will update the", "documentation"},
        JoinCase{"alpha bravo cha", "avo charlie delta", "alpha bravo", "charlie delta"},
        JoinCase{"I have ask", "asked everyone to send", "I have", "asked everyone to send"},
        JoinCase{"for the new app.", "application. Case two", "for the new", "application. Case two"},
        // The end of a word the chunk's start clipped opens the second text.
        JoinCase{"Maria will update the", "ria will update the documents", "Maria will update the", "documents"},
        JoinCase{"update the documentation", "tion. Third, we", "update the documentation", "Third, we"},
        // After the last word both heard alike, the second text's words stand.
        JoinCase{"we will send the reports", "the report to the team", "we will send the", "report to the team"},
        // One short word in common with a word on either side of it that the
        // other text lacks is chance, not the overlap.
        JoinCase{"ten people from the evening.", "If the test goes well", "ten people from the evening.",
                 "If the test goes well"},
        // A phrase said twice: the overlap is the end of the first text only.
        JoinCase{"ten people from the morning shift and ten", "ten people from the evening shift. If",
                 "ten people from the morning shift and ten", "people from the evening shift. If"},
        // Nothing agrees: both unchanged, pieces of other words included.
        JoinCase{"the meeting is over", "Thank you all", "the meeting is over", "Thank you all"},
        JoinCase{"turn left at the", "corner and walk", "turn left at the", "corner and walk"},
        JoinCase{"we are going", "nothing else", "we are going", "nothing else"},
        JoinCase{"", "first words", "", "first words"},
        JoinCase{"last words", "", "last words", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(OverlapJoin, TheStoredEndLosesOnlyWhatTheJoinReplaced) {
  const std::string previous = "Maria will update the docu";
  const std::size_t kept = transcription::joinOverlap(previous, "the documentation").previousKept;
  // The stored text is the end of the chunk's text (its start joined the chunk before).
  EXPECT_EQ(transcription::keptEnd("update the docu", previous, kept), "update the");
  EXPECT_EQ(transcription::keptEnd(previous, previous, kept), "Maria will update the");
  // Edited since, or nothing would be left: unchanged.
  EXPECT_EQ(transcription::keptEnd("update the DOCS", previous, kept), std::nullopt);
  EXPECT_EQ(transcription::keptEnd("docu", previous, kept), std::nullopt);
  EXPECT_EQ(transcription::keptEnd("the docu", previous, previous.size()), std::nullopt);
}

}  // namespace
}  // namespace mirel::app
