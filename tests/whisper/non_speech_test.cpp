#include "whisper/non_speech.h"

#include <gtest/gtest.h>

namespace mirel::whisper {
namespace {

TEST(NonSpeechAnnotation, LabelsAloneAreNotSpeech) {
  struct Case {
    const char* text;
    bool label;
  };
  const Case cases[] = {
      {" [BLANK_AUDIO]", true},
      {"[Music]", true},
      {"(wind howling)", true},
      {"*coughs*", true},
      {" [Music] [Applause] ", true},
      {"(Musik) \u2026", true},          // a label in another language, an ellipsis beside it
      {"[\u97f3\u697d]", true},          // letters of any script inside
      {"[Music] Hello there.", false},  // speech with a label inside keeps its words
      {"I said (quietly) no", false},
      {"Room 42 [noise]", false},       // digits are spoken too
      {"[", false},
      {"[Music", false},                // never closed: the word counts
      {"()", false},                    // no label in it
      {"[ ] *", false},
      {"", false},
      {"Hello", false},
      {"...", false},
      {"[noise]\xff", true},            // broken bytes are neither letters nor digits
  };
  for (const auto& c : cases) EXPECT_EQ(isNonSpeechAnnotation(c.text), c.label) << "'" << c.text << "'";
}

}  // namespace
}  // namespace mirel::whisper
