// A recording with the real Voxtral engine (the default factory's, on the
// tiny checkpoint cached for the offline hub): espeak-ng speech through the
// test's pipe microphone on the private PulseAudio daemon, live text in the
// overlay, chunk transcripts stored, a language change mid-recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "transcription/overlap_text.h"
#include "app/core/null_services.h"
#include "app_core_fakes.h"
#include "base/logging.h"
#include "support/pipe_source.h"
#include "support/spoken_audio.h"
#include "voxtral/voxtral_service.h"
#include "voxtral_service/tiny_voxtral_cache.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using transcription::TranscriptionEngineType;

// Forwards everything to the real engine and keeps what the chunks gave.
class RecordingEngine final : public transcription::TranscriptionEngine {
 public:
  // The real engine reports its state to this wrapper, which passes it on through its own
  // observer. Readiness is set before the notification, so an observer that asks isReady() while
  // being notified gets the new answer. The callback holds a bare this, so the wrapper must live
  // as long as the engine can report.
  explicit RecordingEngine(std::shared_ptr<voxtral::VoxtralService> inner) : inner_(std::move(inner)) {
    inner_->setStateCallback([this](const transcription::TranscriptionEngineState& s) {
      stateObserver().setReady(inner_->isReady());
      stateObserver().notify(s);
    });
  }
  void ensureModelLoaded(std::stop_token stop) override { inner_->ensureModelLoaded(stop); }
  void unloadModel() override { inner_->unloadModel(); }
  std::string transcribe(std::span<const float> samples) override {
    // The engine runs outside the lock, so chunks() is not held up by a slow transcription.
    // Entries are therefore in the order the calls finish.
    std::string text = inner_->transcribe(samples);
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(samples.size(), text);
    return text;
  }
  void setLanguage(const std::string& code) override { inner_->setLanguage(code); }
  void setPartialResultCallback(PartialResultCallback c) override { inner_->setPartialResultCallback(std::move(c)); }
  bool supportsStreaming() const override { return inner_->supportsStreaming(); }
  void startStreamingSession() override { inner_->startStreamingSession(); }
  void feedAudio(std::span<const float> samples) override { inner_->feedAudio(samples); }
  std::string endStreamingSession() override { return inner_->endStreamingSession(); }
  bool isStreaming() const override { return inner_->isStreaming(); }

  // Returns a copy taken under the lock, so the caller can walk it while further chunks arrive.
  std::vector<std::pair<std::size_t, std::string>> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  std::shared_ptr<voxtral::VoxtralService> inner_;
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::string>> chunks_;
};

class PulseVoxtralRecordingTest : public AppCoreTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below needs a
    // second check for the daemon.
    if (!mirel::test::PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures starts one)";
    microphone.emplace();
    ASSERT_TRUE(microphone->loaded()) << microphone->error();
    mirel::test::cacheTinyVoxtral();
  }
  // A member rather than a line in SetUp: it is set during construction, before the checkpoint is
  // cached and before an engine is made.
  mirel::test::ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
  // Optional because the source can be created only once SetUp has found a daemon.
  std::optional<mirel::test::PipeSource> microphone;
};

TEST_F(PulseVoxtralRecordingTest, SpeechStreamsToTheOverlayAndChunksBecomeSegments) {
  settings.setString(keys::selectedModel, "voxtral");
  // The expected segments are rebuilt further down without a filter or a gate. Either one could
  // drop a chunk's text and make the stored segments differ from that replay.
  settings.setBool(keys::hallucinationFilterEnabled, false);
  settings.setBool(keys::silenceGateEnabled, false);
  settings.setString(keys::overlayMode, "transcription");
  // Greedy decoding of random weights may repeat the streaming pad for good;
  // drawn tokens reach the overlay.
  settings.setDouble(keys::voxtralTemperature, 0.5);
  // This value and the next two lie outside the accepted ranges on purpose; the end of the test
  // checks what they were clamped to.
  settings.setDouble(keys::voxtralRepetitionPenalty, 5.0);
  settings.setInteger(keys::voxtralRepetitionWindow, 2);
  settings.setInteger(keys::voxtralMaxConsecutiveBigrams, 25);

  std::shared_ptr<voxtral::VoxtralService> voxtral;
  std::shared_ptr<RecordingEngine> recording;
  // Takes the default factory's binding and swaps in the recording wrapper when the engine is a
  // VoxtralService; other engines pass through as they are. It has to be set before build().
  realEngines = [&](TranscriptionEngineType type, const std::optional<std::string>& model) {
    EngineBinding binding = defaultEngineFactory(&settings)(type, model);
    voxtral = std::dynamic_pointer_cast<voxtral::VoxtralService>(binding.engine);
    if (voxtral) {
      recording = std::make_shared<RecordingEngine>(voxtral);
      binding.engine = recording;
    }
    return binding;
  };
  realCapture = true;
  build();
  base::LogCapture log;
  delegate->applicationDidFinishLaunching();
  // The wrapper has no isReady() of its own, so this wait also depends on the state its
  // constructor forwards.
  ASSERT_TRUE(pump([&] { return delegate->transcriptionEngine()->isReady(); }));
  ASSERT_TRUE(voxtral) << "the factory made a VoxtralService";
  ASSERT_EQ(delegate->transcriptionEngine(), recording);

  delegate->startRecording();
  ASSERT_EQ(delegate->recordingState(), AppDelegate::RecordingState::recording);
  // Read while the recording runs, because the stored session is looked up by this id after the
  // stop.
  const auto id = *delegate->transcriptState()->sessionId.get();

  std::vector<float> audio = mirel::test::withSilence(0.5, mirel::test::speak("Hello there, this is a test of the live transcript. "
                                                                              "The weather is fine and the meeting starts now."));
  // Pads or trims the speech to exactly 12 s at 16 kHz, the length that the position wait and the
  // tail arithmetic below count on.
  audio.resize(192'000, 0.0f);
  // Written from a second thread so that this one can keep pumping the application while the audio
  // plays in.
  std::thread writer([&] { EXPECT_TRUE(microphone->write(audio)); });
  // The result is kept and asserted only after the join: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  const bool heard = pump([&] { return delegate->recordingPosition() >= 12.0; });
  writer.join();
  ASSERT_TRUE(heard);
  EXPECT_TRUE(pump([&] { return !delegate->transcriptState()->overlayText.get().empty(); }))
      << "live text reached the overlay";
  settings.setString(keys::selectedLanguage, "fr");
  EXPECT_TRUE(pump([&] { return log.countContaining("Streaming session restarted with language 'fr'") == 1; }));
  delegate->stopRecordingAndFinalize();
  ASSERT_TRUE(pump([&] { return postProcessor->jobs.size() == 1; }));

  // At least one, since the restart for the new language may log a start as well; the restart
  // itself must happen exactly once.
  EXPECT_GE(log.count("Streaming transcription session started"), 1u);
  EXPECT_EQ(log.countContaining("restarting streaming session"), 1u);

  const auto chunks = recording->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  const auto session = store->loadSession(id);
  ASSERT_TRUE(session);
  // The chunks are the cutter's over the same samples (each ends in the
  // longest pause of its last 2.5 s, or on the mark), their own samples
  // tile the recording from 0 s, and the words an overlap in speech repeats
  // are stored once.
  PendingAudio reference;
  std::vector<PendingAudio::Chunk> cuts;
  // Replays the audio in steps of 1600 samples (0.1 s), 120 steps in all, asking for a cut after
  // each. The second argument is the step's position in samples from the start.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    reference.append(std::span<const float>(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)),
                     static_cast<std::int64_t>(at));
    if (auto cut = reference.cutChunk()) cuts.push_back(std::move(*cut));
  }
  ASSERT_EQ(cuts.size(), chunks.size());
  // The chunk index is kept beside the text because chunks without text are skipped, so segment k
  // need not come from chunk k.
  std::vector<std::pair<std::string, std::size_t>> stored;  // text, chunk
  std::string previous;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].first, cuts[i].samples.size()) << "chunk " << i;
    // A cut may fall back from the 5 s mark by up to the 2.5 s search range, so a chunk owns at
    // least 80,000 - 40,000 = 40,000 samples besides its overlap.
    EXPECT_GE(cuts[i].samples.size() - cuts[i].overlapSamples, PendingAudio::kChunkSamples - PendingAudio::kCutSearchSamples);
    EXPECT_DOUBLE_EQ(cuts[i].start, i == 0 ? 0.0 : cuts[i - 1].end);
    std::string text = chunks[i].second;
    std::optional<std::string> previousEnd;
    // Texts are joined only when the overlap holds speech and the chunk just before gave text. A
    // non-empty previous also means that stored has an entry, so back() is valid here.
    if (cuts[i].overlapRepeatsSpeech && !previous.empty()) {
      transcription::OverlapJoin join = transcription::joinOverlap(previous, text);
      text = std::move(join.next);
      previousEnd = transcription::keptEnd(stored.back().first, previous, join.previousKept);
    }
    // Cleared before the empty check, so that a chunk without text breaks the chain and the next
    // one is not joined to older words.
    previous.clear();
    if (text.empty()) continue;
    // Reached only when this chunk still has words after the join; otherwise the earlier segment
    // keeps its full text.
    if (previousEnd) stored.back().first = *previousEnd;
    stored.push_back({text, i});
    // The engine's own text, not the joined one, is what the next chunk's overlap is compared
    // with.
    previous = chunks[i].second;
  }
  ASSERT_EQ(session->segments.size(), stored.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    EXPECT_EQ(session->segments[k].text, stored[k].first);
    EXPECT_DOUBLE_EQ(session->segments[k].startTime, cuts[stored[k].second].start);
    EXPECT_DOUBLE_EQ(session->segments[k].endTime, cuts[stored[k].second].end);
  }
  const auto& job = postProcessor->jobs.front();
  const auto tail = reference.tail();
  ASSERT_TRUE(tail);
  // The tail must begin where the last chunk ended, both in the job and in the replay.
  EXPECT_DOUBLE_EQ(job.tailStartTime, cuts.back().end);
  EXPECT_DOUBLE_EQ(job.tailStartTime, tail->start);
  EXPECT_EQ(job.tailOverlapSamples, tail->overlapSamples);
  // Without its overlap the tail runs to the end of the audio: one starting at 9.0 s would own
  // 192,000 - 144,000 = 48,000 samples.
  EXPECT_EQ(job.tail.size() - job.tailOverlapSamples, 192'000u - static_cast<std::size_t>(std::llround(tail->start * 16000)));

  // The stored settings reached the engine clamped: the store's table keeps
  // the bigram threshold within 1...5 before the engine binding's cap of 10.
  const auto s = voxtral->settings();
  // 0.5 passes unchanged, the penalty of 5.0 comes down to 3.0, the window of 2 is raised to 5 and
  // the threshold of 25 comes down to 5.
  EXPECT_EQ(s.temperature, 0.5f);
  EXPECT_EQ(s.repetitionPenalty, 3.0f);
  EXPECT_EQ(s.repetitionWindow, 5);
  EXPECT_EQ(s.maxConsecutiveBigrams, 5);
  EXPECT_EQ(s.selectedLanguage, "fr");
}

}  // namespace
}  // namespace mirel::app::test
