// The capture contract on the microphone provider, driven by a fake backend:
// start/stop rules, delivery on the main queue only, weak deliveries.
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_capture_service.h"
#include "capture_fakes.h"

namespace mirel::audio::test {
namespace {

// Holds the microphone provider to the rules for starting, stopping and delivering. Chunks enter
// through pushSine() and the fake backend, the provider queues its callbacks, and deliver() runs
// them on the test's thread, where a Recorder notes their order. Tests therefore push, then
// deliver, then check; before deliver() the handlers have seen nothing. The last test stands apart
// and checks the texts of the provider errors.
class CaptureContract : public MainQueueFixture {
 protected:
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<AudioCaptureService> mic = AudioCaptureService::create({backend, nullptr, {}});

  void pushSine(std::size_t frames = 1024) {
    // The chunk points into c's samples. That holds because push() calls the handler before it
    // returns, while c is still alive. Advancing offset_ lets the next chunk continue the sine
    // without a jump in phase.
    FloatChunk c(sineFrames(frames, 2, 48000, 440, 0.5f, offset_), 2, 48000);
    offset_ += frames;
    backend->push(c.chunk);
  }
  std::size_t offset_ = 0;
};

TEST_F(CaptureContract, SecondStartThrowsCaptureInProgressAndTheFirstKeepsDelivering) {
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  try {
    mic->startCapture();
    FAIL() << "a second start must throw";
  } catch (const AudioCaptureProviderError& e) {
    EXPECT_EQ(e.kind(), AudioCaptureProviderError::Kind::captureInProgress);
    EXPECT_STREQ(e.what(), "Audio capture is already in progress");
  }
  EXPECT_TRUE(mic->isCapturing());
  EXPECT_EQ(backend->starts, 1);
  pushSine();
  deliver();
  // One level, then one block: 1,024 frames at 48 kHz become about 341 samples at 16 kHz, well
  // below the 1,600 a block may hold.
  EXPECT_EQ(rec.order, "LB");
}

TEST_F(CaptureContract, StopBeforeStartAndStopTwiceDoNothing) {
  Recorder rec;
  rec.attach(*mic);
  mic->stopCapture();
  EXPECT_FALSE(mic->isCapturing());
  mic->startCapture();
  mic->stopCapture();
  mic->stopCapture();
  EXPECT_FALSE(mic->isCapturing());
  EXPECT_FALSE(backend->running());
  // Stopping destroyed the fake's stream, which clears its handlers, so this chunk goes nowhere.
  pushSine();
  deliver();
  EXPECT_TRUE(rec.order.empty());
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(CaptureContract, RestartBeginsWithAnEmptyTake) {
  mic->startCapture();
  pushSine(4800);
  mic->stopCapture();
  // Nothing has been delivered yet, so the take is filled as chunks arrive and not by the
  // callbacks. It survives the stop and is emptied by the next start.
  ASSERT_FALSE(mic->getCapturedSamples().empty());
  mic->startCapture();
  EXPECT_TRUE(mic->getCapturedSamples().empty());
  EXPECT_TRUE(mic->isCapturing());
  EXPECT_EQ(backend->starts, 2);
}

TEST_F(CaptureContract, ReplacedBufferHandlerGetsTheNextBlock) {
  int first = 0, second = 0;
  mic->onAudioBuffer = [&](std::vector<float>) { ++first; };
  mic->startCapture();
  pushSine();
  // Delivered before the handler is replaced, so that the first block goes to the first handler.
  deliver();
  mic->onAudioBuffer = [&](std::vector<float>) { ++second; };
  pushSine();
  deliver();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(CaptureContract, CallbacksRunOnlyFromTheMainQueueNeverInsideStartStopOrPrepare) {
  Recorder rec;
  rec.attach(*mic);
  mic->prepare();
  mic->startCapture();
  // A chunk from another thread (the capture thread's place).
  std::thread capture([&] { pushSine(); });
  // Joined before the stop, so the chunk surely reaches a running stream. Its deliveries stay
  // queued through stopCapture() and still arrive below.
  capture.join();
  mic->stopCapture();
  EXPECT_TRUE(rec.order.empty()) << "nothing may be called before the main queue runs";
  deliver();
  EXPECT_EQ(rec.order, "LB");
  for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(CaptureContract, DeliveriesQueuedForAReleasedProviderAreDropped) {
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  pushSine();
  pushSine();
  mic.reset();  // the owner lets go with four deliveries queued
  // The queued tasks do run, but find the provider gone and call no handler.
  EXPECT_GT(deliver(), 0u);
  EXPECT_TRUE(rec.order.empty());
  EXPECT_FALSE(backend->running()) << "releasing a capturing provider stops its stream";
}

TEST(CaptureProviderError, DescriptionsAndPayloads) {
  struct Case {
    AudioCaptureProviderError error;
    const char* description;
  } cases[] = {
      {AudioCaptureProviderError::configurationFailed("bad"), "Audio capture configuration failed: bad"},
      {AudioCaptureProviderError::captureFailed("Connection refused"), "Audio capture failed: Connection refused"},
      {AudioCaptureProviderError::permissionDenied("any message at all"), "Permission required"},
      {AudioCaptureProviderError::notAuthorized(), "Audio capture is not authorized"},
      {AudioCaptureProviderError::deviceNotAvailable(), "Audio capture device is not available"},
      {AudioCaptureProviderError::captureInProgress(), "Audio capture is already in progress"},
      {AudioCaptureProviderError::formatConversionFailed(), "Failed to convert audio format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kindName(c.error.kind())));
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
  }
  // The description leaves the payload out, so message() is the way to read it.
  EXPECT_EQ(AudioCaptureProviderError::permissionDenied("why").message(), "why");
}

}  // namespace
}  // namespace mirel::audio::test
