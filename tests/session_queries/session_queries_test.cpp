// The browser's and settings' queries over a store loaded from real files.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <random>

#include "queries_test_support.h"
#include "text/unicode_text.h"

namespace mirel::session {
namespace {

using namespace testing_support;

class SessionQueries : public QueryStoreTest {};

TEST_F(SessionQueries, RangeIncludesBothEndsAndKeepsStoreOrder) {
  auto early = makeSession("early", 0);
  auto middle = makeSession("middle", 60);
  auto late = makeSession("late", 120);
  auto outside = makeSession("outside", 121);
  auto store = storeWith({early, middle, late, outside});

  EXPECT_EQ(ids(store->sessionsInRange(dateAt(0), dateAt(120), {})), ids({late, middle, early}));
  EXPECT_EQ(ids(store->sessionsInRange(dateAt(60), dateAt(60), {})), ids({middle}));
  EXPECT_TRUE(store->sessionsInRange(dateAt(120), dateAt(0), {}).empty());
  EXPECT_TRUE(store->sessionsInRange(dateAt(0.001), dateAt(59.999), {}).empty());
}

TEST_F(SessionQueries, SpeakerFilterNeedsEveryNameExactly) {
  auto alice = makeSession("alice only", 1);
  alice.speakerNames = {{0, "Alice"}};
  auto lower = makeSession("lower-case alice", 2);
  lower.speakerNames = {{0, "alice"}, {1, "Bob"}};
  auto both = makeSession("both", 3);
  both.speakerNames = {{3, "Bob"}, {7, "Alice"}};
  auto none = makeSession("nobody", 4);
  auto store = storeWith({alice, lower, both, none});

  struct Case {
    std::set<std::string> speakers;
    std::vector<Session> expected;
  };
  const Case cases[] = {
      {{}, {none, both, lower, alice}},
      {{"Alice"}, {both, alice}},
      {{"Alice", "Bob"}, {both}},
      {{"Carol"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.speakers));
    EXPECT_EQ(ids(store->sessionsInRange(dateAt(0), dateAt(10), c.speakers)), ids(c.expected));
    EXPECT_EQ(ids(store->searchSessions("", {}, c.speakers)), ids(c.expected));
  }
}

TEST_F(SessionQueries, SearchTextLooksInNameTranscriptAndTags) {
  auto team = makeSession("Team meeting", 1);
  auto summer = makeSession("Notes", 2);
  summer.segments = {makeSegment(0, 5, "Il a fait chaud cet été")};
  auto tagged = makeSession("Untitled", 3);
  tagged.tags = {"Quarterly-Review"};
  auto header = makeSession("Call", 4);
  header.segments = {makeSegment(0, 5, "hello", 0), makeSegment(5, 9, "hi", 1)};
  header.speakerNames = {{1, "Zebedee"}};
  auto single = makeSession("Solo", 5);  // one speaker: no header to find
  single.segments = {makeSegment(0, 5, "hello", 0)};
  single.speakerNames = {{0, "Zebedee"}};
  auto store = storeWith({team, summer, tagged, header, single});

  struct Case {
    const char* query;
    std::vector<Session> expected;
  };
  const Case cases[] = {
      {"MEET", {team}},
      {"ÉTÉ", {summer}},
      {"review", {tagged}},
      {"zebedee", {header}},           // only in the "[Zebedee]" label line
      {"[speaker 1]", {header}},       // the default label of speaker 0
      {"hello hi", {}},                // speakers' blocks are apart
      {" ", {header, summer, team}},   // not trimmed: a blank is a query
      {"", {single, header, tagged, summer, team}},
      {"nothing like this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(store->searchSessions(c.query, {}, {})), ids(c.expected));
  }
}

TEST_F(SessionQueries, SearchTagFilterIsAnyOfAndExact) {
  auto work = makeSession("a", 1);
  work.tags = {"work"};
  auto upper = makeSession("b", 2);
  upper.tags = {"Work"};
  auto home = makeSession("c", 3);
  home.tags = {"home"};
  auto untagged = makeSession("d", 4);
  auto both = makeSession("e", 5);
  both.tags = {"work", "home"};
  auto store = storeWith({work, upper, home, untagged, both});

  EXPECT_EQ(ids(store->searchSessions("", {"work"}, {})), ids({both, work}));
  EXPECT_EQ(ids(store->searchSessions("", {"work", "home"}, {})), ids({both, home, work}));
  // All three conditions together: text, tag and speaker.
  both.speakerNames = {{0, "Alice"}};
  store->saveSession(both);
  EXPECT_EQ(ids(store->searchSessions("E", {"home"}, {"Alice"})), ids({both}));
  EXPECT_TRUE(store->searchSessions("a", {"home"}, {"Alice"}).empty());
}

TEST_F(SessionQueries, TagsSpeakersAndCounts) {
  auto ab = makeSession("1", 1);
  ab.tags = {"a", "b"};
  ab.speakerNames = {{0, "Ann"}, {1, "Bob"}};
  auto a = makeSession("2", 2);
  a.tags = {"a"};
  a.speakerNames = {{4, "Ann"}};
  auto c = makeSession("3", 3);
  c.tags = {"c"};
  auto store = storeWith({ab, a, c});

  EXPECT_EQ(store->allTags(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store->allSpeakerNames(), (std::set<std::string>{"Ann", "Bob"}));
  const auto counts = store->tagCounts();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0], (std::pair<std::string, std::int64_t>{"a", 2}));
  std::set<std::pair<std::string, std::int64_t>> rest(counts.begin() + 1, counts.end());
  EXPECT_EQ(rest, (std::set<std::pair<std::string, std::int64_t>>{{"b", 1}, {"c", 1}}));
}

TEST_F(SessionQueries, EmptyStoreAnswersEmpty) {
  auto store = storeWith({});
  EXPECT_TRUE(store->sessionsInRange(dateAt(-1e9), dateAt(1e9), {}).empty());
  EXPECT_TRUE(store->searchSessions("", {}, {}).empty());
  EXPECT_TRUE(store->allTags().empty());
  EXPECT_TRUE(store->allSpeakerNames().empty());
  EXPECT_TRUE(store->tagCounts().empty());
}

TEST(UnicodeLowercase, RootFullMappingWordByWord) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Team MEETING", "team meeting"},
      {"ÉTÉ", "été"},
      {"İstanbul", "i\u0307stanbul"},       // full mapping, not the Turkish one
      {"ΟΔΟΣ", "οδος"},                     // final sigma at the word's end
      {"ΣΑΣ ΣΑΣ.", "σας σας."},             // '.' does not end the word's context
      {"AΣ b", "aς b"},                     // a cased ASCII letter before it counts
      {"Σ", "σ"},
      {"line\nBREAK\ttab", "line\nbreak\ttab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lowercased(c.in), c.out) << c.in;
  }
}

// ICU's mapping of the whole text, the reference.
std::string icuLower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string utf8(UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, c);
  return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(UnicodeLowercase, MatchesIcuForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = "x" + utf8(c) + "Y";
    ASSERT_EQ(text::lowercased(one), icuLower(one)) << std::hex << c;
  }
}

TEST(UnicodeLowercase, MatchesIcuOnMixedText) {
  // Letters whose mapping depends on their neighbours, marks, punctuation,
  // ASCII and non-ASCII white space.
  const std::vector<std::string> pieces = {"A", "b", "Σ", "σ", "İ", "I", "Ö", "ẞ", "ǅ", "\u0301", "'", ".", " ", "\n",
                                           "\u00a0", "\u2028", "Д", "Ω", "ﬃ", "𐐀", "1", "-"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(text::lowercased(s), icuLower(s)) << s;
  }
}

}  // namespace
}  // namespace mirel::session
