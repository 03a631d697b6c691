// The live transcript: its derived texts, the notification rule and the
// one-second clock on a manual main queue with a fake wall clock.
#include <gtest/gtest.h>

#include <map>

#include "base/manual_main_queue.h"
#include "session/transcript_state.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

using namespace std::chrono_literals;
using testing_support::dateAt;
using testing_support::makeSegment;

class TranscriptStateTest : public ::testing::Test {
 protected:
  TranscriptStateTest() { state = std::make_unique<TranscriptState>(TranscriptState::Dependencies{queue, [this] { return clock; }}); }

  // Counts the notifications of every field by name.
  void watchAll() {
    auto watch = [this](const char* name, const auto& property) {
      connections.emplace_back(property.connect([this, name] { ++notified[name]; }));
    };
    watch("segments", state->segments);
    watch("pendingText", state->pendingText);
    watch("isListening", state->isListening);
    watch("isTranscribing", state->isTranscribing);
    watch("isSavingAudio", state->isSavingAudio);
    watch("overlayText", state->overlayText);
    watch("isStreaming", state->isStreaming);
    watch("isAudioReady", state->isAudioReady);
    watch("sessionId", state->sessionId);
    watch("speakerNames", state->speakerNames);
    watch("recordingStartTime", state->recordingStartTime);
    watch("elapsedTimeTick", state->elapsedTimeTick);
    watch("elapsedTimer", state->elapsedTimer());
  }
  int totalNotified() const {
    int total = 0;
    for (const auto& [name, count] : notified) total += count;
    return total;
  }
  // One second passes: the timer fires, then the main queue runs what it posted.
  void tickOnce() {
    clock += 1s;
    queue->advance(1s);
    queue->runPending();
  }

  std::shared_ptr<base::ManualMainQueue> queue = std::make_shared<base::ManualMainQueue>();
  Date clock = dateAt(0);
  std::unique_ptr<TranscriptState> state;
  std::map<std::string, int> notified;
  std::vector<base::ScopedConnection> connections;
};

std::vector<TranscriptSegment> segmentsOf(std::initializer_list<const char*> texts) {
  std::vector<TranscriptSegment> out;
  double t = 0;
  for (const char* text : texts) {
    out.push_back(makeSegment(t, t + 5, text));
    t += 5;
  }
  return out;
}

TEST_F(TranscriptStateTest, AppendSegmentClearsAnEqualPendingTextOnlyWhenNotStreaming) {
  struct Case {
    bool streaming;
    const char* pending;
    const char* text;
    const char* pendingAfter;
  };
  const Case cases[] = {
      {false, "hello", "hello", ""},
      {false, "hello", "hello ", "hello"},
      {true, "hello", "hello", "hello"},
      {false, "", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pending) + "|" + c.text + (c.streaming ? "|streaming" : ""));
    state->reset();
    state->isStreaming.set(c.streaming);
    state->pendingText.set(c.pending);
    state->appendSegment(makeSegment(0, 5, "first"));
    const auto segment = makeSegment(5, 10, c.text);
    state->appendSegment(segment);
    EXPECT_EQ(state->pendingText.get(), c.pendingAfter);
    ASSERT_EQ(state->segments.get().size(), 2u);
    EXPECT_EQ(state->segments.get()[1], segment);
  }
}

TEST_F(TranscriptStateTest, FullTextLayout) {
  struct Case {
    std::vector<TranscriptSegment> segments;
    const char* pending;
    bool streaming;
    const char* overlay;
    const char* expected;
  };
  auto labelled = std::vector<TranscriptSegment>{makeSegment(0, 5, "hi", 0), makeSegment(5, 9, "yo", 1)};
  const Case cases[] = {
      {{}, "abc", false, "", "abc"},
      {segmentsOf({"a", "b"}), "", false, "", "a b"},
      {segmentsOf({"a", "b"}), "c", false, "", "a b c"},
      {segmentsOf({"a"}), "p", true, "", "a p"},        // an empty overlay falls back
      {segmentsOf({"a"}), "p", true, "live", "live"},   // the overlay alone
      {segmentsOf({"a"}), "p", false, "live", "a p"},   // an overlay without streaming is ignored
      {{}, "", false, "", ""},
      {labelled, "", false, "", "[Speaker 1]\nhi\n\n[Ann]\nyo"},
  };
  state->speakerNames.set({{1, "Ann"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    state->segments.set(c.segments);
    state->pendingText.set(c.pending);
    state->isStreaming.set(c.streaming);
    state->overlayText.set(c.overlay);
    EXPECT_EQ(state->fullText(), c.expected);
  }
}

TEST_F(TranscriptStateTest, WordCountTakesTheLargerOfSegmentsAndOverlay) {
  const char* fourWords = "one two three four";
  const char* twelveWords = "a b c d e f g h i j k l";
  struct Case {
    bool streaming;
    const char* overlay;
    std::int64_t expected;
  };
  const Case cases[] = {{true, fourWords, 10}, {true, twelveWords, 12}, {false, twelveWords, 10}, {true, "", 10}};
  state->segments.set(segmentsOf({"one two three", "four\tfive\nsix", "  seven eight nine ten  "}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overlay);
    state->isStreaming.set(c.streaming);
    state->overlayText.set(c.overlay);
    EXPECT_EQ(state->wordCount(), c.expected);
  }
}

TEST_F(TranscriptStateTest, EqualAssignmentsNotifyNobody) {
  watchAll();
  state->isListening.set(false);
  state->pendingText.set("");
  state->sessionId.set(std::nullopt);
  state->speakerNames.set({});
  state->segments.set({});
  EXPECT_EQ(totalNotified(), 0);

  state->isListening.set(true);
  state->pendingText.set("x");
  state->isListening.set(true);
  state->pendingText.set("x");
  EXPECT_EQ(notified["isListening"], 1);
  EXPECT_EQ(notified["pendingText"], 1);
  EXPECT_EQ(totalNotified(), 2);

  // A change in place always notifies, even of an equal segment.
  const auto segment = makeSegment(0, 1, "same");
  state->appendSegment(segment);
  state->appendSegment(segment);
  EXPECT_EQ(notified["segments"], 2);
}

TEST_F(TranscriptStateTest, ClockTicksOncePerPumpedFiringUntilStopped) {
  const auto id = base::Uuid::random();
  state->pendingText.set("left over");
  state->startSession(id);
  EXPECT_EQ(state->pendingText.get(), "");  // a new recording starts clean
  EXPECT_EQ(state->sessionId.get(), id);
  EXPECT_TRUE(state->isListening.get());
  EXPECT_EQ(state->recordingStartTime.get(), dateAt(0));
  EXPECT_TRUE(state->elapsedTimer().get());
  EXPECT_EQ(queue->timerCount(), 1u);

  watchAll();
  clock += 1s;
  queue->advance(1s);
  EXPECT_EQ(state->elapsedTimeTick.get(), 0u);  // the firing only posts
  queue->runPending();
  EXPECT_EQ(state->elapsedTimeTick.get(), 1u);
  tickOnce();
  tickOnce();
  EXPECT_EQ(state->elapsedTimeTick.get(), 3u);
  EXPECT_EQ(notified["elapsedTimeTick"], 3);
  clock += 500ms;
  EXPECT_DOUBLE_EQ(state->elapsedTime(), 3.5);

  state->appendSegment(makeSegment(0, 5, "kept"));
  state->isStreaming.set(true);
  state->overlayText.set("partial");
  state->stopSession();
  EXPECT_EQ(queue->timerCount(), 0u);
  EXPECT_FALSE(state->elapsedTimer().get());
  EXPECT_FALSE(state->isListening.get());
  EXPECT_FALSE(state->isStreaming.get());
  EXPECT_EQ(state->overlayText.get(), "");
  EXPECT_EQ(state->segments.get().size(), 1u);
  EXPECT_EQ(state->sessionId.get(), id);
  tickOnce();
  tickOnce();
  EXPECT_EQ(state->elapsedTimeTick.get(), 3u);
  EXPECT_DOUBLE_EQ(state->elapsedTime(), 5.5);  // still measured from the kept start

  notified.clear();
  state->stopSession();
  EXPECT_EQ(totalNotified(), 0);

  state->reset();
  EXPECT_TRUE(state->segments.get().empty());
  EXPECT_FALSE(state->sessionId.get());
  EXPECT_FALSE(state->recordingStartTime.get());
  EXPECT_EQ(state->elapsedTimeTick.get(), 0u);
  EXPECT_EQ(state->elapsedTime(), 0);
}

TEST_F(TranscriptStateTest, RestartingKeepsOneTimer) {
  state->startSession(base::Uuid::random());
  state->appendSegment(makeSegment(0, 5, "old"));
  tickOnce();
  state->startSession(base::Uuid::random());
  EXPECT_EQ(queue->timerCount(), 1u);
  EXPECT_TRUE(state->segments.get().empty());
  EXPECT_EQ(state->elapsedTimeTick.get(), 0u);
  tickOnce();
  EXPECT_EQ(state->elapsedTimeTick.get(), 1u);  // one timer, one increment
}

TEST_F(TranscriptStateTest, AFiringAfterTheStateIsGoneDoesNothing) {
  state->startSession(base::Uuid::random());
  queue->advance(1s);  // the increment is posted, not run
  EXPECT_EQ(queue->pendingCount(), 1u);
  state.reset();
  EXPECT_EQ(queue->timerCount(), 0u);
  EXPECT_EQ(queue->runPending(), 1u);  // runs, finds no state
  EXPECT_EQ(queue->advance(5s), 0u);
}

}  // namespace
}  // namespace mirel::session
