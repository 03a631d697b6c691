// The microphone provider's own rules, on a fake backend: authorisation and
// format failures, conversion failures, block splitting, the kept take; and
// a real backend aimed at a server that is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/audio_capture_service.h"
#include "base/logging.h"
#include "capture_fakes.h"
#include "platform/audio/audio_converter.h"
#include "support/temp_env.h"

namespace mirel::audio::test {
namespace {

using Kind = AudioCaptureProviderError::Kind;

// Covers what the microphone provider does when something goes wrong and how it turns chunks into
// blocks. Each test creates a service on a fake or real backend, usually with a null
// authorization, which lets the start go ahead without a permission check. Failures at the start
// are thrown by startCapture(); failures later on reach onError through the main queue, so those
// tests call deliver() before looking at the Recorder. What arrived is then compared with the kept
// samples, a separate converter or a computed length.
class MicrophoneCapture : public MainQueueFixture {
 protected:
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(MicrophoneCapture, AuthorisationStatesRefuseTheStart) {
  struct Case {
    MicrophoneAuthorizationStatus status;
    Kind kind;
    const char* message;  // permissionDenied payload
    const char* log;      // error line, or null
  } cases[] = {
      {MicrophoneAuthorizationStatus::notDetermined, Kind::permissionDenied,
       "Microphone permission not yet granted. Please request permission first.", nullptr},
      {MicrophoneAuthorizationStatus::denied, Kind::notAuthorized, "", "Microphone access denied or restricted"},
      {MicrophoneAuthorizationStatus::restricted, Kind::notAuthorized, "", "Microphone access denied or restricted"},
      {MicrophoneAuthorizationStatus::unknown, Kind::notAuthorized, "", "Unknown microphone authorization status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    base::LogCapture logs;
    auto mic = AudioCaptureService::create({backend, std::make_shared<FakeAuthorization>(c.status), {}});
    try {
      mic->startCapture();
      ADD_FAILURE() << "start must throw";
    } catch (const AudioCaptureProviderError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      if (c.kind == Kind::permissionDenied) EXPECT_STREQ(e.what(), "Permission required");
    }
    EXPECT_FALSE(mic->isCapturing());
    // The backend is shared by all rows, so zero here means that no refused start so far has
    // opened a stream.
    EXPECT_EQ(backend->starts, 0);
    if (c.log) EXPECT_EQ(logs.count(c.log), 1u);
  }
}

TEST_F(MicrophoneCapture, ADeviceWithoutChannelsOrRateIsAConfigurationFailure) {
  // Both values are zero, yet the backend itself reports no error: the provider has to reject the
  // format before it starts a stream.
  backend->formatValue = {0, 0};
  base::LogCapture logs;
  auto mic = AudioCaptureService::create({backend, nullptr, {}});
  try {
    mic->startCapture();
    FAIL() << "start must throw";
  } catch (const AudioCaptureProviderError& e) {
    EXPECT_EQ(e.kind(), Kind::configurationFailed);
    EXPECT_STREQ(e.what(),
                 "Audio capture configuration failed: Audio input device returned invalid format (channels=0, "
                 "sampleRate=0.0). Check your audio input device.");
  }
  EXPECT_EQ(logs.count("Invalid input format: sampleRate=0.000000, channels=0"), 1u);
  EXPECT_FALSE(mic->isCapturing());
}

TEST_F(MicrophoneCapture, AStreamThatWillNotStartIsACaptureFailureAndLeavesItIdle) {
  backend->startError = CaptureBackendError(CaptureBackendError::Kind::failed, "No such entity");
  auto mic = AudioCaptureService::create({backend, nullptr, {}});
  try {
    mic->startCapture();
    FAIL() << "start must throw";
  } catch (const AudioCaptureProviderError& e) {
    EXPECT_EQ(e.kind(), Kind::captureFailed);
    EXPECT_STREQ(e.what(), "Audio capture failed: No such entity");
  }
  EXPECT_FALSE(mic->isCapturing());
  backend->startError.reset();
  // The same service starts once the error is cleared, so the failed attempt did not leave it
  // marked as capturing, which would make this throw captureInProgress.
  EXPECT_NO_THROW(mic->startCapture());
}

TEST_F(MicrophoneCapture, ABackendAimedAtAServerThatIsNotThereThrowsCaptureFailed) {
  mirel::test::TempDir dir;
  PulseBackendOptions options;
  // A path inside a fresh temporary folder, so no sound server can be listening there.
  options.server = "unix:" + (dir.path() / "no-daemon-here").string();
  auto mic = AudioCaptureService::create({makePulseCaptureBackend(options), nullptr, {}});
  mic->prepare();  // must not throw either
  try {
    mic->startCapture();
    FAIL() << "start must throw";
  } catch (const AudioCaptureProviderError& e) {
    EXPECT_EQ(e.kind(), Kind::captureFailed);
    // Finding the text at position 0 makes this a prefix check. The rest is the backend's own
    // wording and is only printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind("Audio capture failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(mic->isCapturing());
}

TEST_F(MicrophoneCapture, AFailedConversionReportsAnErrorAndTheNextChunkStillComes) {
  auto mic = AudioCaptureService::create({backend, nullptr, {}});
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  // 16-bit data where float was agreed: it cannot be converted.
  std::vector<std::int16_t> ints(2048, 1000);
  AudioChunk bad;
  bad.sampleRate = 48000;
  bad.channels = 2;
  bad.sampleType = SampleType::signedInteger;
  bad.bitsPerChannel = 16;
  bad.data = ints.data();
  bad.byteCount = ints.size() * 2;
  // 2,048 integers on two channels make 1,024 frames, so the size is consistent and only the
  // sample type is wrong.
  bad.frames = 1024;
  base::LogCapture logs;
  backend->push(bad);
  FloatChunk good(sineFrames(4800, 2, 48000, 440, 0.5f), 2, 48000);
  backend->push(good.chunk);
  deliver();
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].kind(), Kind::formatConversionFailed);
  EXPECT_EQ(logs.countContaining("Audio conversion failed: "), 1u);
  // The bad chunk gives a level and an error, then the good one starts with its own level. Only
  // the prefix is compared, as the number of blocks that follow is not the point here.
  EXPECT_EQ(rec.order.substr(0, 3), "LEL");
  EXPECT_EQ(rec.levels[0], 0.0f) << "no float data, no level";
  ASSERT_FALSE(rec.blocks.empty());
  // The kept take and the delivered blocks must match sample for sample, so a failed chunk may add
  // to neither.
  EXPECT_EQ(mic->getCapturedSamples(), rec.joined()) << "nothing of the failed chunk is kept";
}

TEST_F(MicrophoneCapture, LargeChunksAreSplitIntoBlocksOfAtMost1600AndNothingIsHeldBack) {
  auto mic = AudioCaptureService::create({backend, nullptr, {}});
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  // 0.5 s at 48 kHz: about 8,000 samples out of one chunk.
  FloatChunk big(sineFrames(24000, 2, 48000, 440, 0.5f), 2, 48000);
  backend->push(big.chunk);
  deliver();
  // About 8,000 samples at no more than 1,600 each need at least five blocks.
  ASSERT_GE(rec.blocks.size(), 5u);
  // The level is reported once for the chunk, ahead of its blocks, and not once per block.
  EXPECT_EQ(rec.order, "L" + std::string(rec.blocks.size(), 'B'));
  for (const auto& b : rec.blocks) EXPECT_LE(b.size(), 1600u);
  // The same chunk through a converter of its own gives the same samples.
  platform::audio::AudioConverter reference(48000, 2, platform::audio::AudioConverter::Mode::stream);
  // The reference converts all 24,000 frames in one call, so equal output shows that splitting
  // loses, repeats and alters nothing.
  EXPECT_EQ(rec.joined(), reference.convert(big.samples.data(), 24000));
  // The RMS of a sine with amplitude 0.5 is 0.5 / √2, about 0.354. The second channel is silent;
  // taking the RMS over both channels would give 0.25, so the level must not be diluted by it.
  EXPECT_NEAR(rec.levels[0], 0.5f / std::sqrt(2.0f), 1e-3);
}

TEST_F(MicrophoneCapture, AChunkShorterThanItsFrameCountIsNotOverRead) {
  // The input rate equals the output rate, so the block length below directly shows how many
  // frames were read.
  backend->formatValue = {16000, 2};
  auto mic = AudioCaptureService::create({backend, nullptr, {}});
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  // Claims 1,024 frames; its data (exactly sized, so a sanitizer sees any
  // over-read) holds 300.
  auto data = std::make_unique<float[]>(600);
  std::fill_n(data.get(), 600, 0.25f);
  AudioChunk chunk;
  chunk.sampleRate = 16000;
  chunk.channels = 2;
  chunk.data = data.get();
  // The byte count is the limit that must win: 2,400 bytes at 8 bytes per stereo frame are 300
  // frames, not the 1,024 claimed below.
  chunk.byteCount = 600 * sizeof(float);
  chunk.frames = 1024;
  backend->push(chunk);
  deliver();
  ASSERT_EQ(rec.blocks.size(), 1u);
  EXPECT_EQ(rec.blocks[0].size(), 300u);  // 16 kHz in: no resampling
}

TEST_F(MicrophoneCapture, AStreamThatDiesReportsCaptureFailedAndEndsTheCapture) {
  auto mic = AudioCaptureService::create({backend, nullptr, {}});
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  backend->fail(CaptureBackendError(CaptureBackendError::Kind::failed, "Entity killed"));
  // The flag drops as soon as the stream fails, while the error itself waits for deliver().
  EXPECT_FALSE(mic->isCapturing());
  deliver();
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_STREQ(rec.errors[0].what(), "Audio capture failed: Entity killed");
  mic->stopCapture();
  // The fake stops running only when its stream object is destroyed, so this shows the dead stream
  // has been released by now, although the capture had already ended before stopCapture().
  EXPECT_FALSE(backend->running());
}

}  // namespace
}  // namespace mirel::audio::test
