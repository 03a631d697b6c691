// The mixer over two hand-driven providers: sums and clamping, waiting and
// flushing, the stall limit, the fall-back to the microphone, levels.
#include <gtest/gtest.h>

#include <numeric>

#include "audio/mixed_audio_capture_service.h"
#include "capture_fakes.h"

namespace mirel::audio::test {
namespace {

using Kind = AudioCaptureProviderError::Kind;

// Every test starts with a mixer that is already capturing: SetUp attaches the recorder first, so
// nothing handed over from the start on can be missed, then prepares and starts.
class MixedCapture : public MainQueueFixture {
 protected:
  std::shared_ptr<FakeProvider> mic = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeProvider> system = std::make_shared<FakeProvider>();
  int alerts = 0;
  // Members are initialised in declaration order, so mic, system and alerts have to stay above the
  // mixer that is built from them.
  std::shared_ptr<MixedAudioCaptureService> mixer =
      MixedAudioCaptureService::create({mic, system, [this] { ++alerts; }});
  Recorder rec;

  void SetUp() override {
    MainQueueFixture::SetUp();
    rec.attach(*mixer);
    mixer->prepare();
    mixer->startCapture();
  }
};

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST_F(MixedCapture, SumsAreClampedToTheUnitRange) {
  mic->block({0.8f, -0.7f, 0.1f});
  system->block({0.5f, -0.6f, 0.2f});
  deliver();
  ASSERT_EQ(rec.blocks.size(), 1u);
  // 0.8 + 0.5 = 1.3 and -0.7 - 0.6 = -1.3 are cut to exactly 1 and -1, so plain equality holds;
  // 0.1 + 0.2 stays in range and carries float rounding.
  EXPECT_EQ(rec.blocks[0][0], 1.0f);
  EXPECT_EQ(rec.blocks[0][1], -1.0f);
  EXPECT_FLOAT_EQ(rec.blocks[0][2], 0.3f);
}

TEST_F(MixedCapture, TheLongerSideWaitsAndIsFlushedUnmixedAtStop) {
  mic->block(filled(1600, 0.25f));
  system->block(filled(1000, 0.5f));
  deliver();
  ASSERT_EQ(rec.blocks.size(), 1u);
  EXPECT_EQ(rec.blocks[0], filled(1000, 0.75f));
  // Only the 1000 samples that have a partner are summed, which leaves 1600 - 1000 = 600 from the
  // microphone.
  EXPECT_EQ(mixer->waitingMicrophoneSamples(), 600u);
  mixer->stopCapture();
  EXPECT_EQ(rec.blocks.size(), 1u) << "flushed blocks arrive after stop returns";
  deliver();
  ASSERT_EQ(rec.blocks.size(), 2u);
  EXPECT_EQ(rec.blocks[1], filled(600, 0.25f));
  EXPECT_EQ(mic->stops, 1);
  EXPECT_EQ(system->stops, 1);
}

TEST_F(MixedCapture, ASilentSystemSideLetsTheMicrophoneThroughAfterHalfASecond) {
  for (int i = 0; i < 20; ++i) mic->block(filled(1600, 0.1f));
  deliver();
  // The microphone gives 32,000 samples without a partner; whatever exceeds the waiting limit is
  // let out and exactly the limit stays behind.
  EXPECT_EQ(rec.sampleCount(), 20u * 1600 - MixedAudioCaptureService::kMaxWaitingSamples);
  EXPECT_EQ(mixer->waitingMicrophoneSamples(), MixedAudioCaptureService::kMaxWaitingSamples);
  for (const auto& b : rec.blocks)
    for (float v : b) ASSERT_EQ(v, 0.1f) << "mixed with silence: unchanged";
  // The same bound holds for a microphone that went quiet.
  for (int i = 0; i < 20; ++i) system->block(filled(1600, 0.2f));
  EXPECT_LE(mixer->waitingSystemSamples(), MixedAudioCaptureService::kMaxWaitingSamples);
}

TEST_F(MixedCapture, ARefusedSystemSideFallsBackToTheMicrophoneWithOneAlert) {
  mic->block(filled(1000, 0.25f));  // waits for a partner
  system->error(AudioCaptureProviderError::permissionDenied("refused"));
  mic->block(filled(500, 0.5f));
  system->error(AudioCaptureProviderError::permissionDenied("refused again"));
  deliver();
  // The second refusal arrives after the fall-back, so it must not raise the count again.
  EXPECT_EQ(alerts, 1);
  EXPECT_TRUE(rec.errors.empty()) << "the owner is not told";
  EXPECT_TRUE(mixer->isCapturing());
  ASSERT_EQ(rec.blocks.size(), 2u);
  EXPECT_EQ(rec.blocks[0], filled(1000, 0.25f)) << "the waiting samples come first";
  EXPECT_EQ(rec.blocks[1], filled(500, 0.5f));
  EXPECT_FALSE(system->capturing);
}

TEST_F(MixedCapture, OtherSystemErrorsFallBackWithoutAnAlert) {
  // The kind of the error decides about the alert: permissionDenied raises one, captureFailed
  // switches to the microphone silently.
  system->error(AudioCaptureProviderError::captureFailed("Entity killed"));
  mic->block(filled(10, 0.5f));
  deliver();
  EXPECT_EQ(alerts, 0);
  EXPECT_TRUE(rec.errors.empty());
  ASSERT_EQ(rec.blocks.size(), 1u);
  EXPECT_EQ(rec.blocks[0], filled(10, 0.5f));
}

TEST_F(MixedCapture, AMicrophoneErrorReachesTheOwnerUnchanged) {
  const auto error = AudioCaptureProviderError::captureFailed("Entity killed");
  mic->error(error);
  // Errors are recorded without a deliver() here, unlike blocks.
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0], error);
}

TEST_F(MixedCapture, TheLevelIsTheLouderSideUntilTheSystemSideFails) {
  mic->level(0.02f);
  system->level(0.3f);
  mic->level(0.02f);
  system->error(AudioCaptureProviderError::deviceNotAvailable());
  mic->level(0.02f);
  deliver();
  // Trace: 0.02 alone, then max(0.02, 0.3) = 0.3, then 0.3 again because the last system level is
  // remembered, then 0.02 once the failure has discarded it. The failure publishes no level of its
  // own.
  EXPECT_EQ(rec.levels, (std::vector<float>{0.02f, 0.3f, 0.3f, 0.02f}));
}

TEST_F(MixedCapture, SecondStartThrowsAndStartFailuresUndoTheMicrophone) {
  // SetUp has already started this mixer, so this call is the second start.
  EXPECT_THROW(mixer->startCapture(), AudioCaptureProviderError);
  mixer->stopCapture();

  system->startError = AudioCaptureProviderError::configurationFailed("no");
  try {
    mixer->startCapture();
    FAIL();
  } catch (const AudioCaptureProviderError& e) {
    EXPECT_EQ(e, *system->startError);
  }
  // The system side refused, so a microphone left running here would record with no owner to stop
  // it.
  EXPECT_FALSE(mic->capturing);
  EXPECT_FALSE(mixer->isCapturing());

  // Cleared so that the next failure can come from the microphone alone.
  system->startError.reset();
  mic->startError = AudioCaptureProviderError::notAuthorized();
  EXPECT_THROW(mixer->startCapture(), AudioCaptureProviderError);
  EXPECT_FALSE(system->capturing);
}

TEST_F(MixedCapture, BlocksAfterStopAndForAReleasedMixerGoNowhere) {
  mic->block(filled(100, 0.1f));
  system->block(filled(100, 0.1f));
  // The reference is dropped while both blocks are still queued; running the queue afterwards must
  // neither touch the mixer nor reach the recorder.
  mixer.reset();
  deliver();
  EXPECT_TRUE(rec.blocks.empty());
}

}  // namespace
}  // namespace mirel::audio::test
