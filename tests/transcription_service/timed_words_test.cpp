// Text heard over several chunks at once, handed back to each chunk by the
// time its words were heard.
#include "transcription/timed_words.h"

#include <gtest/gtest.h>

namespace mirel::transcription {
namespace {

using Timed = WhisperPipeline::TimedText;

TEST(TimedWordsTest, WordsSitAtTheirShareOfTheirSegmentsTime) {
  // Nine characters from the first word's start to the last one's end over
  // two seconds: "ab" centred one ninth in, "cdefgh" six ninths in; the clip
  // starts 7 s into the recording.
  const auto words = timedWords({{1.0, 3.0, " ab cdefgh"}, {3.0, 3.0, "x"}, {4.0, 5.0, "   "}}, 7.0);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "ab");
  EXPECT_NEAR(words[0].time, 7.0 + 1.0 + 2.0 * (1.0 / 9.0), 1e-9);
  EXPECT_EQ(words[1].text, "cdefgh");
  EXPECT_NEAR(words[1].time, 7.0 + 1.0 + 2.0 * (6.0 / 9.0), 1e-9);
  EXPECT_EQ(words[2].text, "x");
  EXPECT_NEAR(words[2].time, 10.0, 1e-9);
}

TEST(TimedWordsTest, EachChunkGetsTheWordsHeardDuringItsSamples) {
  struct Case {
    const char* name;
    std::vector<TimedWord> words;
    std::vector<double> ends;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"in order", {{1, "a"}, {4.9, "b"}, {5.0, "c"}, {9, "d"}}, {5, 10}, {"a b", "c d"}},
      {"before the first and past the last", {{-1, "a"}, {12, "b"}}, {5, 10}, {"a", "b"}},
      {"a chunk without words", {{1, "a"}, {11, "b"}}, {5, 10, 15}, {"a", "", "b"}},
      // A segment timed a little early never sends a word back.
      {"times that go back", {{6, "a"}, {4, "b"}, {7, "c"}}, {5, 10}, {"", "a b c"}},
      {"no words", {}, {5}, {""}},
      {"no chunks", {{1, "a"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textsByChunk(c.words, c.ends), c.texts);
  }
}

TEST(TimedWordsTest, NoWordIsLostOrDoubledOverAnyCut) {
  const std::string text = "thank you all for coming today I asked everyone to send their notes";
  const std::size_t split = text.find(" I asked");
  const auto words = timedWords({{0.0, 3.0, text.substr(0, split)}, {3.0, 6.5, text.substr(split)}}, 0.0);
  for (double cut = 0.0; cut <= 7.0; cut += 0.25) {
    SCOPED_TRACE(cut);
    const auto texts = textsByChunk(words, {cut, 7.0});
    const std::string joined = texts[0].empty() ? texts[1] : texts[1].empty() ? texts[0] : texts[0] + " " + texts[1];
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace mirel::transcription
