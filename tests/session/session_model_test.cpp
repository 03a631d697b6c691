// The session value types and the values derived from a session.
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <limits>

#include "session/session.h"
#include "session/unicode_text.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

using testing_support::makeSegment;

// Checks what a Session works out from its fields (transcript, word count, video presence,
// speaking time, equality, enumeration names) and the Unicode text helpers. Most tests walk a
// table of cases and pass the case's name or text to the assertion, so a failure names its row.
// Sessions are built in memory through this helper or by hand, and just the video test needs real
// folders. The helper gives each session a random id, so two calls never stand for the same
// session; the identity test relies on that.
Session withSegments(std::vector<TranscriptSegment> segments) {
  Session s;
  s.id = base::Uuid::random();
  s.segments = std::move(segments);
  return s;
}

TEST(SessionTranscript, FiveSegmentExampleGivesEightLines) {
  // The speakers run 0, 0, 1, none, 0. A segment without a speaker stays in the block that is
  // open, so "uh" joins Ann's "Hi", and speaker 0 gets a new label on returning.
  Session s = withSegments({makeSegment(0, 1, "Hello", 0), makeSegment(1, 2, "there", 0), makeSegment(2, 3, "Hi", 1),
                            makeSegment(3, 4, "uh"), makeSegment(4, 5, "Bye", 0)});
  // The map is keyed by the zero-based speaker id, while the default label adds one: id 1 would
  // otherwise be shown as "Speaker 2".
  s.speakerNames[1] = "Ann";
  EXPECT_EQ(s.fullTranscript(), "[Speaker 1]\nHello there\n\n[Ann]\nHi uh\n\n[Speaker 1]\nBye");
}

TEST(SessionTranscript, LayoutRules) {
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    std::map<std::int64_t, std::string> names;
    std::string expected;
  };
  // Labels appear once two different speakers occur, so a lone speaker gets none even with a
  // stored name. A space is put in when there is text before it: "a", "" and "b" give two spaces,
  // while an empty first text gives no leading one.
  const Case cases[] = {
      {"no segments", {}, {}, ""},
      {"one speaker only", {makeSegment(0, 1, "a", 2), makeSegment(1, 2, "b", 2)}, {{2, "Named"}}, "a b"},
      {"no speakers", {makeSegment(0, 1, "a"), makeSegment(1, 2, "b")}, {}, "a b"},
      {"speaker 9 is Speaker 10", {makeSegment(0, 1, "a", 9), makeSegment(1, 2, "b", 0)}, {},
       "[Speaker 10]\na\n\n[Speaker 1]\nb"},
      {"empty text between two", {makeSegment(0, 1, "a", 0), makeSegment(1, 2, "", 0), makeSegment(2, 3, "b", 0)}, {},
       "a  b"},
      {"empty first text adds nothing", {makeSegment(0, 1, ""), makeSegment(1, 2, "b")}, {}, "b"},
      {"unlabelled head, then labels", {makeSegment(0, 1, "x"), makeSegment(1, 2, "a", 0), makeSegment(2, 3, "b", 1)},
       {}, "x\n\n[Speaker 1]\na\n\n[Speaker 2]\nb"},
      {"empty name used as is", {makeSegment(0, 1, "a", 0), makeSegment(1, 2, "b", 1)}, {{0, ""}},
       "[]\na\n\n[Speaker 2]\nb"},
      {"stored order, not time order", {makeSegment(5, 6, "late", 1), makeSegment(0, 1, "early", 0)}, {},
       "[Speaker 2]\nlate\n\n[Speaker 1]\nearly"},
  };
  for (const auto& c : cases) {
    Session s = withSegments(c.segments);
    s.speakerNames = c.names;
    EXPECT_EQ(s.fullTranscript(), c.expected) << c.name;
  }
}

TEST(SessionWordCount, SplitsOnUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    std::int64_t words;
  };
  // Runs of white space count as one break, so "\r\n" adds no empty word. The no-break space
  // U+00A0 separates words, the zero width space U+200B does not.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {"tab\tline\nfeed\r\nend", 4},
      {"no\u00A0break", 2},
      {"ideographic\u3000space", 2},
      {"zero\u200Bwidth", 1},
      {"line\u2028separator\u0085next", 3},
      {"  e\u0301te\u0301  caf\u00E9 ", 2},
      {"\U0001F44B\U0001F3FD hi", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withSegments({makeSegment(0, 1, c.text)}).wordCount(), c.words) << c.text;
  }
  // Counted per segment: texts are never joined.
  EXPECT_EQ(withSegments({makeSegment(0, 1, "a b", 0), makeSegment(1, 2, "c", 1)}).wordCount(), 3);
  // Counting over the bare concatenation "ab" would give 1 here. In the check above, counting the
  // labelled transcript would give 7 instead of 3, since each of the two labels adds two words.
  EXPECT_EQ(withSegments({makeSegment(0, 1, "a"), makeSegment(1, 2, "b")}).wordCount(), 2);
}

TEST(SessionHasVideo, ListedFolderDecidesElseFilePath) {
  test::TempDir dir;
  const auto videos = dir.path() / "videos";
  std::filesystem::create_directories(videos);
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // empty list with folderExists false: missing
    bool folderExists;
    bool filePathSet;
    bool expected;
  };
  // The extension is matched with its case. A folder that can be listed settles the answer, so
  // "a.MP4" alone means no video even though a file path is set; the path matters when the folder
  // is missing.
  const Case cases[] = {
      {"only upper-case MP4, file path set", {"a.MP4", "b.Mp4"}, true, true, false},
      {"only screenshots", {"shot.jpg"}, true, true, false},
      {"one mp4", {"shot.jpg", "screen.mp4"}, true, false, true},
      {"hidden mp4 counts", {".screen.mp4"}, true, false, true},
      {"missing folder falls back to file path", {}, false, true, true},
      {"missing folder, no file path", {}, false, false, false},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous case, and leaves the folder missing for cases with
    // folderExists false.
    std::filesystem::remove_all(videos);
    if (c.folderExists) {
      std::filesystem::create_directories(videos);
      for (const auto& e : c.entries) test::writeFile(videos / e, "x");
    }
    Session s;
    s.videoFolderPath = videos.string();
    // This file is never created: in the fallback it is enough that a path is set, whether or not
    // something exists there.
    if (c.filePathSet) s.videoFilePath = (dir.path() / "elsewhere.mp4").string();
    EXPECT_EQ(s.hasVideo(), c.expected) << c.name;
  }
  // Without a folder path the session behaves as with a missing folder, and the file path decides.
  Session noFolder;
  EXPECT_FALSE(noFolder.hasVideo());
  noFolder.videoFilePath = "/nowhere/x.mp4";
  EXPECT_TRUE(noFolder.hasVideo());
}

TEST(SessionSpeakingTime, SumsTheSpeakersTurns) {
  Session s;
  EXPECT_EQ(s.speakingTime(0), 0);
  // Each entry is speaker, start, end. Speaker 0 has turns of 2.5, 3 and -1 seconds, 4.5 together;
  // the turn ending before it starts is neither skipped nor clamped to zero.
  s.speakerSegments = std::vector<SpeakerSegment>{{0, 0, 2.5}, {1, 2.5, 4}, {0, 4, 7}, {0, 9, 8}};
  EXPECT_DOUBLE_EQ(s.speakingTime(0), 2.5 + 3 - 1);  // negative turns count as they are
  EXPECT_DOUBLE_EQ(s.speakingTime(1), 1.5);
  EXPECT_EQ(s.speakingTime(5), 0);
}

TEST(SessionIdentity, SessionsByIdSegmentsByEveryField) {
  Session a = withSegments({});
  Session b = a;
  b.name = "other";
  b.segments.push_back(makeSegment(0, 1, "x"));
  EXPECT_EQ(a, b);
  // Equal sessions must hash alike, or hashed containers would fail to find them.
  EXPECT_EQ(std::hash<Session>{}(a), std::hash<Session>{}(b));
  EXPECT_NE(a, withSegments({}));
  // A list comparison goes by id too, so it cannot reveal an edited session. Tests that care about
  // content have to compare fields or encodings.
  EXPECT_EQ(std::vector<Session>({a}), std::vector<Session>({b}));

  TranscriptSegment s1 = makeSegment(0, 1, "x", 1, 0.5f);
  TranscriptSegment s2 = s1;
  EXPECT_EQ(s1, s2);
  s2.confidence = 0.25f;
  EXPECT_NE(s1, s2);
  s2.confidence.reset();
  EXPECT_NE(s1, s2);
  s2 = s1;
  s2.speakerId.reset();
  EXPECT_NE(s1, s2);
  s2 = s1;
  // NaN differs from itself, so a segment holding it is not even equal to itself. This also shows
  // that equality does not stop at the segment's id.
  s2.confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(s2, s2);
}

TEST(SessionEnumerations, NamesConvertBothWays) {
  for (auto state : {Session::ProcessingState::none, Session::ProcessingState::processing,
                     Session::ProcessingState::completed}) {
    // none is a value with its own name, so it must come back as that value and not as the empty
    // result given for an unknown name. A new state has to be added to this loop by hand.
    EXPECT_EQ(Session::processingStateFromName(Session::processingStateName(state)), state);
  }
  EXPECT_EQ(Session::processingStateName(Session::ProcessingState::processing), "processing");
  EXPECT_FALSE(Session::processingStateFromName("Processing"));
  EXPECT_FALSE(Session::processingStateFromName(""));
  for (auto source : kAllAudioSources) EXPECT_EQ(audioSourceFromName(audioSourceName(source)), source);
  EXPECT_EQ(audioSourceName(AudioSource::systemAudioAndMicrophone), "systemAudioAndMicrophone");
  EXPECT_FALSE(audioSourceFromName("radio"));
}

TEST(UnicodeText, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Just the ends are cut: inner spaces and tabs stay, and text made up of white space becomes
  // empty.
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u3000x\u2028\u2029\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not white space here
      {"\n  Title\twith tab \n", "Title\twith tab"},
      {"\xff x ", "\xff x"},  // invalid UTF-8 is kept as text
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimmed(c.in), c.out) << c.in;
}

TEST(UnicodeText, CountsGraphemes) {
  // The count is of grapheme clusters, not bytes or code points: "\r\n" is one, and the four
  // regional indicators at the end pair up into two flags.
  EXPECT_EQ(text::graphemeCount(""), 0u);
  EXPECT_EQ(text::graphemeCount("abc"), 3u);
  EXPECT_EQ(text::graphemeCount("a\r\nb"), 3u);
  EXPECT_EQ(text::graphemeCount("e\u0301"), 1u);
  EXPECT_EQ(text::graphemeCount("\U0001F44B\U0001F3FD"), 1u);       // wave with skin tone
  EXPECT_EQ(text::graphemeCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);  // family
  EXPECT_EQ(text::graphemeCount("\U0001F1F3\U0001F1F1\U0001F1E9\U0001F1EA"), 2u);  // two flags
}

TEST(UnicodeText, ShortensToWholeUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // The limit counts the characters kept, and the ellipsis comes on top: "abcd" with 3 gives "abc"
  // plus U+2026, four characters. Text of exactly the limit is returned unchanged.
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"e\u0301e\u0301", 2, "e\u0301e\u0301"},            // fits: two characters, six bytes
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301\u2026"},  // never splits an accent from its letter
      {family + family + family, 1, family + "\u2026"},
      {"a\r\nb", 2, "a\r\n\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::shortened(c.text, c.max), c.expected) << c.text << " / " << c.max;

  // Four megabytes of name cost no more than the part kept.
  const std::string huge(4 * 1024 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  // 200 one-byte letters plus the three UTF-8 bytes of the ellipsis. Walking the whole string on
  // each call would add up to 400 MiB over the loop, which the time limit is there to catch.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(text::shortened(huge, 200).size(), 200u + 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace mirel::session
