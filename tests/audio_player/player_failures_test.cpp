// Files that cannot be played, decode errors, and durations.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/logging.h"
#include "platform/audio/audio_decoder.h"
#include "player_support.h"

namespace mirel::audio::test {
namespace {

// A tone is started first in each round, so the stopped state, the missing session id and the zero
// duration must come from the failed play and can't be left over from a fresh service.
TEST_F(PlayerTest, AFileThatCannotBePlayedLeavesNothingLoaded) {
  for (const auto& file : {MediaFiles::get().missing, MediaFiles::get().notAudio}) {
    base::LogCapture cap;
    // Something else was playing: it is stopped first.
    player_->play(base::Uuid::random(), MediaFiles::get().tone2s);
    player_->play(base::Uuid::random(), file);
    EXPECT_EQ(player_->state(), PlaybackState::stopped) << file;
    EXPECT_FALSE(player_->loadedSessionId().has_value()) << file;
    EXPECT_EQ(player_->duration(), 0) << file;
    EXPECT_FALSE(player_->hasPlayer()) << file;
    // The capture is new for each file, so the count is per file: the good tone adds no failure
    // line and the bad file adds exactly one.
    EXPECT_EQ(cap.countContaining("Failed to play audio: "), 1u) << file;
  }
}

// Plays half a second of tone, then fails the way a corrupt packet does.
class FailingDecoder : public platform::audio::AudioDecoder {
 public:
  int sampleRate() const override { return 16000; }
  int channels() const override { return 1; }
  double duration() const override { return 2.0; }
  // Each call appends 1600 samples, 0.1 s at 16 kHz. Five calls bring next_ to 8000, and the sixth
  // throws before adding anything.
  bool decode(std::vector<float>& out) override {
    if (next_ >= 8000) throw platform::audio::AudioDecoderError("Decoding failed: Invalid data found when processing input");
    // The phase comes from next_, which runs on across calls, so the tone has no jump at block
    // borders.
    for (int i = 0; i < 1600; ++i, ++next_) out.push_back(0.1f * std::sin(2 * std::numbers::pi_v<float> * 440 * next_ / 16000));
    return true;
  }
  void seek(double seconds) override { next_ = static_cast<int>(seconds * 16000); }

 private:
  // Index of the next sample to make. It drives both the phase and the point of failure, so a seek
  // to 0.5 s or later makes the next decode throw.
  int next_ = 0;
};

TEST_F(PlayerTest, ADecodeErrorReturnsToTheInitialStateButKeepsTheCache) {
  // This service replaces the one from SetUp. Its factory ignores the path, which is why the file
  // named below need not exist.
  player_ = AudioPlayerService::create(
      [](const std::filesystem::path&) { return std::make_unique<FailingDecoder>(); });
  base::LogCapture cap;
  const auto id = base::Uuid::random();
  player_->play(id, "/nowhere/sample.wav");
  ASSERT_EQ(player_->state(), PlaybackState::playing);
  ASSERT_TRUE(pumpUntil([&] { return player_->state() == PlaybackState::stopped; }));
  EXPECT_EQ(cap.count("Audio decode error: Decoding failed: Invalid data found when processing input"), 1u);
  EXPECT_EQ(player_->currentTime(), 0);
  EXPECT_EQ(player_->duration(), 0);
  EXPECT_FALSE(player_->loadedSessionId().has_value());
  EXPECT_FALSE(player_->hasPlayer());
  EXPECT_FALSE(player_->hasPositionTimer());
  ASSERT_EQ(player_->durationCache().count(id), 1u);
  // The cached value is the 2.0 s that the decoder declares, not the 0.5 s that was decoded before
  // the error.
  EXPECT_EQ(player_->durationCache().at(id), 2.0);
}

TEST_F(PlayerTest, DurationsComeFromTheLoadedItemTheCacheOrTheFile) {
  base::LogCapture cap;
  // The loaded item is answered without opening its file.
  const auto loaded = base::Uuid::random();
  // The test deletes what it plays, so it works on copies; the files in MediaFiles are shared by
  // the other tests of the program.
  const auto file = MediaFiles::copyOf(MediaFiles::get().tone2s, "deleted.m4a");
  player_->play(loaded, file);
  std::filesystem::remove(file);
  EXPECT_NEAR(player_->audioDuration(loaded, file), 2.0, 0.01);

  // Container length without priming or padding; cached, so the file is not
  // needed a second time.
  const auto longId = base::Uuid::random();
  const auto longFile = MediaFiles::copyOf(MediaFiles::get().tone12_5s, "long-copy.m4a");
  int cacheChanges = 0;
  base::ScopedConnection c = player_->durationCacheChanged.connect([&] { ++cacheChanges; });
  EXPECT_NEAR(player_->audioDuration(longId, longFile), 12.5, 0.01);
  // Counted before the second query: the first read of the file adds one entry and signals once.
  EXPECT_EQ(cacheChanges, 1);
  std::filesystem::remove(longFile);
  EXPECT_NEAR(player_->audioDuration(longId, longFile), 12.5, 0.01);
  EXPECT_EQ(cap.countContaining("Failed to read audio duration metadata"), 0u);

  // Unreadable: 0 and a log line every time; nothing cached.
  const auto unreadable = base::Uuid::random();
  EXPECT_EQ(player_->audioDuration(unreadable, MediaFiles::get().notAudio), 0);
  // The same id is asked twice on purpose. If the first failure had been cached, this call would
  // be answered from the cache and the second log line would be missing.
  EXPECT_EQ(player_->audioDuration(unreadable, MediaFiles::get().missing), 0);
  EXPECT_EQ(cap.countContaining("Failed to read audio duration metadata: "), 2u);
  EXPECT_EQ(player_->durationCache().count(unreadable), 0u);

  // No frames: 0, quietly, nothing cached.
  const auto empty = base::Uuid::random();
  EXPECT_EQ(player_->audioDuration(empty, MediaFiles::get().zeroFrames), 0);
  // The capture spans the whole test, so a total that is still 2 shows that the file without
  // frames logged nothing.
  EXPECT_EQ(cap.countContaining("Failed to read audio duration metadata: "), 2u);
  EXPECT_EQ(player_->durationCache().count(empty), 0u);
}

}  // namespace
}  // namespace mirel::audio::test
