// How Whisper hears a recording's chunks as they come: a chunk cut in speech
// after the seconds before it, their words given but the last moment's. An
// engine that knows where every word was said (the samples carry their own
// index) stands in for Whisper, hearing right or wrong near a clip's edges.
#include "transcription/live_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "transcription/overlap_text.h"

namespace mirel::transcription {
namespace {

constexpr double kRate = 16000.0;

// A word said at a time, in seconds of the recording.
struct Said {
  double time;
  std::string word;
};

// Words every 0.4 s, "w0" .. "wN", over `seconds`.
std::vector<Said> steadySpeech(double seconds) {
  std::vector<Said> said;
  for (int i = 0; i * 0.4 + 0.2 < seconds; ++i) said.push_back({i * 0.4 + 0.2, "w" + std::to_string(i)});
  return said;
}

// The samples hold their own index, so the engine knows where a clip lies.
std::vector<float> indexed(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i);
  return samples;
}

// How the stand-in hears a word `fromStart` seconds after its clip's start
// and `toEnd` seconds before its end.
using Hearing = std::function<std::string(const std::string& word, double fromStart, double toEnd)>;

struct Recorded {
  std::vector<std::string> prompts;
  std::vector<double> clipStarts;
};

std::string allWords(const std::vector<std::string>& segments) {
  std::string text;
  for (const auto& s : segments) text += (text.empty() ? "" : " ") + s;
  return text;
}

std::string expected(const std::vector<Said>& said) {
  std::string text;
  for (const auto& s : said) text += (text.empty() ? "" : " ") + s.word;
  return text;
}

// Hears as Whisper does after given words: it finds where they end in the
// clip (by what was said, wherever the clip starts) and hears on from there.
// With `oneSegment`, all it hears is one segment, and when words were
// given it is timed from the clip's start, as Whisper times one that goes on
// from them.
LiveContext::Engine givenStandIn(const std::vector<Said>& said, Hearing hearing, Recorded& recorded,
                                 std::vector<std::string>& givens, bool oneSegment = false) {
  return [said, hearing, &recorded, &givens, oneSegment](std::span<const float> clip, const std::string& prompt,
                                                         const std::string& given) {
    const double start = clip.empty() ? 0 : clip.front() / kRate;
    const double end = start + static_cast<double>(clip.size()) / kRate;
    recorded.prompts.push_back(prompt);
    recorded.clipStarts.push_back(start);
    givens.push_back(given);
    const std::string lastGiven = given.substr(given.find_last_of(' ') == std::string::npos ? 0 : given.find_last_of(' ') + 1);
    bool after = given.empty();
    std::vector<WhisperPipeline::TimedText> heard;
    for (const auto& s : said) {
      if (s.time < start - 0.3 || s.time >= end) continue;
      if (!after) {
        after = s.word == lastGiven;
        continue;
      }
      if (s.time < start) continue;
      const std::string word = hearing(s.word, start > 0 ? s.time - start : 99.0, end - s.time);
      if (!word.empty()) heard.push_back({s.time - start - 0.1, s.time - start + 0.1, " " + word});
    }
    if (oneSegment && !heard.empty()) {
      WhisperPipeline::TimedText all{given.empty() ? heard.front().start : 0.0, heard.back().end, ""};
      for (const auto& h : heard) all.text += h.text;
      heard = {all};
    }
    return heard;
  };
}

// As the application keeps a recording's segments: the first chunk (and any
// cut in a pause) heard on its own, the others after the seconds before
// them; the words heard again leave the latest stored segment.
std::vector<std::string> recordGiven(LiveContext& context, const LiveContext::Engine& engine, double seconds,
                                     std::size_t overlap, const std::set<std::size_t>& inPauses = {}) {
  const std::vector<float> audio = indexed(static_cast<std::size_t>(seconds * kRate));
  std::vector<std::string> segments;
  for (std::size_t fresh = 0, k = 0; fresh < audio.size(); fresh += 80000, ++k) {
    const bool alone = fresh == 0 || inPauses.contains(k);
    // A cut in a pause has only quiet to hear again: none here.
    const std::size_t begin = alone ? fresh : fresh - std::min(fresh, overlap);
    const std::size_t end = std::min(audio.size(), fresh + 80000);
    const std::span<const float> chunk(audio.data() + begin, end - begin);
    if (alone) {
      const auto timed = engine(chunk, "", "");
      std::string text;
      for (const auto& t : timed) text += (text.empty() ? "" : " ") + t.text.substr(1);
      context.remember(chunk, fresh - begin, timed, !text.empty());
      if (!text.empty()) segments.push_back(text);
      continue;
    }
    const auto heard = context.hear(engine, chunk, fresh - begin, false);
    if (heard.beforeKept < heard.before.size()) {
      EXPECT_FALSE(segments.empty());
      if (auto kept = keptEnd(segments.back(), heard.before, heard.beforeKept)) {
        segments.back() = *kept;
      } else {
        ADD_FAILURE() << "the words heard again are not the latest segment's end: \"" << segments.back() << "\" of \""
                      << heard.before << "\" keeping " << heard.beforeKept;
      }
    }
    if (!heard.text.empty()) segments.push_back(heard.text);
  }
  return segments;
}

TEST(LiveContextTest, EveryWordOnceWhateverTheEngineMakesOfAClipsEdges) {
  struct Case {
    const char* name;
    Hearing hearing;
  };
  const Case cases[] = {
      {"right everywhere", [](const std::string& w, double, double) { return w; }},
      {"wrong in the last 0.5 s", [](const std::string& w, double, double toEnd) { return toEnd < 0.5 ? w + "x" : w; }},
      {"missed in the last 0.5 s", [](const std::string& w, double, double toEnd) { return toEnd < 0.5 ? "" : w; }},
      {"wrong in the first 0.5 s", [](const std::string& w, double fromStart, double) { return fromStart < 0.5 ? "uh" + w : w; }},
  };
  const auto said = steadySpeech(29.0);
  for (const auto& c : cases) {
    for (std::size_t overlap : {std::size_t(0), std::size_t(8000)}) {
      for (const std::set<std::size_t>& inPauses : {std::set<std::size_t>{}, std::set<std::size_t>{2}}) {
       for (bool oneSegment : {false, true}) {
        // Only steady speech is cut in words; a cut in a pause has none near it.
        if (!inPauses.empty() && &c != &cases[0]) continue;
        SCOPED_TRACE(std::string(c.name) + (overlap ? ", half a second heard again" : "") +
                     (inPauses.empty() ? "" : ", the third chunk cut in a pause") +
                     (oneSegment ? ", one segment a clip" : ""));
        LiveContext context;
        Recorded recorded;
        std::vector<std::string> givens;
        const auto segments =
            recordGiven(context, givenStandIn(said, c.hearing, recorded, givens, oneSegment), 31.0, overlap, inPauses);
        EXPECT_EQ(allWords(segments), expected(said));
        for (std::size_t k = 1; k < givens.size(); ++k) {
          if (inPauses.contains(k)) continue;
          // Given: the words of the seconds before the cut but its last one.
          EXPECT_FALSE(givens[k].empty()) << k;
          EXPECT_LT(givens[k].size(), 80u) << k;
        }
       }
      }
    }
  }
}

TEST(LiveContextTest, ThePromptIsTheTextBeforeTheGivenWords) {
  const auto said = steadySpeech(21.0);
  LiveContext context;
  Recorded recorded;
  std::vector<std::string> givens;
  const auto right = [](const std::string& w, double, double) { return w; };
  recordGiven(context, givenStandIn(said, right, recorded, givens), 21.0, 0);
  ASSERT_EQ(givens.size(), 5u);
  for (std::size_t k = 2; k < givens.size(); ++k) {
    // Prompt, given words and what is heard after them are the text in order.
    const std::string start = recorded.prompts[k].empty() ? givens[k] : recorded.prompts[k] + " " + givens[k];
    EXPECT_EQ(expected(said).rfind(start, 0), 0u) << k << ": " << start;
    // The clip starts just before its first given word.
    const auto first = givens[k].substr(0, givens[k].find(' '));
    for (const auto& s : said)
      if (s.word == first) EXPECT_NEAR(recorded.clipStarts[k], s.time - LiveContext::kWordLeadSeconds, 1e-3) << k;
  }
}

TEST(LiveContextTest, AChunkWithoutWordsLeavesTheTextAsItWas) {
  std::vector<Said> said;
  for (const auto& s : steadySpeech(21.0))
    if (s.time < 5.0 || s.time >= 10.0) said.push_back(s);
  LiveContext context;
  Recorded recorded;
  std::vector<std::string> givens;
  const auto right = [](const std::string& w, double, double) { return w; };
  const auto segments = recordGiven(context, givenStandIn(said, right, recorded, givens), 21.0, 0);
  EXPECT_EQ(allWords(segments), expected(said));
}

}  // namespace
}  // namespace mirel::transcription
