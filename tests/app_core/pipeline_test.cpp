// The per-block pipeline: silence gate, chunk times, chunk transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/pending_audio.h"
#include "app/core/silence_gate.h"
#include "audio/audio_preprocessor.h"
#include "app_core_fakes.h"
#include "base/logging.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using transcription::TranscriptionEngineType;

constexpr float kSpeech = 0.2f;
constexpr float kSilence = 0.0f;
constexpr float kTone = 7.0f;  // marks a 400 Hz tone block (amplitude 0.1)

class PipelineTest : public AppCoreTest {
 protected:
  // Engines answer every chunk with "chunk N" unless a test scripts otherwise.
  void feed(const std::vector<float>& levels) {
    for (float level : levels) deliver(blockFor(level));
  }
  std::vector<float> blockFor(float level) const {
    if (level != kTone) return block(level);
    std::vector<float> tone(1600);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(2 * M_PI * 400.0 * i / 16000.0);
    return tone;
  }
  std::vector<std::pair<double, double>> chunkTimes() const {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : delegate->transcriptState()->segments.get()) out.emplace_back(s.startTime, s.endTime);
    return out;
  }
  static std::vector<float> repeat(float level, int n) { return std::vector<float>(n, level); }
  static std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

struct GateCase {
  const char* name;
  bool gate;
  bool largeRoom;
  double threshold;
  double minimum;
  std::vector<float> levels;  // one 1,600-sample block each
  std::size_t chunkOnBlock;   // 1-based block whose arrival cuts the first chunk
  double start;
  double end;
};

class GateTableTest : public PipelineTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTableTest, FirstChunkIsCutOnItsBlockWithItsRecordingTimes) {
  const GateCase& c = GetParam();
  settings.setBool(keys::silenceGateEnabled, c.gate);
  settings.setBool(keys::largeRoomModeEnabled, c.largeRoom);
  settings.setDouble(keys::silenceThreshold, c.threshold);
  settings.setDouble(keys::minimumSpeechDuration, c.minimum);
  startRecordingReady();
  engine()->scriptText("hello");
  for (std::size_t i = 0; i < c.levels.size(); ++i) {
    deliver(blockFor(c.levels[i]));
    const bool cut = !engine()->transcribed().empty() || delegate->chunkTasksInFlight() > 0;
    ASSERT_EQ(cut, i + 1 >= c.chunkOnBlock) << "block " << i + 1;
  }
  settle();
  ASSERT_EQ(chunkTimes().size(), 1u);
  EXPECT_NEAR(chunkTimes()[0].first, c.start, 1e-9);
  EXPECT_NEAR(chunkTimes()[0].second, c.end, 1e-9);
}

std::vector<float> speechThen(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, GateTableTest,
    ::testing::Values(
        GateCase{"gateOff", false, false, 0.008, 0.15, std::vector<float>(50, kSpeech), 50, 0.0, 5.0},
        GateCase{"gateOffSilenceToo", false, false, 0.008, 0.15, std::vector<float>(50, kSilence), 50, 0.0, 5.0},
        // The block that starts the sound waits until the next one opens the
        // gate, and goes in with it: nothing of the sound is lost.
        GateCase{"gateOn", true, false, 0.008, 0.15, std::vector<float>(51, kSpeech), 50, 0.0, 5.0},
        // 2 s of silence, then speech: the last quiet block goes in before the sound.
        GateCase{"leadingSilence", true, false, 0.008, 0.15,
                 speechThen({std::vector<float>(20, kSilence), std::vector<float>(51, kSpeech)}), 69, 1.9, 6.9},
        // The third silent block after speech closes the gate and drops; the
        // fourth is kept in front of the next sound. The chunk keeps its true
        // start and ends after its last sample, a block later than it would
        // without the gap.
        GateCase{"droppedBlocksInsideAChunk", true, false, 0.008, 0.15,
                 speechThen({std::vector<float>(11, kSpeech), std::vector<float>(4, kSilence),
                             std::vector<float>(43, kSpeech)}),
                 51, 0.0, 5.1},
        // Large room: 0.08 s applies. The suppressor's 512-sample delay is taken
        // out of the stream, so the first cleaned block holds 0.068 s: too short
        // to open the gate alone, it goes in with the second.
        GateCase{"largeRoom", true, true, 0.008, 0.15, std::vector<float>(51, kTone), 51, 0.0, 5.0},
        GateCase{"toneWithoutLargeRoom", true, false, 0.008, 0.15, std::vector<float>(51, kTone), 50, 0.0, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SilenceGate, EndsSpeechAtTheThirdSilentBlockAndTreatsNaNAsSilence) {
  SilenceGate gate;
  EXPECT_FALSE(gate.update(0.1f, 0.1, 0.008f, 0.15).passes);
  EXPECT_EQ(gate.update(0.1f, 0.1, 0.008f, 0.15).transition, SilenceGate::Transition::activated);
  EXPECT_TRUE(gate.update(std::numeric_limits<float>::quiet_NaN(), 0.1, 0.008f, 0.15).passes);
  EXPECT_TRUE(gate.update(0.0f, 0.1, 0.008f, 0.15).passes);
  const auto third = gate.update(0.0f, 0.1, 0.008f, 0.15);
  EXPECT_FALSE(third.passes);
  EXPECT_EQ(third.transition, SilenceGate::Transition::deactivated);
  EXPECT_EQ(gate.consecutiveSilentChunks(), 3);
}

TEST(PendingAudio, TailStartsAtItsFirstPendingSampleAcrossGaps) {
  PendingAudio pending;
  pending.append(std::vector<float>(79'000, 1.0f), 0);
  pending.append(std::vector<float>(2'000, 2.0f), 96'000);  // 1 s gap
  auto chunk = pending.cutChunk();
  ASSERT_TRUE(chunk);
  EXPECT_DOUBLE_EQ(chunk->start, 0.0);
  EXPECT_DOUBLE_EQ(chunk->end, 97'000 / 16000.0);
  EXPECT_EQ(chunk->samples[78'999], 1.0f);
  EXPECT_EQ(chunk->samples[79'000], 2.0f);
  // No pause in the last second: the chunk's last half second stays as overlap.
  EXPECT_EQ(pending.overlapSamples(), PendingAudio::kOverlapSamples);
  EXPECT_EQ(pending.size(), 1'000u + PendingAudio::kOverlapSamples);
  EXPECT_DOUBLE_EQ(*pending.firstSampleTime(), 97'000 / 16000.0);
  EXPECT_FALSE(pending.cutChunk());
}

TEST_F(PipelineTest, ChunksBecomeSegmentsInOrderInTheLiveTranscriptAndTheStore) {
  startRecordingReady();
  engine()->scriptText("first words");
  engine()->scriptText("");  // empty: skipped
  engine()->scriptText("third words");
  feed(repeat(kSpeech, 150));
  settle();
  const auto& segments = delegate->transcriptState()->segments.get();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "first words");
  EXPECT_EQ(segments[1].text, "third words");
  EXPECT_DOUBLE_EQ(segments[1].startTime, 10.0);
  EXPECT_DOUBLE_EQ(segments[1].endTime, 15.0);
  EXPECT_FALSE(segments[0].speakerId);
  EXPECT_FALSE(segments[0].confidence);
  auto stored = storedSession();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->segments.size(), 2u);
  EXPECT_EQ(stored->segments[0], segments[0]);
  EXPECT_FALSE(delegate->transcriptState()->isTranscribing.get());
}

TEST_F(PipelineTest, HallucinationsAreDroppedOnlyWithTheFilterOn) {
  const std::string phantom = "Thank you for watching!";
  for (bool filter : {true, false}) {
    SCOPED_TRACE(filter);
    settings.setBool(keys::hallucinationFilterEnabled, filter);
    base::LogCapture capture;
    if (delegate) delegate->stopRecordingAndFinalize();
    startRecordingReady();
    engine()->scriptText(phantom);
    feed(repeat(kSpeech, 50));
    settle();
    EXPECT_EQ(delegate->transcriptState()->segments.get().size(), filter ? 0u : 1u);
    EXPECT_EQ(capture.count("Hallucination filter: discarded segment at 0.0s: \"" + phantom + "\""), filter ? 1u : 0u);
  }
}

TEST_F(PipelineTest, SpeakerIdComesFromRealtimeDiarization) {
  settings.setBool(keys::speakerDetectionEnabled, true);
  diarization->speaker = 3;
  startRecordingReady();
  engine()->scriptText("who said this");
  feed(repeat(kSpeech, 50));
  settle();
  ASSERT_EQ(delegate->transcriptState()->segments.get().size(), 1u);
  EXPECT_EQ(delegate->transcriptState()->segments.get()[0].speakerId, 3);
  EXPECT_EQ(printed.back(),
            "[Diarization] Speaker detection enabled, running transcription + diarization in parallel for chunk at 0.0s");
  // Speaker detection keeps the whole recording for diarization.
  EXPECT_EQ(delegate->allAudioSamples().size(), 80'000u);
}

TEST_F(PipelineTest, WithoutSpeakerDetectionInTheBuildTurningItOnReportsAFailure) {
  // No diarization service given: the build's stand-in serves.
  diarization.reset();
  settings.setBool(keys::speakerDetectionEnabled, true);
  base::LogCapture capture;
  startRecordingReady();
  engine()->scriptText("nobody is named");
  feed(repeat(kSpeech, 50));
  settle();
  EXPECT_EQ(capture.count("Failed to prepare speaker diarization models: Speaker detection is not available in this "
                          "build"),
            1u);
  ASSERT_EQ(delegate->transcriptState()->segments.get().size(), 1u);
  EXPECT_FALSE(delegate->transcriptState()->segments.get()[0].speakerId.has_value());
}

TEST_F(PipelineTest, AFailedChunkIsLoggedAndTheRecordingGoesOn) {
  base::LogCapture capture;
  startRecordingReady();
  engine()->scriptFailure(std::make_exception_ptr(std::runtime_error("decoder crashed")));
  engine()->scriptFailure(std::make_exception_ptr(base::TaskCancelled()));
  engine()->scriptText("after");
  feed(repeat(kSpeech, 150));
  settle();
  EXPECT_EQ(capture.count("Chunk transcription failed: decoder crashed"), 1u);
  EXPECT_EQ(capture.countContaining("Chunk transcription failed"), 1u);
  ASSERT_EQ(delegate->transcriptState()->segments.get().size(), 1u);
  EXPECT_DOUBLE_EQ(delegate->transcriptState()->segments.get()[0].startTime, 10.0);
}

TEST_F(PipelineTest, AChunkFinishingAfterAnAbandonAppendsNothing) {
  startRecordingReady();
  auto gate = std::make_shared<Latch>();
  engine()->transcribeGate = gate;
  engine()->scriptText("too late");
  feed(repeat(kSpeech, 50));
  const auto id = *delegate->transcriptState()->sessionId.get();
  delegate->resetRecordingState();
  gate->open();
  settle();
  EXPECT_TRUE(delegate->transcriptState()->segments.get().empty());
  EXPECT_TRUE(store->loadSession(id)->segments.empty());
}

// A steady sound without pauses: every cut falls on the mark and carries
// the overlap, whose repeated words the next chunk and the tail drop.
TEST_F(PipelineTest, OverlappingChunksStoreEachWordOnceAndTileTheRecording) {
  startRecordingReady();
  engine()->scriptText("alpha bravo charlie");
  engine()->scriptText("charlie delta echo");
  engine()->scriptText("Echo. Foxtrot golf");
  feed(repeat(kSpeech, 165));  // 16.5 s: three chunks, a 1.5 s tail
  settle();
  const auto segments = delegate->transcriptState()->segments.get();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "alpha bravo charlie");
  EXPECT_EQ(segments[1].text, "delta echo");
  EXPECT_EQ(segments[2].text, "Foxtrot golf");
  const std::vector<std::pair<double, double>> expected{{0.0, 5.0}, {5.0, 10.0}, {10.0, 15.0}};
  EXPECT_EQ(chunkTimes(), expected);
  // Each chunk after the first hears half a second more, never more than that.
  EXPECT_EQ(engine()->transcribed(), (std::vector<std::size_t>{80000, 88000, 88000}));
  ASSERT_EQ(storedSession()->segments.size(), 3u);
  EXPECT_EQ(storedSession()->segments[1].text, "delta echo");

  delegate->stopRecordingAndFinalize();
  settle();
  ASSERT_EQ(postProcessor->jobs.size(), 1u);
  const auto& job = postProcessor->jobs[0];
  EXPECT_EQ(job.tail.size(), 24000u + PendingAudio::kOverlapSamples);
  EXPECT_EQ(job.tailOverlapSamples, PendingAudio::kOverlapSamples);
  EXPECT_DOUBLE_EQ(job.tailStartTime, 15.0);
  EXPECT_EQ(job.precedingText, "Echo. Foxtrot golf");
}

// A join in a pause: the tail hears the pause's part before the cut again,
// drops no repeated words, and is heard after the last chunk's text.
TEST_F(PipelineTest, AJoinInAPauseHandsTheTailItsQuietLeadAndTheLastChunksText) {
  settings.setBool(keys::silenceGateEnabled, false);
  startRecordingReady();
  engine()->scriptText("first sentence.");
  feed(join({repeat(kSpeech, 35), repeat(kSilence, 3), repeat(kSpeech, 22)}));  // the pause at 3.5-3.8 s
  settle();
  const std::vector<std::pair<double, double>> expected{{0.0, 3.65}};
  EXPECT_EQ(chunkTimes(), expected);
  delegate->stopRecordingAndFinalize();
  settle();
  ASSERT_EQ(postProcessor->jobs.size(), 1u);
  const auto& job = postProcessor->jobs[0];
  EXPECT_EQ(job.tailOverlapSamples, 2400u);  // 3.5-3.65 s
  EXPECT_FALSE(job.tailOverlapRepeatsSpeech);
  EXPECT_DOUBLE_EQ(job.tailStartTime, 3.65);
  EXPECT_EQ(job.tail.size(), 60u * 1600u - 58400u + 2400u);
  EXPECT_EQ(job.tail.front(), kSilence);
  EXPECT_EQ(job.precedingText, "first sentence.");
}

// Large-room cleaning delays the stream by the suppressor's frame: the
// pipeline takes the delay out of the chunk times and, at the stop, flushes
// what the suppressor still holds into the tail.
TEST_F(PipelineTest, LargeRoomChunksAndTailHoldExactlyTheRecordedSamples) {
  settings.setBool(keys::largeRoomModeEnabled, true);
  settings.setBool(keys::silenceGateEnabled, false);
  startRecordingReady();
  ASSERT_TRUE(delegate->hasAudioPreprocessor());
  engine()->scriptText("first");
  // Noise, so that a stream shifted by the delay would not line up by chance.
  std::vector<float> recorded;
  std::uint32_t state = 12345;
  for (int b = 0; b < 62; ++b) {
    std::vector<float> noise(1600);
    for (float& v : noise) {
      state = state * 1664525u + 1013904223u;
      v = 0.2f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    recorded.insert(recorded.end(), noise.begin(), noise.end());
    deliver(noise);
  }
  settle();
  ASSERT_EQ(engine()->transcribed(), std::vector<std::size_t>{80000});
  ASSERT_EQ(chunkTimes().size(), 1u);
  EXPECT_DOUBLE_EQ(chunkTimes()[0].first, 0.0);
  EXPECT_DOUBLE_EQ(chunkTimes()[0].second, 5.0);

  delegate->stopRecordingAndFinalize();
  settle();
  ASSERT_EQ(postProcessor->jobs.size(), 1u);
  const auto& job = postProcessor->jobs[0];
  // Everything after the chunk, the suppressor's last 32 ms included.
  ASSERT_EQ(job.tail.size(), recorded.size() - 80000 + job.tailOverlapSamples);
  EXPECT_DOUBLE_EQ(job.tailStartTime, 5.0);
  // The tail lines up with the recording: its last 32 ms follow the
  // recorded ones (high-passed and gained, so compared by correlation).
  const std::size_t n = audio::AudioPreprocessor::kNoiseSuppressionDelay;
  auto correlation = [&](std::size_t tailAt, std::size_t recordedAt) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = job.tail[tailAt + i], y = recorded[recordedAt + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    return xy / std::sqrt(xx * yy + 1e-30);
  };
  EXPECT_GT(correlation(job.tail.size() - n, recorded.size() - n), 0.9);
}

// A dictation beside a recording runs on the engine with the recording's
// live-text handler off, and leaves the handler as it found it: installed,
// or removed by a stop that came meanwhile.
TEST_F(PipelineTest, ADictationBesideTheRecordingNeverReachesItsLiveText) {
  settings.setString(keys::overlayMode, "transcription");
  startRecordingReady();
  ASSERT_TRUE(pump([&] { return engine()->hasPartialHandler(); }));
  engine()->emitPartial("recording words");
  drain();
  ASSERT_EQ(delegate->transcriptState()->overlayText.get(), "recording words");

  auto dictate = [&](std::function<std::string()> work) {
    std::optional<base::TaskResult<std::string>> result;
    delegate->transcribeBesideRecording(std::move(work)).then(*queue, [&](base::TaskResult<std::string> r) {
      result.emplace(std::move(r));
    });
    pump([&] { return result.has_value(); });
    settle();
    return std::move(*result);
  };
  FakeEngine* e = engine();
  bool handlerSeen = true;
  auto text = dictate([e, &handlerSeen] {
    handlerSeen = e->hasPartialHandler();
    e->emitPartial("dictated words");
    return std::string("dictated words");
  });
  EXPECT_EQ(text.get(), "dictated words");
  EXPECT_FALSE(handlerSeen);
  EXPECT_EQ(delegate->transcriptState()->overlayText.get(), "recording words");
  // A failing dictation puts the handler back too.
  auto failed = dictate([]() -> std::string { throw std::runtime_error("decoder crashed"); });
  EXPECT_FALSE(failed.ok());
  ASSERT_TRUE(engine()->hasPartialHandler());
  engine()->emitPartial("later recording words");
  drain();
  EXPECT_EQ(delegate->transcriptState()->overlayText.get(), "later recording words");
  EXPECT_TRUE(storedSession()->segments.empty()) << "dictation stores nothing in the session";

  // A stop while the dictation waits for the engine: the stop's removal wins.
  auto latch = std::make_shared<Latch>();
  std::optional<base::TaskResult<std::string>> late;
  delegate->transcribeBesideRecording([latch] {
            latch->wait();
            return std::string("late");
          })
      .then(*queue, [&](base::TaskResult<std::string> r) { late.emplace(std::move(r)); });
  delegate->stopRecordingAndFinalize();
  latch->open();
  pump([&] { return late.has_value(); });
  EXPECT_TRUE(pump([&] { return !engine()->hasPartialHandler(); }));
}

struct VocabularyCase {
  const char* name;
  std::int64_t length;
  double temperature;
  std::int64_t expectedLength;
  float expectedTemperature;
};

class VocabularyTest : public PipelineTest, public ::testing::WithParamInterface<VocabularyCase> {};

TEST_P(VocabularyTest, AWhisperEngineGetsTheClampedVocabularyBeforeEachChunk) {
  const VocabularyCase& c = GetParam();
  settings.setString(keys::selectedModel, "tiny");
  settings.setInteger(keys::maxVocabularyLength, c.length);
  settings.setDouble(keys::vocabularyTemperature, c.temperature);
  // 1,200 user-perceived characters, each two code points (e + combining acute).
  std::string prompt;
  for (int i = 0; i < 1200; ++i) prompt += "e\xCC\x81";
  settings.setString(keys::vocabularyPrompt, prompt);
  build();
  delegate->ensureTranscriptionEngine(TranscriptionEngineType::whisper);
  startRecordingReady();
  feed(repeat(kSpeech, 50));
  settle();
  ASSERT_EQ(vocabularyApplied.size(), 1u);
  const auto& v = vocabularyApplied.front();
  EXPECT_EQ(v.maxLength, c.expectedLength);
  EXPECT_EQ(v.prompt.size(), static_cast<std::size_t>(c.expectedLength) * 3);
  EXPECT_FLOAT_EQ(v.temperature, c.expectedTemperature);
  EXPECT_TRUE(voxtralApplied.empty());  // a Whisper engine reads no Voxtral setting
}

INSTANTIATE_TEST_SUITE_P(Table, VocabularyTest,
                         ::testing::Values(VocabularyCase{"zero", 0, 0.8, 500, 0.5f},
                                           VocabularyCase{"fifty", 50, -1.0, 100, 0.0f},
                                           VocabularyCase{"fiveThousand", 5000, 0.2, 1000, 0.2f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, LevelsDriveTheWaveformUnlessStealthAndNaNIsSilent) {
  startRecordingReady();
  delegate->handleAudioLevel(std::numeric_limits<float>::quiet_NaN(), false);
  delegate->handleAudioLevel(0.3f, true);
  EXPECT_TRUE(delegate->transcriptState()->isAudioReady.get());
  ASSERT_EQ(overlay->levels.size(), 1u);
  EXPECT_EQ(overlay->levels[0], 0.0f);
}

}  // namespace
}  // namespace mirel::app::test
