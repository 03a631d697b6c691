// How Whisper hears a recording's chunks as they come: each after the
// seconds before it, the chunk before heard again. An engine that knows
// where every word was said (the samples carry their own index) stands in
// for Whisper, hearing right or wrong near a clip's edges.
#include "transcription/live_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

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

LiveContext::Engine standIn(const std::vector<Said>& said, Hearing hearing, Recorded& recorded) {
  return [said, hearing, &recorded](std::span<const float> clip, const std::string& prompt) {
    const double start = clip.empty() ? 0 : clip.front() / kRate;
    const double end = start + static_cast<double>(clip.size()) / kRate;
    recorded.prompts.push_back(prompt);
    recorded.clipStarts.push_back(start);
    std::vector<WhisperPipeline::TimedText> heard;
    for (const auto& s : said) {
      if (s.time < start || s.time >= end) continue;
      // The recording's own start is heard whole.
      const std::string word = hearing(s.word, start > 0 ? s.time - start : 99.0, end - s.time);
      if (!word.empty()) heard.push_back({s.time - start - 0.1, s.time - start + 0.1, " " + word});
    }
    return heard;
  };
}

// The segments as the application keeps them: each chunk's text appended,
// the texts heard again put in place of what the segments before held.
std::vector<std::string> recordLive(LiveContext& context, const LiveContext::Engine& engine, double seconds,
                                    std::size_t overlap, bool firstOnItsOwn = false) {
  const std::vector<float> audio = indexed(static_cast<std::size_t>(seconds * kRate));
  std::vector<std::string> segments;
  std::optional<std::size_t> last, latestBefore;
  for (std::size_t fresh = 0; fresh < audio.size(); fresh += 80000) {
    const std::size_t begin = fresh - std::min(fresh, overlap);
    const std::size_t end = std::min(audio.size(), fresh + 80000);
    const std::span<const float> chunk(audio.data() + begin, end - begin);
    if (firstOnItsOwn && fresh == 0) {
      // Heard on its own, as a chunk cut in a pause is.
      std::string text;
      for (const auto& t : engine(chunk, "")) text += t.text;
      text.erase(0, text.find_first_not_of(' '));
      context.remember(chunk, 0, text, true);
      segments.push_back(text);
      last = 0;
      continue;
    }
    const auto heard = context.hear(engine, chunk, fresh - begin, false);
    if (heard.beforeKept < heard.before.size() && latestBefore)
      if (auto kept = keptEnd(segments[*latestBefore], heard.before, heard.beforeKept)) segments[*latestBefore] = *kept;
    if (heard.revised && last && segments[*last] == heard.revisedFrom) segments[*last] = *heard.revised;
    if (last) latestBefore = last;
    last.reset();
    if (!heard.text.empty()) {
      segments.push_back(heard.text);
      last = segments.size() - 1;
    }
  }
  return segments;
}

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

TEST(LiveContextTest, EveryWordOnceWhateverTheEngineMakesOfAClipsEdges) {
  struct Case {
    const char* name;
    Hearing hearing;
  };
  const Case cases[] = {
      {"right everywhere", [](const std::string& w, double, double) { return w; }},
      // A word the cut split comes out as a wrong word, or not at all.
      {"wrong in the last 0.5 s", [](const std::string& w, double, double toEnd) { return toEnd < 0.5 ? w + "x" : w; }},
      {"missed in the last 0.5 s", [](const std::string& w, double, double toEnd) { return toEnd < 0.5 ? "" : w; }},
      // Without the seconds before it, a clip's first words come out wrong.
      {"wrong in the first 0.5 s", [](const std::string& w, double fromStart, double) { return fromStart < 0.5 ? "uh" + w : w; }},
  };
  // Speech until 29 s of 31: the recording's own end is heard whole.
  const auto said = steadySpeech(29.0);
  for (const auto& c : cases) {
    for (std::size_t overlap : {std::size_t(0), std::size_t(8000)}) {
     for (bool firstOnItsOwn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (overlap ? ", half a second heard again" : "") +
                   (firstOnItsOwn ? ", the first chunk heard on its own" : ""));
      LiveContext context;
      Recorded recorded;
      const auto segments = recordLive(context, standIn(said, c.hearing, recorded), 31.0, overlap, firstOnItsOwn);
      EXPECT_EQ(allWords(segments), expected(said));
      ASSERT_EQ(segments.size(), 6u) << "the last second is silent";
      // Each clip starts a second before the chunk before: six seconds back.
      for (std::size_t k = 2; k < recorded.clipStarts.size(); ++k) EXPECT_NEAR(recorded.clipStarts[k], 5.0 * k - 6.0, 1e-6);
     }
    }
  }
}

TEST(LiveContextTest, ThePromptEndsWhereTheClipStarts) {
  const auto said = steadySpeech(21.0);
  LiveContext context;
  Recorded recorded;
  recordLive(context, standIn(said, [](const std::string& w, double, double) { return w; }, recorded), 21.0, 0);
  ASSERT_EQ(recorded.prompts.size(), 5u);
  EXPECT_EQ(recorded.prompts[0], "");
  EXPECT_EQ(recorded.prompts[1], "");  // the clip starts with the recording
  // The third clip starts at 4 s: the words said before it (w0 .. w9).
  std::string before;
  for (const auto& s : said)
    if (s.time < 4.0) before += (before.empty() ? "" : " ") + s.word;
  EXPECT_EQ(recorded.prompts[2], before);
}

TEST(LiveContextTest, AChunkWithoutWordsIsNotHeardAgainAndTheNextJoinsTheTextSoFar) {
  // Nothing said from 5 to 10 s.
  std::vector<Said> said;
  for (const auto& s : steadySpeech(21.0))
    if (s.time < 5.0 || s.time >= 10.0) said.push_back(s);
  LiveContext context;
  Recorded recorded;
  const auto segments =
      recordLive(context, standIn(said, [](const std::string& w, double, double) { return w; }, recorded), 21.0, 0);
  EXPECT_EQ(allWords(segments), expected(said));
  EXPECT_EQ(segments.size(), 4u);
}

}  // namespace
}  // namespace mirel::transcription
