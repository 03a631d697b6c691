// The system-audio provider on a fake backend: set-up outcomes, the chunk
// parser (layouts, sample types, bounds), output capacity, converter
// rebuilds, counters, and a stop that lands during the set-up.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>

#include "audio/system_audio_capture_service.h"
#include "base/logging.h"
#include "capture_fakes.h"
#include "platform/audio/audio_converter.h"

namespace mirel::audio::test {
namespace {

using Kind = AudioCaptureProviderError::Kind;
using Mode = SystemAudioCaptureService::CaptureMode;

// The test keeps its own reference to the backend it gives the service, so it can push chunks and
// failures from the server's side and look at what the service asked for.
class SystemCapture : public MainQueueFixture {
 protected:
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();

  std::shared_ptr<SystemAudioCaptureService> make(Mode mode = Mode::systemAudio()) {
    return SystemAudioCaptureService::create(std::move(mode), {backend});
  }
  // Starts and waits for the set-up to end.
  void start(SystemAudioCaptureService& service) {
    service.startCapture();
    // Chunks pushed before the set-up has ended might find no running stream, so tests go through
    // this helper unless they study the set-up itself.
    ASSERT_TRUE(waitFor([&] { return !service.isSettingUp(); }));
  }
};

// Builds a chunk from independent figures, so a test can let the byte count contradict the frame
// count. The data is borrowed: the caller's buffer has to outlive the push.
AudioChunk rawChunk(const void* data, std::size_t bytes, std::size_t frames, std::uint32_t channels, double rate,
                    SampleType type, std::uint32_t bits, bool interleaved) {
  AudioChunk c;
  c.data = data;
  c.byteCount = bytes;
  c.frames = frames;
  c.channels = channels;
  c.sampleRate = rate;
  c.sampleType = type;
  c.bitsPerChannel = bits;
  c.interleaved = interleaved;
  return c;
}

TEST_F(SystemCapture, SetUpOutcomes) {
  struct Case {
    const char* name;
    Mode mode;
    // Runs on the fresh backend before the service is created, so the set-up meets the arranged
    // state from its first call.
    std::function<void(FakeBackend&)> arrange;
    std::optional<Kind> error;  // none: capturing
  } cases[] = {
      {"whole system", Mode::systemAudio(), [](FakeBackend&) {}, std::nullopt},
      {"known application", Mode::application("b"),
       [](FakeBackend& b) { b.contentValue.streams = {{4, "a"}, {9, "b"}}; }, std::nullopt},
      {"unknown application", Mode::application("zzz"),
       [](FakeBackend& b) { b.contentValue.streams = {{4, "a"}}; }, Kind::deviceNotAvailable},
      {"no default sink", Mode::systemAudio(), [](FakeBackend& b) { b.contentValue.defaultSink.reset(); },
       Kind::deviceNotAvailable},
      {"no server", Mode::systemAudio(),
       [](FakeBackend& b) { b.contentError = CaptureBackendError(CaptureBackendError::Kind::unavailable, "refused"); },
       Kind::deviceNotAvailable},
      {"access refused", Mode::systemAudio(),
       [](FakeBackend& b) { b.contentError = CaptureBackendError(CaptureBackendError::Kind::accessDenied, "denied"); },
       Kind::permissionDenied},
      {"stream refused", Mode::systemAudio(),
       [](FakeBackend& b) { b.startError = CaptureBackendError(CaptureBackendError::Kind::accessDenied, "denied"); },
       Kind::permissionDenied},
      {"other failure", Mode::systemAudio(),
       [](FakeBackend& b) { b.startError = CaptureBackendError(CaptureBackendError::Kind::failed, "Bad state"); },
       Kind::captureFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Streams and errors arranged for one case would otherwise leak into the next. It has to be
    // replaced before make(), which passes on the current backend.
    backend = std::make_shared<FakeBackend>();
    c.arrange(*backend);
    auto service = make(c.mode);
    Recorder rec;
    rec.attach(*service);
    service->startCapture();  // never throws for set-up failures
    ASSERT_TRUE(waitFor([&] { return !service->isSettingUp(); }));
    // The end of the set-up does not mean the error has reached the recorder; the queue has to run
    // first.
    deliver();
    if (c.error) {
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.errors[0].kind(), *c.error);
      EXPECT_FALSE(service->isCapturing());
      // After a failure it is not enough to report it: no stream may be left open.
      EXPECT_FALSE(backend->running());
    } else {
      EXPECT_TRUE(rec.errors.empty());
      EXPECT_TRUE(service->isCapturing());
      EXPECT_TRUE(backend->running());
      EXPECT_EQ(backend->lastTarget.kind, c.mode == Mode::systemAudio() ? CaptureTarget::Kind::defaultSinkMonitor
                                                                        : CaptureTarget::Kind::playingStream);
    }
  }
}

TEST_F(SystemCapture, AnApplicationIsRecordedThroughItsOwnStream) {
  backend->contentValue.streams = {{4, "a"}, {9, "b"}};
  auto service = make(Mode::application("b"));
  start(*service);
  EXPECT_EQ(backend->lastTarget.kind, CaptureTarget::Kind::playingStream);
  EXPECT_EQ(backend->lastTarget.streamIndex, 9u);
}

TEST_F(SystemCapture, SecondStartDuringTheSetUpThrowsCaptureInProgress) {
  std::promise<void> release;
  // Shared because the hook is stored as a copyable callable, and a plain future can only be
  // moved.
  auto released = release.get_future().share();
  // Holds the set-up just before the stream starts, which makes the overlap with the second start
  // certain instead of a matter of timing.
  backend->beforeStart = [released] { released.wait(); };
  auto service = make();
  service->startCapture();
  // The inner catch checks the kind and rethrows, so that the outer macro still sees the exception
  // and checks its type.
  EXPECT_THROW(
      {
        try {
          service->startCapture();
        } catch (const AudioCaptureProviderError& e) {
          EXPECT_EQ(e.kind(), Kind::captureInProgress);
          throw;
        }
      },
      AudioCaptureProviderError);
  // Without this the set-up would stay blocked and the wait below would time out.
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return !service->isSettingUp(); }));
  EXPECT_TRUE(backend->running());
}

TEST_F(SystemCapture, AStopDuringTheSetUpLeavesNoStreamRunning) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The first promise tells the test that the set-up has reached this point, the second lets it go
  // on. A promise can be set only once, so the hook fits a single start.
  backend->beforeStart = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  auto service = make();
  Recorder rec;
  rec.attach(*service);
  service->startCapture();
  entered.get_future().wait();
  // Lands between the hook being entered and released, hence in the middle of the set-up.
  service->stopCapture();
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return !service->isSettingUp(); }));
  // The stream was really opened, so the check below shows that it was closed again and not merely
  // never started.
  EXPECT_EQ(backend->starts, 1);
  EXPECT_FALSE(backend->running()) << "the set-up must close a stream nobody wants";
  deliver();
  EXPECT_TRUE(rec.order.empty());
}

TEST_F(SystemCapture, ContentFetchedAheadServesOneSetUp) {
  // Created before prepare(), as the log line serves as the signal that the fetch is done.
  base::LogCapture logs;
  auto service = make();
  service->prepare();
  // Logged once the content is stored.
  ASSERT_TRUE(waitFor([&] { return logs.countContaining("Pre-fetched shareable content: 1 sinks") == 1; }));
  start(*service);
  // Still the one call made by prepare(): the set-up took the stored content and used it up.
  EXPECT_EQ(backend->contentCalls.load(), 1);
  EXPECT_EQ(logs.count("Using pre-fetched shareable content"), 1u);
  service->stopCapture();
  start(*service);
  EXPECT_EQ(backend->contentCalls.load(), 2) << "a later set-up fetches anew";
}

TEST_F(SystemCapture, Int16InterleavedIsScaledAndMeasuredOnChannelZero) {
  auto service = make();
  Recorder rec;
  rec.attach(*service);
  start(*service);
  // Channel 0 alternates between -16384 and 16384, which is -0.5 and 0.5 and has an RMS of exactly
  // 0.5. Channel 1 sits at full scale, so any share of it would show in the level or the block.
  std::vector<std::int16_t> data(1024 * 2);
  std::vector<float> asFloat(1024 * 2);
  for (std::size_t f = 0; f < 1024; ++f) {
    data[2 * f] = static_cast<std::int16_t>(f % 2 ? 16384 : -16384);
    data[2 * f + 1] = -32768;
    asFloat[2 * f] = data[2 * f] / 32768.0f;
    asFloat[2 * f + 1] = -1.0f;
  }
  backend->push(rawChunk(data.data(), data.size() * 2, 1024, 2, 48000, SampleType::signedInteger, 16, true));
  deliver();
  ASSERT_EQ(rec.levels.size(), 1u);
  EXPECT_FLOAT_EQ(rec.levels[0], 0.5f);
  platform::audio::AudioConverter reference(48000, 2, platform::audio::AudioConverter::Mode::stream);
  auto expected = reference.convert(asFloat.data(), 1024);
  // A resampler may hold back all of a short first chunk. In that case no block is expected,
  // though the level still is.
  if (expected.empty()) {
    EXPECT_TRUE(rec.blocks.empty());
  } else {
    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0], expected);
  }
}

TEST_F(SystemCapture, PlanarDataShorterThanItsFrameCountWritesOnlyTheFramesPresent) {
  backend->formatValue = {16000, 2};  // no resampling: the block is channel 0
  auto service = make();
  Recorder rec;
  rec.attach(*service);
  start(*service);
  // The chunk claims 1024 frames but holds 500 per channel. The second plane therefore starts
  // after 500 samples, as the bytes present say, and not after 1024; a reader going by the frame
  // count would leave the buffer.
  std::vector<float> planar(2 * 500);
  std::fill(planar.begin(), planar.begin() + 500, 1.0f);   // channel 0
  std::fill(planar.begin() + 500, planar.end(), -1.0f);    // channel 1
  backend->push(rawChunk(planar.data(), planar.size() * 4, 1024, 2, 16000, SampleType::floatingPoint, 32, false));
  deliver();
  ASSERT_EQ(rec.blocks.size(), 1u);
  ASSERT_EQ(rec.blocks[0].size(), 1024u);
  EXPECT_TRUE(std::all_of(rec.blocks[0].begin(), rec.blocks[0].begin() + 500, [](float v) { return v == 1.0f; }));
  EXPECT_TRUE(std::all_of(rec.blocks[0].begin() + 500, rec.blocks[0].end(), [](float v) { return v == 0.0f; }));
  // The 524 missing frames count as zeros in the level too: sqrt(500 / 1024) is about 0.699, not
  // 1.
  EXPECT_NEAR(rec.levels[0], std::sqrt(500.0 / 1024.0), 1e-6);
}

TEST_F(SystemCapture, InterleavedDataShorterThanItsFrameCountIsNotOverRead) {
  backend->formatValue = {16000, 2};
  auto service = make();
  Recorder rec;
  rec.attach(*service);
  start(*service);
  auto data = std::make_unique<float[]>(2 * 300);  // exactly sized for a sanitizer
  std::fill_n(data.get(), 600, 0.5f);
  backend->push(rawChunk(data.get(), 600 * 4, 1024, 2, 16000, SampleType::floatingPoint, 32, true));
  deliver();
  ASSERT_EQ(rec.blocks.size(), 1u);
  ASSERT_EQ(rec.blocks[0].size(), 1024u);
  // 600 samples over two channels are 300 frames; the other 1024 - 300 = 724 are filled with
  // zeros.
  EXPECT_EQ(std::count(rec.blocks[0].begin(), rec.blocks[0].end(), 0.5f), 300);
  EXPECT_EQ(std::count(rec.blocks[0].begin(), rec.blocks[0].end(), 0.0f), 724);
}

TEST_F(SystemCapture, UnsupportedSampleTypesGiveNeitherLevelNorBlock) {
  auto service = make();
  Recorder rec;
  rec.attach(*service);
  start(*service);
  // Sized for the larger of the two chunks, 8 bytes per sample; the 24-bit one uses only the first
  // 6144 bytes.
  std::vector<unsigned char> bytes(1024 * 2 * 8, 0x40);
  backend->push(rawChunk(bytes.data(), 1024 * 2 * 3, 1024, 2, 48000, SampleType::signedInteger, 24, true));
  backend->push(rawChunk(bytes.data(), bytes.size(), 1024, 2, 48000, SampleType::floatingPoint, 64, true));
  deliver();
  EXPECT_TRUE(rec.order.empty());
  EXPECT_EQ(service->audioBufferCount(), 2) << "dropped chunks still count";
}

TEST_F(SystemCapture, OutputCapacityGrowsOnceAndFormatChangesRebuildOnce) {
  auto service = make();
  service->prepare();
  EXPECT_EQ(service->outputCapacity(), 1600u);
  start(*service);
  // Taken after the start, so converters built by then are not counted as rebuilds.
  const auto builds = service->converterBuilds();
  auto push = [&](std::size_t frames, double rate) {
    FloatChunk c(sineFrames(frames, 2, rate, 440, 0.5f), 2, rate);
    backend->push(c.chunk);
  };
  push(1024, 48000);  // N = 343: the prepared buffer serves
  EXPECT_EQ(service->outputCapacity(), 1600u);
  // Both sizes fit the frames at 16 kHz rounded up, plus one: 1024 / 3 gives 342 + 1 = 343, and
  // 4800 / 3 gives 1600 + 1 = 1601, just past the prepared 1600.
  push(4800, 48000);  // N = 1,601
  EXPECT_EQ(service->outputCapacity(), 1601u);
  push(1024, 48000);
  EXPECT_EQ(service->outputCapacity(), 1601u) << "never shrinks";
  EXPECT_EQ(service->converterBuilds(), builds);
  // The new rate needs another converter; the second chunk at the same rate must reuse it.
  push(1024, 44100);
  push(1024, 44100);
  EXPECT_EQ(service->converterBuilds(), builds + 1);
}

TEST_F(SystemCapture, OneCountLogPerHundredBuffers) {
  auto service = make();
  start(*service);
  // Opened after the set-up, so only lines caused by the chunks are counted.
  base::LogCapture logs;
  FloatChunk c(sineFrames(480, 2, 48000, 440, 0.5f), 2, 48000);
  for (int i = 0; i < 250; ++i) backend->push(c.chunk);
  // 250 chunks pass the hundreds at 100 and 200; the remaining 50 log nothing.
  EXPECT_EQ(logs.countContaining("audio buffers, total samples: "), 2u);
  EXPECT_EQ(logs.count("Received first audio buffer from PulseAudio"), 1u);
  EXPECT_EQ(service->audioBufferCount(), 250);
}

TEST_F(SystemCapture, AStreamStoppedByTheServerReportsCaptureFailedAndALaterStopDoesNothing) {
  auto service = make();
  Recorder rec;
  rec.attach(*service);
  start(*service);
  backend->fail(CaptureBackendError(CaptureBackendError::Kind::failed, "Entity killed"));
  // The state changes at once, before the queued error is delivered to the owner.
  EXPECT_FALSE(service->isCapturing());
  deliver();
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].kind(), Kind::captureFailed);
  // Capturing logs only from here on leaves the stop as the one possible source of the line.
  base::LogCapture logs;
  service->stopCapture();
  EXPECT_EQ(logs.count("Stopped system audio capture"), 0u);
}

}  // namespace
}  // namespace mirel::audio::test
