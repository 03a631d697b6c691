// Results and edits: what each one stores, trims, refuses and logs.
#include <gtest/gtest.h>

#include <functional>

#include "base/atomic_file.h"
#include "common/constants.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Gives each test a store with a single session named "original" and counts the update events.
// Tests move the clock through now, so a changed updatedAt shows which edit stamped it.
class SessionEdits : public StoreTest {
 protected:
  void SetUp() override {
    store = makeStore();
    session = store->createSession("original", AudioSource::microphone);
    id = session.id.toString();
    now = dateAt(600);
    // Drops what creating the session logged, so the counts in a test cover its own edits.
    logs.clear();
  }
  // Refers to the store's current list, so call it again after an edit. at() throws if the list is
  // empty.
  const Session& listed() const { return store->sessions().at(0); }

  std::unique_ptr<SessionStore> store;
  // A copy taken at creation. It supplies the id and the file's path, but its other fields do not
  // follow later edits.
  Session session;
  std::string id;
  int posts = 0;
  // Declared after posts and store, so it is destroyed before them and its callback cannot touch a
  // counter that is gone.
  base::ScopedObserver observer{bus, std::string(common::Constants::sessionDidUpdate),
                                [this](const base::Event&) { ++posts; }};
};

// The number of segments decides what a whole-text edit does: with none it makes one, with one it
// replaces the text, and with several it matches the new words against the old ones.
TEST_F(SessionEdits, UpdateTranscriptBySegmentCount) {
  // None: one new 0-0 segment.
  store->updateTranscript(session.id, "  Hello world \n");
  ASSERT_EQ(listed().segments.size(), 1u);
  TranscriptSegment made = listed().segments[0];
  EXPECT_EQ(made.text, "Hello world");
  EXPECT_EQ(made.startTime, 0);
  EXPECT_EQ(made.endTime, 0);
  EXPECT_FALSE(made.confidence);
  EXPECT_FALSE(made.speakerId);
  // The new segment takes its time of day from the clock, having no recording time to go by.
  EXPECT_EQ(made.timestamp, dateAt(600));
  EXPECT_EQ(logs.count("Updated full transcript for session " + id), 1u);

  // One: the segment stays, only its text changes.
  TranscriptSegment only = makeSegment(3, 7, "old", 2, 0.5f);
  store->replaceSegments(session.id, {only});
  // White space alone trims to an empty text. The segment itself stays, with its id, times,
  // speaker and confidence.
  store->updateTranscript(session.id, " \t ");
  only.text = "";
  ASSERT_EQ(listed().segments.size(), 1u);
  EXPECT_EQ(listed().segments[0], only);

  // Several: an edit goes into the segment it touches; the others stay as they were.
  const std::vector<TranscriptSegment> three = {makeSegment(0, 5, "a", 0, 0.9f), makeSegment(10, 15, "c", 1),
                                                makeSegment(5, 10, "b", 0)};
  // The list is deliberately not in time order: the 10-15 segment comes second. The text is
  // matched in list order, as "a c b", so "see" lands in the second segment and not the third.
  store->replaceSegments(session.id, three);
  store->updateSpeakerName(session.id, 1, "Bo");
  // A later clock value than that of the first edit, so the updatedAt check below can only pass if
  // this edit stamped it.
  now = dateAt(700);
  store->updateTranscript(session.id, "a see b");
  ASSERT_EQ(listed().segments.size(), 3u);
  EXPECT_EQ(listed().segments[0], three[0]);
  EXPECT_EQ(listed().segments[2], three[2]);
  TranscriptSegment edited = three[1];
  edited.text = "see";
  EXPECT_EQ(listed().segments[1], edited);
  EXPECT_EQ(listed().updatedAt, dateAt(700));
  EXPECT_EQ(listed().speakerNames.at(1), "Bo");  // left as it was
  expectSameFields(listed(), readStored(file(session)));
}

// A transcript of timed segments edited as one text: each case gives the
// edited text and what is left, as (index of the segment it was, its text).
struct TextEdit {
  const char* name;
  std::string text;
  // The index is the segment's place before the edit, so a gap marks one that was removed:
  // SegmentEmptied lists 0, 1 and 3.
  std::vector<std::pair<std::size_t, std::string>> left;
};

// The table below depends on these word counts: EverythingReplaced spreads 12 new words over the
// 25 here.
const std::vector<std::string> kSpoken = {
    "Good morning everyone, thanks for joining.",       // 6 words
    "Today we  review the budget for next month.",      // 8, two spaces kept while untouched
    "Please send your numbers by Friday.",              // 6
    "Any questions before we start?",                   // 5
};

// Added words join the segment before them, or the first when nothing precedes. A touched segment
// takes the typed spacing, so OneWord loses the double space that Unchanged keeps. Replaced words
// are shared out by position: new word j of 12 falls on old place j * 25 / 12, so word 3 lands at
// 6.25, past the six words of segment 0, and opens segment 1. Deleting everything leaves the first
// segment with empty text.
const TextEdit kTextEdits[] = {
    {"Unchanged",
     "Good morning everyone, thanks for joining. Today we review the budget for next month. Please send your "
     "numbers by Friday. Any questions before we start?",
     {{0, kSpoken[0]}, {1, kSpoken[1]}, {2, kSpoken[2]}, {3, kSpoken[3]}}},
    {"OneWord",
     "Good morning everyone, thanks for joining. Today we review the plan for next month. Please send your "
     "numbers by Friday. Any questions before we start?",
     {{0, kSpoken[0]}, {1, "Today we review the plan for next month."}, {2, kSpoken[2]}, {3, kSpoken[3]}}},
    {"SentenceAdded",
     "Good morning everyone, thanks for joining. Today we review the budget for next month. Ann joins the team "
     "in June. Please send your numbers by Friday. Any questions before we start?",
     {{0, kSpoken[0]},
      {1, "Today we review the budget for next month. Ann joins the team in June."},
      {2, kSpoken[2]},
      {3, kSpoken[3]}}},
    {"SentenceAddedFirst",
     "Hello. Good morning everyone, thanks for joining. Today we review the budget for next month. Please send "
     "your numbers by Friday. Any questions before we start?",
     {{0, "Hello. Good morning everyone, thanks for joining."}, {1, kSpoken[1]}, {2, kSpoken[2]}, {3, kSpoken[3]}}},
    {"SentenceAddedLast",
     "Good morning everyone, thanks for joining. Today we review the budget for next month. Please send your "
     "numbers by Friday. Any questions before we start? Thanks.",
     {{0, kSpoken[0]}, {1, kSpoken[1]}, {2, kSpoken[2]}, {3, "Any questions before we start? Thanks."}}},
    {"SegmentEmptied",
     "Good morning everyone, thanks for joining. Today we review the budget for next month. Any questions "
     "before we start?",
     {{0, kSpoken[0]}, {1, kSpoken[1]}, {3, kSpoken[3]}}},
    {"WordsAcrossAJoin",
     "Good morning everyone, thanks for joining us today. We review the budget for next month. Please send your "
     "numbers by Friday. Any questions before we start?",
     {{0, "Good morning everyone, thanks for joining us"},
      {1, "today. We review the budget for next month."},
      {2, kSpoken[2]},
      {3, kSpoken[3]}}},
    {"LineBreakTyped",
     "Good morning everyone, thanks for joining. Today we review the budget for next month.\n\nPlease send your "
     "numbers by Fri\u00e9day. Any questions before we start?",
     {{0, kSpoken[0]}, {1, kSpoken[1]}, {2, "Please send your numbers by Fri\u00e9day."}, {3, kSpoken[3]}}},
    {"EverythingReplaced",
     "one two three four five six seven eight nine ten eleven twelve",
     // 25 old words, 12 new ones, spread over the places of the old ones
     {{0, "one two three"}, {1, "four five six seven"}, {2, "eight nine ten"}, {3, "eleven twelve"}}},
    {"EverythingDeleted", "", {{0, ""}}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const TextEdit& c, std::ostream* os) { *os << c.name; }

class TranscriptTextEdits : public SessionEdits, public ::testing::WithParamInterface<TextEdit> {};

// Runs once for each row, with a new store each time. The four segments differ in times, speaker
// and confidence, so text that ends up with the wrong segment shows as a mismatch.
TEST_P(TranscriptTextEdits, KeepTheUntouchedSegmentsTimesAndSpeakers) {
  const std::vector<TranscriptSegment> before = {
      makeSegment(4.572, 9.1, kSpoken[0], 0, 0.8f), makeSegment(9.1, 14.25, kSpoken[1], 0),
      makeSegment(14.25, 19.5, kSpoken[2]), makeSegment(19.5, 23.036, kSpoken[3], 0, 0.5f)};
  store->replaceSegments(session.id, before);
  store->updateTranscript(session.id, GetParam().text);

  const auto& after = listed().segments;
  // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(after.size(), GetParam().left.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    const auto& [was, text] = GetParam().left[k];
    // Starting from the old segment means that id, times, speaker, confidence and time of day must
    // all have survived; the text alone may differ.
    TranscriptSegment expected = before[was];
    expected.text = text;
    EXPECT_EQ(after[k], expected) << k << ": " << after[k].text;
  }
  // The file holds the same segments (its times of day lose their fractions).
  const auto stored = readStored(file(session)).segments;
  ASSERT_EQ(stored.size(), after.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    EXPECT_EQ(stored[k].id, after[k].id);
    EXPECT_EQ(stored[k].text, after[k].text);
    EXPECT_EQ(stored[k].startTime, after[k].startTime);
    EXPECT_EQ(stored[k].endTime, after[k].endTime);
    EXPECT_EQ(stored[k].speakerId, after[k].speakerId);
  }
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores; that is why the rows are named without spaces.
INSTANTIATE_TEST_SUITE_P(Table, TranscriptTextEdits, ::testing::ValuesIn(kTextEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEdits, LongTranscriptEditedInTwoPlaces) {
  // Too long to align word by word in one table: the words that occur once
  // hold the alignment, and the edits still land where they were made.
  std::vector<TranscriptSegment> before;
  std::string text;
  // Seven words in each of 1500 segments make 10500, and a full table of old against new words
  // would have about 110 million cells. Only the number k is unique to a segment; the other words
  // recur throughout.
  for (int k = 0; k < 1500; ++k) {
    const std::string spoken = "segment " + std::to_string(k) + " says the same thing again";
    // Every third segment has a speaker, so an alignment that slips by one segment is noticed.
    before.push_back(makeSegment(k * 2.0, k * 2.0 + 2.0, spoken, k % 3 == 0 ? std::optional<std::int64_t>(0) : std::nullopt));
    if (k) text += ' ';
    // One edit near the start and one near the end, with 1389 segments between them that must come
    // through unaltered.
    text += k == 10 ? "segment 10 says something else again" : k == 1400 ? spoken + " and more" : spoken;
  }
  store->replaceSegments(session.id, before);
  store->updateTranscript(session.id, text);
  const auto& after = listed().segments;
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    TranscriptSegment expected = before[k];
    if (k == 10) expected.text = "segment 10 says something else again";
    if (k == 1400) expected.text += " and more";
    // Stops at the first difference, since one slip could otherwise print hundreds of messages.
    ASSERT_EQ(after[k], expected) << k << ": " << after[k].text;
  }
}

// userEdits records what was changed by hand. A hand edit adds its mark, and a generated value for
// the same part removes it, leaving the other marks alone.
TEST_F(SessionEdits, HandEditsAreRememberedAndMadeValuesClearThem) {
  using Edit = Session::UserEdit;
  const std::vector<TranscriptSegment> two = {makeSegment(0, 5, "one"), makeSegment(5, 10, "two")};
  store->replaceSegments(session.id, two);
  struct Step {
    const char* name;
    std::function<void()> run;
    // The whole set expected after the step, not what the step adds. The steps share one session
    // and build on each other, so their order matters.
    std::set<Edit> after;
  };
  // Name marks come from renameSession and are cleared by updateTitle; transcript marks are
  // cleared by replaceSegments, even with the same segments. Calls that change nothing, such as a
  // blank rename or an unknown segment id, set no mark, and neither does an edit passed as
  // joinCorrection.
  const Step steps[] = {
      {"nothing by hand yet", [] {}, {}},
      {"a blank rename changes nothing", [&] { store->renameSession(session.id, "  "); }, {}},
      {"rename", [&] { store->renameSession(session.id, "Budget"); }, {Edit::name}},
      {"a segment edit naming no segment", [&] { store->updateSegmentTexts(session.id, {{base::Uuid::random(), "x"}}); },
       {Edit::name}},
      {"a join's correction of a cut word",
       [&] { store->updateSegmentTexts(session.id, {{two[0].id, "one"}}, SessionStore::EditSource::joinCorrection); },
       {Edit::name}},
      {"a segment edit", [&] { store->updateSegmentTexts(session.id, {{two[0].id, "uno"}}); },
       {Edit::name, Edit::transcript}},
      {"a speaker named", [&] { store->updateSpeakerName(session.id, 0, "Ann"); },
       {Edit::name, Edit::speakers, Edit::transcript}},
      {"a tag deleted everywhere", [&] {
         // updateTags clears the tags mark, so the mark expected here can only come from the
         // deletion that follows.
         store->updateTags(session.id, {"a", "b"});
         store->removeTagFromAllSessions("a");
       },
       {Edit::name, Edit::speakers, Edit::tags, Edit::transcript}},
      {"made tags", [&] { store->updateTags(session.id, {"c"}); }, {Edit::name, Edit::speakers, Edit::transcript}},
      {"a made title", [&] { store->updateTitle(session.id, "Generated"); }, {Edit::speakers, Edit::transcript}},
      {"new segments", [&] { store->replaceSegments(session.id, two); }, {Edit::speakers}},
      {"the whole text edited", [&] { store->updateTranscript(session.id, "one two three"); },
       {Edit::speakers, Edit::transcript}},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(listed().userEdits, step.after) << step.name;
    // The marks are checked in the file as well, because they must still be there when the session
    // is loaded again.
    EXPECT_EQ(readStored(file(session)).userEdits, step.after) << step.name;
  }
}

TEST_F(SessionEdits, UpdateSegmentTexts) {
  const std::vector<TranscriptSegment> segments = {makeSegment(0, 5, "one"), makeSegment(5, 10, "two")};
  store->replaceSegments(session.id, segments);
  const Date before = listed().updatedAt;
  // Moved on so that an unwanted stamp would show in updatedAt.
  now = dateAt(900);
  // Keeps the file's exact bytes. The local name hides the fixture's file(), hence this->file from
  // here on.
  const std::string file = test::readFile(this->file(session));
  logs.clear();

  // An empty list and an id that matches no segment both leave the session alone: no new time, no
  // changed bytes in the file, no log line.
  store->updateSegmentTexts(session.id, {});
  store->updateSegmentTexts(session.id, {{base::Uuid::random(), "nobody"}});
  EXPECT_EQ(listed().updatedAt, before);
  EXPECT_EQ(test::readFile(this->file(session)), file);
  EXPECT_TRUE(logs.records().empty());

  // Texts are stored as given, spaces included, unlike in updateTranscript. The log counts the ids
  // that were found: "two" is the text already there and still counts, the random id does not,
  // which makes 2.
  store->updateSegmentTexts(session.id,
                            {{segments[0].id, "  spaced  "}, {segments[1].id, "two"}, {base::Uuid::random(), "x"}});
  EXPECT_EQ(listed().segments[0].text, "  spaced  ");
  EXPECT_EQ(listed().updatedAt, dateAt(900));
  EXPECT_EQ(logs.count("Batch updated 2 segments in session " + id), 1u);
  EXPECT_EQ(readStored(this->file(session)).segments[0].text, "  spaced  ");
}

TEST_F(SessionEdits, SummaryPromptRefinement) {
  // 18 user-perceived characters, one an emoji with a skin-tone modifier.
  const std::string eighteen = "Focus on \U0001F44B\U0001F3FD actions";
  store->updateSummaryPromptRefinement(session.id, "  " + eighteen + "  ");
  EXPECT_EQ(listed().summaryPromptRefinement, eighteen);
  // The logged length counts what a reader sees: 9 for "Focus on ", 1 for the emoji with its
  // modifier and 8 for " actions". Code points would give 19 and UTF-8 bytes 25.
  EXPECT_EQ(logs.count("Updated summary prompt refinement for session " + id + " (18 chars)"), 1u);
  EXPECT_EQ(readStored(file(session)).summaryPromptRefinement, eighteen);

  // No value, an empty one and a blank one all clear the field. U+3000 is the ideographic space,
  // so trimming must know more than ASCII white space.
  const std::optional<std::string> clearing[] = {std::nullopt, "", " \n\u3000"};
  for (const auto& value : clearing) {
    // The clock moves each round, so updatedAt proves that clearing stamps the session even when
    // there was nothing left to clear.
    now += std::chrono::seconds(1);
    logs.clear();
    store->updateSummaryPromptRefinement(session.id, value);
    EXPECT_FALSE(listed().summaryPromptRefinement);
    EXPECT_EQ(listed().updatedAt, now);
    EXPECT_EQ(logs.count("Cleared summary prompt refinement for session " + id), 1u);
  }
}

TEST_F(SessionEdits, SpeakerNames) {
  const std::string before = test::readFile(file(session));
  // A blank name is refused outright: one log line, no write and no event. Comparing the whole
  // message list also shows that nothing else was logged.
  store->updateSpeakerName(session.id, 3, " \n\t");
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Cannot set empty speaker name for speaker 3"});
  EXPECT_EQ(test::readFile(file(session)), before);
  EXPECT_EQ(posts, 0);
  EXPECT_TRUE(listed().speakerNames.empty());

  // The session has no segments at this point, so a name can be set for a speaker that no segment
  // mentions.
  store->updateSpeakerName(session.id, 7, "  Dana ");
  EXPECT_EQ(listed().speakerNames.at(7), "Dana");
  EXPECT_EQ(readStored(file(session)).speakerNames.at(7), "Dana");
  EXPECT_EQ(logs.count("Updated speaker 7 name to 'Dana' in session " + id), 1u);
  // The refused call above posted nothing, so this single event belongs to the accepted name.
  EXPECT_EQ(posts, 1);
  store->updateSpeakerName(session.id, 7, "Dee");
  EXPECT_EQ(listed().speakerNames.at(7), "Dee");
}

TEST_F(SessionEdits, TitlesAndNames) {
  store->updateTitle(session.id, "  Planning \n");
  EXPECT_EQ(listed().name, "Planning");
  EXPECT_EQ(listed().updatedAt, dateAt(600));

  // Blank: nothing changes, yet the file is rewritten and the line logged.
  now = dateAt(700);
  // With the file gone, finding it again below proves that a blank title still leads to a save.
  fs::remove(file(session));
  logs.clear();
  store->updateTitle(session.id, " \n ");
  EXPECT_EQ(listed().name, "Planning");
  EXPECT_EQ(listed().updatedAt, dateAt(600));
  EXPECT_TRUE(fs::exists(file(session)));
  EXPECT_EQ(logs.count("Updated title for session " + id), 1u);

  store->renameSession(session.id, "   ");
  EXPECT_EQ(listed().name, "Planning");
  // The log shows the name as it was passed in, before trimming, while the list gets the trimmed
  // one.
  EXPECT_EQ(logs.count("Renamed session " + id + " to '   '"), 1u);
  store->renameSession(session.id, " Retro ");
  EXPECT_EQ(listed().name, "Retro");
  // The active session is checked separately from the list, since a rename has to reach both.
  EXPECT_EQ(store->activeSession()->name, "Retro");
  EXPECT_EQ(readStored(file(session)).name, "Retro");
  EXPECT_EQ(logs.count("Renamed session " + id + " to ' Retro '"), 1u);
}

TEST_F(SessionEdits, FailedRenameSaveKeepsListAndActiveCopyAgreeing) {
  // Makes the next write fail, so the rename takes effect in memory while its save does not.
  base::setAtomicWriteFaultForTesting(base::AtomicWriteStage::write);
  store->renameSession(session.id, "Unsaved");
  // Cleared before the checks so that the fault cannot reach a later save.
  base::setAtomicWriteFaultForTesting(std::nullopt);
  EXPECT_EQ(logs.countContaining("Failed to save session " + id + ": "), 1u);
  EXPECT_EQ(listed().name, "Unsaved");
  EXPECT_EQ(store->activeSession()->name, "Unsaved");
  // The failed write leaves the previous file complete and readable, with the old name.
  EXPECT_EQ(readStored(file(session)).name, "original");
}

TEST_F(SessionEdits, ResultsReplaceWhatWasThere) {
  // An empty summary is a value and is stored as one, whereas an empty prompt refinement clears
  // its field.
  store->updateSummary(session.id, "");
  EXPECT_EQ(listed().summary, std::optional<std::string>(""));
  EXPECT_EQ(readStored(file(session)).summary, std::optional<std::string>(""));

  store->updateTags(session.id, {"a", "b"});
  // The new set takes the place of the old one and is not merged with it; an empty set removes the
  // tags.
  store->updateTags(session.id, {"c"});
  EXPECT_EQ(listed().tags, std::set<std::string>{"c"});
  store->updateTags(session.id, {});
  EXPECT_TRUE(readStored(file(session)).tags.empty());
  EXPECT_EQ(logs.count("Updated 0 tags for session " + id), 1u);

  store->updateSpeakerSentiments(session.id, {{"Ann", "positive"}, {"Bob", "negative"}});
  // Ann and Bob must disappear, which shows that this map is replaced as a whole too.
  store->updateSpeakerSentiments(session.id, {{"Cy", "neutral"}});
  EXPECT_EQ(listed().speakerSentiments, (std::map<std::string, std::string>{{"Cy", "neutral"}}));
  EXPECT_EQ(logs.count("Updated 1 speaker sentiments for session " + id), 1u);

  // Segments keep the order they are given in: the one at 9-10 stays ahead of the one at 0-1.
  store->replaceSegments(session.id, {makeSegment(9, 10, "z"), makeSegment(0, 1, "a")});
  EXPECT_EQ(listed().segments[0].text, "z");
  store->replaceSegments(session.id, {});
  EXPECT_TRUE(readStored(file(session)).segments.empty());
  EXPECT_EQ(logs.count("Replaced segments for session " + id + ": 0 segments"), 1u);
  // None of the updates in this test posts an event, unlike a speaker rename.
  EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace mirel::session
