// Play, pause, resume, seek, end of file: the player's observable state
// against what really comes out of the sink.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/logging.h"
#include "platform/audio/ffmpeg_audio_decoder.h"
#include "player_support.h"

namespace mirel::audio::test {
namespace {

// Samples per second of the recording, used to turn times into sample counts: kRate / 10 is 0.1 s.
constexpr std::size_t kRate = 16000;

TEST_F(PlayerTest, PlayPauseAndResumeAreHeardOnTheSink) {
  base::LogCapture cap;
  MonitorRecorder monitor;
  // Proves that the recorder works before anything is measured. Without samples, both
  // toneAmplitude and peak return 0, and the checks for silence would pass on nothing.
  ASSERT_TRUE(monitor.waitFor(kRate / 10)) << "the sink's monitor delivers nothing";
  const auto id = base::Uuid::random();

  player_->play(id, MediaFiles::get().tone2s);
  // Marks where the recording stands once play has returned; the tone is measured from here on,
  // without the silence before it.
  const std::size_t playedFrom = monitor.size();
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  EXPECT_EQ(player_->loadedSessionId(), id);
  EXPECT_NEAR(player_->duration(), 2.0, 0.01);
  EXPECT_EQ(cap.count("Playing audio: tone.m4a (2.0s)"), 1u);
  ASSERT_TRUE(pumpUntil([&] { return player_->currentTime() > 0.6; }));
  const auto playing = monitor.samples(playedFrom, monitor.size());
  EXPECT_GT(toneAmplitude(playing, 440), 0.05);
  // The second frequency is a control: energy at 440 Hz but hardly any at 1000 Hz means the tone
  // itself was heard and not some broadband noise.
  EXPECT_LT(toneAmplitude(playing, 1000), 0.01);

  // Play of the playing item: nothing at all.
  int playerChanges = 0, stateChanges = 0;
  base::ScopedConnection pc = player_->playerChanged.connect([&] { ++playerChanges; });
  base::ScopedConnection sc = player_->stateChanged.connect([&] { ++stateChanges; });
  const auto logLines = cap.records().size();
  player_->play(id, MediaFiles::get().tone2s);
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  EXPECT_EQ(playerChanges + stateChanges, 0);
  EXPECT_EQ(cap.records().size(), logLines);

  player_->pause();
  EXPECT_EQ(player_->state(), PlaybackState::paused);
  EXPECT_FALSE(player_->hasPositionTimer());
  const double pausedAt = player_->currentTime();
  EXPECT_GT(pausedAt, 0.5);
  int timeChanges = 0;
  base::ScopedConnection tc = player_->currentTimeChanged.connect([&] { ++timeChanges; });
  const std::size_t pausedFrom = monitor.size();
  // The queue keeps being pumped while the monitor collects this second, so a position timer left
  // running would get its chance to move the time.
  ASSERT_TRUE(pumpUntil([&] { return monitor.size() > pausedFrom + kRate; }));  // a second of ticks
  EXPECT_EQ(timeChanges, 0);
  EXPECT_EQ(player_->currentTime(), pausedAt);
  // What was already inside the sink may still come out; then silence.
  EXPECT_LT(peak(monitor.samples(pausedFrom + 4 * kRate / 10, pausedFrom + kRate)), 1e-3f);

  // Play of the paused item resumes where it stopped.
  player_->play(id, MediaFiles::get().tone2s);
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  // The counter has been running since before the pause, so zero means that the paused player was
  // kept and not replaced.
  EXPECT_EQ(playerChanges, 0);
  ASSERT_TRUE(pumpUntil([&] { return timeChanges > 0; }));
  // A restart would fail here: pausedAt is above 0.5, so the lower bound is above 0.45, while a
  // new player starts at 0.
  EXPECT_GE(player_->currentTime(), pausedAt - 0.05);
  EXPECT_LT(player_->currentTime(), pausedAt + 0.5);
  // Still the single line from the first play; a resume is not logged as a new start.
  EXPECT_EQ(cap.count("Playing audio: tone.m4a (2.0s)"), 1u);

  // togglePlayPause pauses and resumes the same way.
  player_->togglePlayPause();
  EXPECT_EQ(player_->state(), PlaybackState::paused);
  player_->togglePlayPause();
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  EXPECT_TRUE(player_->hasPositionTimer());
}

TEST_F(PlayerTest, ControlsWithoutALoadedItemDoNothing) {
  int changes = 0;
  base::ScopedConnection a = player_->stateChanged.connect([&] { ++changes; });
  base::ScopedConnection b = player_->currentTimeChanged.connect([&] { ++changes; });
  player_->togglePlayPause();
  player_->pause();
  player_->seek(3);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(player_->state(), PlaybackState::stopped);
  EXPECT_EQ(player_->currentTime(), 0);
  EXPECT_EQ(player_->progress(), 0);
  EXPECT_FALSE(player_->hasPlayer());
}

// Counts the decoders alive, to see when a player has been let go.
struct CountingFactory {
  // Each decoder shares ownership of the counter, so its destructor can still count down after the
  // factory is gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::vector<int> aliveAtOpen;

  AudioPlayerService::DecoderFactory make() {
    // The lambda holds a plain pointer to this object, so it may be called only while the factory
    // exists.
    return [this](const std::filesystem::path& path) -> std::unique_ptr<platform::audio::AudioDecoder> {
      // Taken before the new decoder is built, so the entry tells how many earlier ones were still
      // alive at that moment.
      aliveAtOpen.push_back(*alive);
      struct Counted : platform::audio::FfmpegAudioDecoder {
        // The count goes up only after the base constructor has succeeded. If opening throws, the
        // destructor doesn't run either, and the count stays balanced.
        Counted(const std::filesystem::path& p, std::shared_ptr<int> n) : FfmpegAudioDecoder(p), n_(std::move(n)) { ++*n_; }
        ~Counted() override { --*n_; }
        std::shared_ptr<int> n_;
      };
      return std::make_unique<Counted>(path, alive);
    };
  }
};

TEST_F(PlayerTest, PlayingAnotherItemReleasesTheFirstPlayerBeforeLoading) {
  CountingFactory factory;
  player_ = AudioPlayerService::create(factory.make());
  const auto first = base::Uuid::random(), second = base::Uuid::random();
  player_->play(first, MediaFiles::get().tone2s);
  ASSERT_EQ(*factory.alive, 1);
  player_->play(second, MediaFiles::get().tone12_5s);
  // Neither open found a living decoder. Loading the second item before letting go of the first
  // would give {0, 1}.
  EXPECT_EQ(factory.aliveAtOpen, (std::vector<int>{0, 0}));
  EXPECT_EQ(player_->loadedSessionId(), second);
  EXPECT_NEAR(player_->duration(), 12.5, 0.01);
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  player_->stop();
  EXPECT_EQ(*factory.alive, 0);
}

TEST_F(PlayerTest, EndOfFileStopsAndKeepsTheItemLoaded) {
  base::LogCapture cap;
  const auto id = base::Uuid::random();
  player_->play(id, MediaFiles::get().tone2s);
  double furthest = 0;
  ASSERT_TRUE(pumpUntil([&] {
    // The position is back at 0 once the stop is visible, so the largest value seen while polling
    // is kept to show that the file was played almost to its end.
    furthest = std::max(furthest, player_->currentTime());
    return player_->state() == PlaybackState::stopped;
  }));
  EXPECT_GT(furthest, 1.7);
  EXPECT_EQ(player_->currentTime(), 0);
  EXPECT_EQ(player_->progress(), 0);
  EXPECT_EQ(player_->loadedSessionId(), id);
  EXPECT_NEAR(player_->duration(), 2.0, 0.01);
  EXPECT_TRUE(player_->hasPlayer());
  EXPECT_FALSE(player_->hasPositionTimer());
  EXPECT_EQ(cap.count("Audio playback finished"), 1u);

  // A seek after the end moves the position, but the next play starts over
  // with a new player.
  player_->seek(1.5);
  EXPECT_EQ(player_->currentTime(), 1.5);
  EXPECT_EQ(player_->state(), PlaybackState::stopped);
  int playerChanges = 0;
  base::ScopedConnection pc = player_->playerChanged.connect([&] { ++playerChanges; });
  player_->play(id, MediaFiles::get().tone2s);
  EXPECT_GE(playerChanges, 1);
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  // The position of 1.5 left by the seek is dropped. The bound of 1.0 below checks the same once
  // the time moves, as a start from 1.5 would be above it.
  EXPECT_EQ(player_->currentTime(), 0);
  ASSERT_TRUE(pumpUntil([&] { return player_->currentTime() > 0; }));
  EXPECT_LT(player_->currentTime(), 1.0);
}

TEST_F(PlayerTest, AFinishOfTheEarlierPlayerLeavesTheNewItemPlaying) {
  base::LogCapture cap;
  player_->play(base::Uuid::random(), MediaFiles::get().short03s);
  // Let the short file end without running the main queue: its notice waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Only real time passes here. pumpUntil would run the waiting notice while the short file is
  // still the loaded item, and the case under test would not arise.
  while (queue_->pendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If nothing was queued, the rest of the test would pass without a late notice ever being
  // delivered.
  ASSERT_GT(queue_->pendingCount(), 0u);

  const auto next = base::Uuid::random();
  player_->play(next, MediaFiles::get().tone2s);
  // Delivers the notice of the short file after the new item has started. It must neither stop
  // that item nor be logged as a finish.
  queue_->runPending();
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  EXPECT_EQ(player_->loadedSessionId(), next);
  EXPECT_EQ(cap.count("Audio playback finished"), 0u);
}

TEST_F(PlayerTest, SeekIsClampedAndKeepsPauseAndPlay) {
  const auto id = base::Uuid::random();
  player_->play(id, MediaFiles::get().tone2s);
  const double length = player_->duration();
  struct Case {
    double to;
    double expected;
  };
  // A negative target goes to 0, and so does NaN, which compares false with every number and so
  // needs its own care in a clamp. The value inside the file is taken exactly.
  for (const Case c : {Case{-5, 0}, Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{0.75, 0.75}}) {
    player_->seek(c.to);
    EXPECT_EQ(player_->currentTime(), c.expected) << c.to;
    EXPECT_EQ(player_->state(), PlaybackState::playing);
  }

  player_->pause();
  player_->seek(1e9);
  // Far past the end gives exactly the length. The player is paused, so the position can't move
  // between the seek and the check.
  EXPECT_EQ(player_->currentTime(), length);
  player_->seek(1.5);
  EXPECT_EQ(player_->state(), PlaybackState::paused);
  EXPECT_EQ(player_->currentTime(), 1.5);
  EXPECT_NEAR(player_->progress(), 1.5 / length, 1e-9);
  player_->togglePlayPause();
  // The wait also ends on stopped, so that a wrong stop is reported at once by the next check and
  // not by the timeout.
  ASSERT_TRUE(pumpUntil([&] { return player_->currentTime() > 1.5 || player_->state() == PlaybackState::stopped; }));
  EXPECT_EQ(player_->state(), PlaybackState::playing);
  EXPECT_LT(player_->currentTime(), 1.9);
  // From 1.5 s the rest is short: the end comes soon.
  ASSERT_TRUE(pumpUntil([&] { return player_->state() == PlaybackState::stopped; }, std::chrono::seconds(3)));

  // Unlike the end of the file, which keeps the item loaded with its duration, stop unloads it.
  player_->stop();
  EXPECT_EQ(player_->duration(), 0);
  EXPECT_EQ(player_->progress(), 0);
  EXPECT_FALSE(player_->loadedSessionId().has_value());
}

}  // namespace
}  // namespace mirel::audio::test
