// Results and edits: what each one stores, trims, refuses and logs.
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "common/constants.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class SessionEdits : public StoreTest {
 protected:
  void SetUp() override {
    store = makeStore();
    session = store->createSession("original", AudioSource::microphone);
    id = session.id.toString();
    now = dateAt(600);
    logs.clear();
  }
  const Session& listed() const { return store->sessions().at(0); }

  std::unique_ptr<SessionStore> store;
  Session session;
  std::string id;
  int posts = 0;
  base::ScopedObserver observer{bus, std::string(common::Constants::sessionDidUpdate),
                                [this](const base::Event&) { ++posts; }};
};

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
  EXPECT_EQ(made.timestamp, dateAt(600));
  EXPECT_EQ(logs.count("Updated full transcript for session " + id), 1u);

  // One: the segment stays, only its text changes.
  TranscriptSegment only = makeSegment(3, 7, "old", 2, 0.5f);
  store->replaceSegments(session.id, {only});
  store->updateTranscript(session.id, " \t ");
  only.text = "";
  ASSERT_EQ(listed().segments.size(), 1u);
  EXPECT_EQ(listed().segments[0], only);

  // Several: one new speakerless segment from the first start to the last end, by position.
  const std::vector<TranscriptSegment> three = {makeSegment(0, 5, "a", 0, 0.9f), makeSegment(10, 15, "c", 1),
                                                makeSegment(5, 10, "b", 0)};
  store->replaceSegments(session.id, three);
  store->updateSpeakerName(session.id, 1, "Bo");
  store->updateTranscript(session.id, "a b c");
  ASSERT_EQ(listed().segments.size(), 1u);
  const TranscriptSegment& merged = listed().segments[0];
  for (const auto& old : three) EXPECT_NE(merged.id, old.id);
  EXPECT_EQ(merged.startTime, 0);
  EXPECT_EQ(merged.endTime, 10);
  EXPECT_EQ(merged.text, "a b c");
  EXPECT_FALSE(merged.speakerId);
  EXPECT_FALSE(merged.confidence);
  EXPECT_EQ(listed().speakerNames.at(1), "Bo");  // left as it was
  expectSameFields(listed(), readStored(file(session)));
}

TEST_F(SessionEdits, UpdateSegmentTexts) {
  const std::vector<TranscriptSegment> segments = {makeSegment(0, 5, "one"), makeSegment(5, 10, "two")};
  store->replaceSegments(session.id, segments);
  const Date before = listed().updatedAt;
  now = dateAt(900);
  const std::string file = test::readFile(this->file(session));
  logs.clear();

  store->updateSegmentTexts(session.id, {});
  store->updateSegmentTexts(session.id, {{base::Uuid::random(), "nobody"}});
  EXPECT_EQ(listed().updatedAt, before);
  EXPECT_EQ(test::readFile(this->file(session)), file);
  EXPECT_TRUE(logs.records().empty());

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
  EXPECT_EQ(logs.count("Updated summary prompt refinement for session " + id + " (18 chars)"), 1u);
  EXPECT_EQ(readStored(file(session)).summaryPromptRefinement, eighteen);

  const std::optional<std::string> clearing[] = {std::nullopt, "", " \n\u3000"};
  for (const auto& value : clearing) {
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
  store->updateSpeakerName(session.id, 3, " \n\t");
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Cannot set empty speaker name for speaker 3"});
  EXPECT_EQ(test::readFile(file(session)), before);
  EXPECT_EQ(posts, 0);
  EXPECT_TRUE(listed().speakerNames.empty());

  store->updateSpeakerName(session.id, 7, "  Dana ");
  EXPECT_EQ(listed().speakerNames.at(7), "Dana");
  EXPECT_EQ(readStored(file(session)).speakerNames.at(7), "Dana");
  EXPECT_EQ(logs.count("Updated speaker 7 name to 'Dana' in session " + id), 1u);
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
  fs::remove(file(session));
  logs.clear();
  store->updateTitle(session.id, " \n ");
  EXPECT_EQ(listed().name, "Planning");
  EXPECT_EQ(listed().updatedAt, dateAt(600));
  EXPECT_TRUE(fs::exists(file(session)));
  EXPECT_EQ(logs.count("Updated title for session " + id), 1u);

  store->renameSession(session.id, "   ");
  EXPECT_EQ(listed().name, "Planning");
  EXPECT_EQ(logs.count("Renamed session " + id + " to '   '"), 1u);
  store->renameSession(session.id, " Retro ");
  EXPECT_EQ(listed().name, "Retro");
  EXPECT_EQ(store->activeSession()->name, "Retro");
  EXPECT_EQ(readStored(file(session)).name, "Retro");
  EXPECT_EQ(logs.count("Renamed session " + id + " to ' Retro '"), 1u);
}

TEST_F(SessionEdits, FailedRenameSaveKeepsListAndActiveCopyAgreeing) {
  base::setAtomicWriteFaultForTesting(base::AtomicWriteStage::write);
  store->renameSession(session.id, "Unsaved");
  base::setAtomicWriteFaultForTesting(std::nullopt);
  EXPECT_EQ(logs.countContaining("Failed to save session " + id + ": "), 1u);
  EXPECT_EQ(listed().name, "Unsaved");
  EXPECT_EQ(store->activeSession()->name, "Unsaved");
  EXPECT_EQ(readStored(file(session)).name, "original");
}

TEST_F(SessionEdits, ResultsReplaceWhatWasThere) {
  store->updateSummary(session.id, "");
  EXPECT_EQ(listed().summary, std::optional<std::string>(""));
  EXPECT_EQ(readStored(file(session)).summary, std::optional<std::string>(""));

  store->updateTags(session.id, {"a", "b"});
  store->updateTags(session.id, {"c"});
  EXPECT_EQ(listed().tags, std::set<std::string>{"c"});
  store->updateTags(session.id, {});
  EXPECT_TRUE(readStored(file(session)).tags.empty());
  EXPECT_EQ(logs.count("Updated 0 tags for session " + id), 1u);

  store->updateSpeakerSentiments(session.id, {{"Ann", "positive"}, {"Bob", "negative"}});
  store->updateSpeakerSentiments(session.id, {{"Cy", "neutral"}});
  EXPECT_EQ(listed().speakerSentiments, (std::map<std::string, std::string>{{"Cy", "neutral"}}));
  EXPECT_EQ(logs.count("Updated 1 speaker sentiments for session " + id), 1u);

  store->replaceSegments(session.id, {makeSegment(9, 10, "z"), makeSegment(0, 1, "a")});
  EXPECT_EQ(listed().segments[0].text, "z");
  store->replaceSegments(session.id, {});
  EXPECT_TRUE(readStored(file(session)).segments.empty());
  EXPECT_EQ(logs.count("Replaced segments for session " + id + ": 0 segments"), 1u);
  EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace mirel::session
