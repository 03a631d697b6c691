// The Voices tab on the fixture's PulseAudio daemon: recording from a pipe
// microphone fed with a tone of known level, a dead sound server, and the
// shared player heard on the null sink's monitor (rows, previews, Cancel).
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_capture_service.h"
#include "desktop_test_support.h"
#include "player_support.h"
#include "support/pipe_source.h"
#include "voices_fixture.h"

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VoicesAudio : public VoicesFixture {
 protected:
  // A skip in SetUp keeps the test body from running, while the fixture's constructor and
  // destructor still run.
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") || !mirel::test::PipeSource::daemonPresent()) {
      GTEST_SKIP() << "no PulseAudio daemon (scripts/ci/start-fixtures starts one)";
    }
  }
  // Runs the main queue and its timers (in 100 ms steps) against real time.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The limit is wall-clock time, because the sound daemon works in real time. The condition is
    // tested before the deadline, so it is evaluated at least once, and one that already holds
    // returns without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      queue->runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
      // Each round sleeps 20 ms but moves the queue's timers on by 100 ms, so they run up to five
      // times faster than the audio. Don't use this loop to measure timer intervals.
      queue->advance(100ms);
    }
  }
  QString idOf(const speakers::VoiceProfile& p) { return QString::fromStdString(p.id.toString()); }
  // Reads the row through the model's roles, as a view would, and finds it by id, so the order of
  // rows doesn't matter. A profile without a row counts as not playing.
  bool rowPlaying(const speakers::VoiceProfile& p) {
    for (int i = 0; i < voices().count(); ++i) {
      if (voices().data(voices().index(i), VoiceProfileListModel::IdRole).toString() == idOf(p)) {
        return voices().data(voices().index(i), VoiceProfileListModel::IsPlayingRole).toBool();
      }
    }
    return false;
  }
};

TEST_F(VoicesAudio, ARecordingFromThePipeMicrophoneLightsItsLevelAndStopsAtTenSeconds) {
  mirel::test::PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  // Must be set before the first voices() call, which builds the window: the fixture's hook picks
  // the microphone while filling in that window's dependencies.
  realMicrophone = true;
  voices().openAddProfileSheet();
  auto& sheet = *voices().addProfileSheet();
  sheet.setProfileName("Ann");
  sheet.toggleRecording();
  ASSERT_TRUE(sheet.isRecording()) << window->errorMessage().toStdString();
  // Level of a sine of amplitude 0.5: 0.5 / sqrt(2) = 0.354, 7 bars.
  mirel::test::PipeMicrophone mic(source.fifo().c_str(), sine(12.0, 0.5f));
  // Half a second of audio at 16 kHz, so the level is read while the tone is arriving.
  ASSERT_TRUE(pump([&] { return sheet.sampleCount() >= 8000; }));
  EXPECT_NEAR(sheet.audioLevel(), 0.354, 0.02);
  // On a scale of 20 bars, 0.354 * 20 = 7.08, which agrees with bars 0 to 6 being lit and bar 7
  // staying dark.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sheet.barLit(i), i < 7) << i;
  // Clearing the name during a recording must not disable the button, or the user could no longer
  // stop it.
  sheet.setProfileName("");
  EXPECT_TRUE(sheet.canToggleRecording());
  // Nobody presses stop here: the 12 s tone outlasts the ten-second limit, so the sheet has to end
  // the recording itself. The audio arrives in real time, so the default 10 s wait would be too
  // tight.
  ASSERT_TRUE(pump([&] { return !sheet.isRecording(); }, 20s)) << sheet.sampleCount();
  // Ten seconds at 16000 samples per second are 160000 samples. Audio comes in blocks, so the
  // total may pass that, but by less than one second.
  EXPECT_GE(sheet.sampleCount(), 160000);
  EXPECT_LT(sheet.sampleCount(), 160000 + 16000) << "only the crossing block and those in flight";
  EXPECT_EQ(sheet.audioLevel(), 0.0f);
  EXPECT_FALSE(window->showError());
}

TEST_F(VoicesAudio, ADeadSoundServerFailsTheStartAndLeavesTheSheetEmpty) {
  mirel::test::ScopedEnv dead("PULSE_SERVER", "unix:" + (home.root() / "no-such-socket").string());
  std::string expected;
  try {
    // The same failure is provoked directly first to learn its message, so the test doesn't depend
    // on the sound library's wording. The assertion below stops the test if this start did not
    // fail.
    audio::AudioCaptureService::create()->startCapture();
  } catch (const std::exception& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  realMicrophone = true;
  voices().openAddProfileSheet();
  auto& sheet = *voices().addProfileSheet();
  sheet.setProfileName("Ann");
  sheet.toggleRecording();
  EXPECT_FALSE(sheet.isRecording());
  EXPECT_FALSE(sheet.hasSamples());
  EXPECT_EQ(window->errorMessage().toStdString(), "Failed to start recording: " + expected);
}

TEST_F(VoicesAudio, RowsFollowTheOneSharedPlayer) {
  // The short sample lets the test reach a natural end quickly, while the longer one is still
  // playing when it is stopped by hand.
  const auto a = addProfile("Ann", sine(2.0, 0.4f, 440));
  const auto b = addProfile("Bo", sine(6.0, 0.4f, 880));
  voices().togglePlayback(idOf(a));
  ASSERT_TRUE(pump([&] { return rowPlaying(a); }));
  voices().togglePlayback(idOf(b));
  ASSERT_TRUE(pump([&] { return rowPlaying(b); }));
  EXPECT_FALSE(rowPlaying(a)) << "A turns back to play.fill";
  voices().togglePlayback(idOf(b));
  // Checked without pumping, so the stop has to take effect within the call. Stopping also unloads
  // the sample, unlike playing to the end, which is covered below.
  EXPECT_FALSE(rowPlaying(b)) << "stop";
  EXPECT_FALSE(player->loadedSessionId().has_value());

  // A played to its end shows play.fill and starts again from 0.
  voices().togglePlayback(idOf(a));
  ASSERT_TRUE(pump([&] { return rowPlaying(a); }));
  ASSERT_TRUE(pump([&] { return player->state() == audio::PlaybackState::stopped; }, 10s));
  EXPECT_FALSE(rowPlaying(a));
  // After a natural end the player keeps the profile's id loaded, so a row can't decide that it is
  // playing from the id alone: the playback state counts too.
  EXPECT_EQ(player->loadedSessionId(), a.id);
  voices().togglePlayback(idOf(a));
  EXPECT_TRUE(rowPlaying(a));
  // The sample is 2 s long, so a position under 0.5 s shows that playback restarted and did not
  // carry on from the end.
  EXPECT_LT(player->currentTime(), 0.5);
}

TEST_F(VoicesAudio, DeletingStopsOnlyTheDeletedProfilesSample) {
  // Both samples last 8 s, long enough that playback shouldn't run out during the steps and be
  // mistaken for a stop.
  const auto a = addProfile("Ann", sine(8.0, 0.4f));
  const auto b = addProfile("Bo", sine(8.0, 0.4f));
  voices().togglePlayback(idOf(a));
  ASSERT_TRUE(pump([&] { return rowPlaying(a); }));
  // Deleting takes two steps: requestDelete names the profile and deleteVoiceProfileAction carries
  // the deletion out.
  voices().requestDelete(idOf(b));
  voices().deleteVoiceProfileAction();
  EXPECT_EQ(player->state(), audio::PlaybackState::playing) << "another profile's sample plays on";
  EXPECT_EQ(player->loadedSessionId(), a.id);
  player->pause();
  voices().requestDelete(idOf(a));
  voices().deleteVoiceProfileAction();
  EXPECT_FALSE(player->loadedSessionId().has_value()) << "a paused sample is let go before the deletion";
  EXPECT_TRUE(profiles->profiles().empty());
}

TEST_F(VoicesAudio, APreviewIsHeardAndReplacesThePausedSample) {
  const auto p = addProfile("Ann", sine(10.0, 0.5f, 440));
  // The profile's whole sample, paused: Play Selection must not resume it.
  player->play(p.id, *profiles->audioFileURL(p));
  ASSERT_TRUE(pump([&] { return player->state() == audio::PlaybackState::playing; }));
  player->pause();
  voices().openTrimmer(idOf(p));
  auto& t = *voices().trimmer();
  // The span is given in fractions of the sample: 0.2 to 0.6 of 10 s runs from 2 s to 6 s, hence
  // the 4 s duration expected below.
  t.setSpan({0.2, 0.6});
  audio::test::MonitorRecorder monitor;
  t.playSelection();
  ASSERT_TRUE(pump([&] { return t.isPreviewing(); }));
  EXPECT_NEAR(player->duration(), 4.0, 0.05) << "the new span, not the paused 10 s sample";
  ASSERT_EQ(t.previewFiles().size(), 1u);
  // Copied, because the path is still needed after the trimmer has been closed.
  const fs::path preview = t.previewFiles().front();
  // Only sound recorded from here on is examined, so the silence before the preview can't dilute
  // the measured tone.
  const std::size_t from = monitor.size();
  ASSERT_TRUE(monitor.waitFor(from + 8000));
  EXPECT_GT(audio::test::toneAmplitude(monitor.samples(from, from + 8000), 440), 0.1);
  // The cursor runs over the span while the preview plays.
  ASSERT_TRUE(pump([&] { return player->currentTime() > 0.5; }));
  // The player's time counts from the start of the preview, so 0.5 s into the 4 s span puts the
  // cursor near 0.2 + 0.4 * 0.5 / 4 = 0.25 of the whole sample.
  EXPECT_GT(t.effectiveCursorPosition(), 0.2);
  EXPECT_LT(t.effectiveCursorPosition(), 0.6);
  t.playSelection();  // Stop
  EXPECT_FALSE(t.isPreviewing());
  EXPECT_GT(t.cursorPosition(), 0.2) << "the cursor stays where playback was";
  voices().closeTrimmer();
  EXPECT_FALSE(fs::exists(preview)) << "no preview file remains after closing";
}

TEST_F(VoicesAudio, CancelLeavesASessionPlaying) {
  const auto p = addProfile("Ann", sine(10.0));
  // A random id that belongs to no profile, so the player holds something the trimmer did not
  // start and must leave alone.
  const auto session = base::Uuid::random();
  const fs::path sessionAudio = home.root() / "session.wav";
  mirel::test::writeFile(sessionAudio, audio::AudioUtils::createWAVData(sine(8.0, 0.3f)));
  player->play(session, sessionAudio);
  ASSERT_TRUE(pump([&] { return player->state() == audio::PlaybackState::playing; }));
  voices().openTrimmer(idOf(p));
  voices().trimmer()->cancel();
  EXPECT_EQ(voices().trimmer(), nullptr);
  EXPECT_EQ(player->state(), audio::PlaybackState::playing);
  EXPECT_EQ(player->loadedSessionId(), session);
}

}  // namespace
}  // namespace mirel::ui::settings::test
