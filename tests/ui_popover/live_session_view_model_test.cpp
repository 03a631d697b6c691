// The live session panel over the real store and transcript state: its
// phases, the recording toggles over recorder fakes, the footer, and how it
// follows the session after the recording.
#include <gtest/gtest.h>

#include "common/constants.h"
#include "session_fixture.h"
#include "ui/popover/session/live_session_view_model.h"

namespace mirel::ui::popover {
namespace {

using namespace std::chrono_literals;
using State = session::Session::ProcessingState;

// Sets the stored session and the transcript state by hand and checks what the live panel's view
// model shows for them. The tests take that view model from the popover's own model through
// live(), so selection, tabs and closing act on it as they do in the popover. Recorders and
// clipboard are stood in for by the fixture, which notes the calls it gets. The steps of a test
// build on each other: a block starts from the state the one before it left. Bus notices are
// handled when the fixture's queue is run. The helper makes a segment with nothing but its text
// set.
session::TranscriptSegment segment(const std::string& text) {
  session::TranscriptSegment s;
  s.text = text;
  return s;
}

TEST(LiveSession, PhaseTable) {
  test::SessionFixture f;
  auto s = f.stored("Weekly", State::none, "hello there", std::string("/tmp/none.m4a"));
  auto& m = f.build();
  auto& live = *m.live();
  auto& ts = *f.transcript;

  // Capture running: red dot, dimmed while a chunk is transcribed, the elapsed time.
  ts.sessionId.set(s.id);
  // The clock is the fixture's, so the elapsed time is exact: 75 seconds is 1 minute and 15
  // seconds, shown as "1:15".
  ts.recordingStartTime.set(f.clock - 75s);
  ts.isListening.set(true);
  EXPECT_EQ(m.content(), MiddleContent::live);
  EXPECT_EQ(live.statusLeft(), "recording");
  EXPECT_EQ(live.recordingDotOpacity(), 1.0);
  ts.isTranscribing.set(true);
  EXPECT_EQ(live.recordingDotOpacity(), 0.5);
  EXPECT_EQ(live.statusRight(), "elapsed");
  EXPECT_EQ(live.elapsedText(), "1:15");
  // Now 3675 seconds: 1 hour, 1 minute, 15 seconds. With hours in front the minutes are padded to
  // two digits, "1:01:15".
  f.clock += 3600s;
  EXPECT_EQ(live.elapsedText(), "1:01:15");
  EXPECT_EQ(live.content(), "live");
  EXPECT_FALSE(live.showsPlayer()) << "not while recording";
  EXPECT_FALSE(live.showsEditButton());
  EXPECT_FALSE(live.showsHeader());

  // Transcribing only.
  ts.isListening.set(false);
  EXPECT_EQ(live.statusLeft(), "transcribing");
  EXPECT_EQ(live.statusRight(), "elapsed");

  // Stopped and processing: Back, the menu, the processing row, no Edit.
  ts.isTranscribing.set(false);
  // With listening and transcribing both off, the panel stays up because sessionId is still set,
  // and the stored processing state now decides what it shows.
  f.store->updateProcessingState(s.id, State::processing);
  EXPECT_EQ(live.statusLeft(), "back");
  EXPECT_EQ(live.statusRight(), "menu");
  EXPECT_TRUE(live.showsProcessingRow());
  EXPECT_EQ(live.processingText(), "Processing...");
  // The state stays the same; only the optional text changes, and it replaces the default
  // "Processing...".
  f.store->updateProcessingState(s.id, State::processing, "Finalizing...");
  EXPECT_EQ(live.processingText(), "Finalizing...");
  EXPECT_FALSE(live.showsEditButton());
  EXPECT_TRUE(live.showsPlayer());
  EXPECT_EQ(live.content(), "live");
  EXPECT_EQ(live.transcriptText(), "hello there");

  // Stopped, neither processing nor completed: Edit, the live transcript.
  f.store->updateProcessingState(s.id, State::none);
  EXPECT_FALSE(live.showsProcessingRow());
  EXPECT_TRUE(live.showsEditButton());
  EXPECT_EQ(live.content(), "live");
  // The flag belongs to the popover's model, not to the live panel, which has to follow it. It is
  // put back so that the blocks below start without it.
  m.setGeneratingAll(true);
  EXPECT_TRUE(live.showsRegeneratingRow());
  m.setGeneratingAll(false);

  // Completed: the header with "-" and no model, the transcript tab or the summary.
  auto stored = *f.store->loadSession(s.id);
  stored.transcriptionModel = "base";
  f.store->saveSession(stored);
  f.store->updateProcessingState(s.id, State::completed);
  EXPECT_TRUE(live.showsHeader());
  EXPECT_EQ(live.name(), "Weekly");
  // The dashes are entries of the list themselves, and "hello there" gives the 2 words.
  EXPECT_EQ(live.infoParts(), (QStringList{sessionDateText(stored.createdAt), "-", "Microphone", "-", "2 words"}));
  EXPECT_EQ(live.content(), "transcript");
  EXPECT_EQ(live.sessionTranscriptText(), "hello there");
  m.setSelectedDetailTab(SessionDetailTab::summary);
  EXPECT_EQ(live.content(), "summary");
  EXPECT_TRUE(live.summaryText().isEmpty());
  EXPECT_TRUE(live.showsEditButton()) << "no summary: the panel keeps Edit";
  // Edit goes only when the summary tab has a summary to show. Going back to the transcript tab
  // brings it back, although the summary is still stored.
  f.store->updateSummary(s.id, "Summary text");
  EXPECT_EQ(live.summaryText(), "Summary text");
  EXPECT_FALSE(live.showsEditButton());
  m.setSelectedDetailTab(SessionDetailTab::transcript);
  EXPECT_TRUE(live.showsEditButton());

  // Back: the panel goes.
  live.close();
  // The id was all that still held the panel open, so clearing it uncovers the browser: nothing
  // had been selected.
  EXPECT_EQ(ts.sessionId.get(), std::nullopt);
  EXPECT_EQ(m.content(), MiddleContent::browser);
}

TEST(LiveSession, AnUnknownSessionIdShowsBackTheMenuAndTheLiveText) {
  test::SessionFixture f;
  auto& m = f.build();
  auto& live = *m.live();
  f.transcript->segments.set({segment("from"), segment("memory")});
  // The store has no session under a random id, so the segments in memory are the only text there
  // is to show.
  f.transcript->sessionId.set(base::Uuid::random());
  EXPECT_EQ(live.statusLeft(), "back");
  EXPECT_EQ(live.statusRight(), "menu");
  EXPECT_FALSE(live.showsEditButton());
  EXPECT_FALSE(live.showsEditingButtons());
  EXPECT_FALSE(live.showsHeader());
  EXPECT_FALSE(live.showsProcessingRow());
  EXPECT_EQ(live.transcriptText(), QString::fromStdString(f.transcript->fullText()));
  // The literal pins the blank between the segments, which the comparison with fullText() alone
  // would not.
  EXPECT_EQ(live.transcriptText(), "from memory");
}

TEST(LiveSession, TogglesFollowTheRecorders) {
  test::SessionFixture f;
  auto s = f.stored("Rec", State::none);
  auto& m = f.build();
  auto& live = *m.live();
  int changes = 0;
  QObject::connect(&live, &LiveSessionViewModel::changed, [&] { ++changes; });
  // Until the application has made its recorders: idle faces, disabled.
  const auto recorder = std::exchange(f.recorder, nullptr);
  const auto screenshots = std::exchange(f.screenshots, nullptr);
  f.transcript->sessionId.set(s.id);
  f.transcript->isListening.set(true);
  EXPECT_EQ(live.screenRecordingSymbol(), "video");
  EXPECT_EQ(live.screenRecordingHelp(), "Start screen recording");
  EXPECT_FALSE(live.screenRecordingEnabled());
  EXPECT_FALSE(live.screenshotEnabled());
  live.toggleScreenRecording();
  live.toggleScreenshots();
  // Without recorders a toggle is dropped: the fixture noted no call.
  EXPECT_TRUE(f.toggles.empty());

  // A recording that starts looks for them again.
  f.recorder = recorder;
  f.screenshots = screenshots;
  // Listening is already true, so it has to go off first for there to be a new start.
  f.transcript->isListening.set(false);
  f.transcript->isListening.set(true);
  EXPECT_TRUE(live.screenRecordingEnabled());
  f.recorder->available = false;
  // The availability is a plain field of the fake and announces nothing when it changes, so
  // appearing again is what makes the view model read it. Only screen recording is affected;
  // screenshots stay enabled.
  m.handleAppear();
  EXPECT_EQ(live.screenRecordingSymbol(), "video");
  EXPECT_EQ(live.screenRecordingHelp(), "Start screen recording");
  EXPECT_FALSE(live.screenRecordingEnabled());
  EXPECT_TRUE(live.screenshotEnabled());

  f.recorder->available = true;
  m.handleAppear();
  EXPECT_TRUE(live.screenRecordingEnabled());
  live.toggleScreenRecording();
  live.toggleScreenshots();
  live.toggleAudioSaving();
  // An entry names the fake and the state asked for, 1 for on and 0 for off. All three are idle
  // here, so each toggle asks for on.
  EXPECT_EQ(f.toggles, (std::vector<std::string>{"screen:1", "shots:1", "audio:1"}));

  // The steps above have raised the count already, so only the growth from here on matters.
  const int before = changes;
  f.recorder->setRecording(true);
  EXPECT_GT(changes, before) << "the recorder's changed reaches the view";
  EXPECT_EQ(live.screenRecordingSymbol(), "video.fill");
  EXPECT_EQ(live.screenRecordingHelp(), "Stop screen recording");
  EXPECT_TRUE(live.screenRecordingActive());
  f.screenshots->setCapturing(true);
  EXPECT_EQ(live.screenshotSymbol(), "camera.fill");
  EXPECT_EQ(live.screenshotHelp(), "Stop screenshot capture");
  // Still the idle face, since the earlier audio toggle was only noted. The symbol follows
  // isSavingAudio in the transcript state, which is set next.
  EXPECT_EQ(live.audioSavingSymbol(), "mic");
  EXPECT_EQ(live.audioSavingHelp(), "Save session audio");
  f.transcript->isSavingAudio.set(true);
  EXPECT_EQ(live.audioSavingSymbol(), "mic.fill");
  EXPECT_EQ(live.audioSavingHelp(), "Stop saving audio");
  f.toggles.clear();
  f.recorder->available = false;  // a running recording can still be stopped
  live.toggleScreenRecording();
  live.toggleScreenshots();
  live.toggleAudioSaving();
  EXPECT_EQ(f.toggles, (std::vector<std::string>{"screen:0", "shots:0", "audio:0"}));
}

TEST(LiveSession, FooterWhileRecordingWithText) {
  test::SessionFixture f;
  auto s = f.stored("Rec", State::none, "");
  auto& m = f.build();
  auto& live = *m.live();
  f.transcript->sessionId.set(s.id);
  f.transcript->isListening.set(true);
  EXPECT_FALSE(live.showsFooter()) << "no text yet";
  f.transcript->appendSegment(segment("one"));
  EXPECT_TRUE(live.showsFooter());
  EXPECT_EQ(live.wordCountText(), "1 words");
  f.transcript->isTranscribing.set(true);
  f.transcript->pendingText.set("two three");
  EXPECT_TRUE(live.showsPendingText());
  EXPECT_EQ(live.pendingText(), "two three");
  live.copyLiveTranscript();
  // The copy joins the finished segment and the pending text, "one" and "two three", with a blank
  // between.
  EXPECT_EQ(f.clipboard, (std::vector<std::string>{"one two three"}));
  f.transcript->isListening.set(false);
  f.transcript->isTranscribing.set(false);
  // The text is still there, so it is the end of the recording alone that hides the footer.
  EXPECT_FALSE(live.showsFooter()) << "only while recording";
  EXPECT_FALSE(live.showsPendingText());
}

TEST(LiveSession, FullTextChangesAreSignalledNotTheFirstDisplay) {
  test::SessionFixture f;
  // Set before build(), so this text is what the panel shows first and not a change to it.
  f.transcript->segments.set({segment("first")});
  auto& m = f.build();
  auto& live = *m.live();
  int signals = 0;
  QObject::connect(&live, &LiveSessionViewModel::fullTextChanged, [&] { ++signals; });
  f.transcript->isListening.set(true);
  EXPECT_EQ(signals, 0);
  f.transcript->appendSegment(segment("second"));
  EXPECT_EQ(signals, 1);
  f.transcript->pendingText.set("third");
  EXPECT_EQ(signals, 2);
  // Setting the names may touch the full text, but it comes out the same, so the count stays at 2:
  // the signal stands for a different text, not for any write.
  f.transcript->speakerNames.set({});  // the same text
  EXPECT_EQ(signals, 2);
}

TEST(LiveSession, SessionDidUpdateForTheLiveIdRefreshesAndStopsTheTimer) {
  test::SessionFixture f;
  auto s = f.stored("Rec", State::processing);
  auto& m = f.build();
  m.handleAppear();
  f.transcript->sessionId.set(s.id);
  // The popover had already appeared when the id was set, so both conditions, shown and
  // processing, hold only now.
  EXPECT_TRUE(m.isRefreshTimerRunning()) << "appearing while processing starts the timer";
  // Later checks count from this value, as the steps so far may have moved it.
  const int trigger = m.sessionRefreshTrigger();

  // Another id, or none: nothing.
  f.bus.post(common::Constants::sessionDidUpdate, base::Uuid::random());
  f.bus.post(common::Constants::sessionDidUpdate);
  // The queue is run before checking, or an unchanged trigger would prove nothing.
  f.queue.runPending();
  EXPECT_EQ(m.sessionRefreshTrigger(), trigger);
  EXPECT_TRUE(m.isRefreshTimerRunning());

  // Still processing: the trigger moves, the timer stays.
  f.bus.post(common::Constants::sessionDidUpdate, s.id);
  f.queue.runPending();
  EXPECT_EQ(m.sessionRefreshTrigger(), trigger + 1);
  EXPECT_TRUE(m.isRefreshTimerRunning());

  // Done: the next notice stops the timer.
  f.store->updateProcessingState(s.id, State::completed);
  f.bus.post(common::Constants::sessionDidUpdate, s.id);
  f.queue.runPending();
  // The last notice still refreshes, hence the second step, and stops the timer because the stored
  // state is no longer processing.
  EXPECT_EQ(m.sessionRefreshTrigger(), trigger + 2);
  EXPECT_FALSE(m.isRefreshTimerRunning());
  EXPECT_TRUE(m.live()->isCompleted());
}

}  // namespace
}  // namespace mirel::ui::popover
