// A whole recording through a pipe source of the test's own on the private
// PulseAudio daemon, transcribed by the Whisper adapter on a tiny
// random-weight model; and audio left behind by earlier tests never reaching it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "transcription/overlap_text.h"
#include "app_core_fakes.h"
#include "support/pipe_source.h"
#include "support/tiny_whisper.h"
#include "transcription/whisper_service.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using transcription::TranscriptionEngineType;

// Forwards to the real engine and counts what reaches it.
class CountingEngine final : public transcription::TranscriptionEngine {
 public:
  explicit CountingEngine(std::shared_ptr<transcription::WhisperService> inner) : inner_(std::move(inner)) {
    inner_->setStateCallback([this](const transcription::TranscriptionEngineState& s) {
      stateObserver().setReady(inner_->isReady());
      stateObserver().notify(s);
    });
  }
  void ensureModelLoaded(std::stop_token stop) override { inner_->ensureModelLoaded(stop); }
  void unloadModel() override { inner_->unloadModel(); }
  std::string transcribe(std::span<const float> samples) override {
    std::string text = inner_->transcribe(samples);
    std::lock_guard lock(mutex_);
    chunks.emplace_back(samples.size(), text);
    return text;
  }
  void setLanguage(const std::string& code) override { inner_->setLanguage(code); }
  void setPartialResultCallback(PartialResultCallback c) override { inner_->setPartialResultCallback(std::move(c)); }

  std::vector<std::pair<std::size_t, std::string>> taken() {
    std::lock_guard lock(mutex_);
    return chunks;
  }

 private:
  std::shared_ptr<transcription::WhisperService> inner_;
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::string>> chunks;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// The recording records the default source: the test's own pipe microphone.
class PulseRecordingTest : public AppCoreTest {
 protected:
  void SetUp() override {
    if (!mirel::test::PipeSource::daemonPresent()) {
      GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures starts one)";
    }
    microphone.emplace();
    ASSERT_TRUE(microphone->loaded()) << microphone->error();
  }
  std::optional<mirel::test::PipeSource> microphone;
};

TEST_F(PulseRecordingTest, TwelveSecondsBecomeTwoChunksAnAudioFileAndATail) {
  mirel::test::writeTinyWhisper(home.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "tiny", {});
  settings.setString(keys::selectedModel, "tiny");
  settings.setBool(keys::saveSessionAudio, true);
  settings.setBool(keys::hallucinationFilterEnabled, false);

  std::shared_ptr<CountingEngine> counting;
  realEngines = [&](TranscriptionEngineType type, const std::optional<std::string>&) {
    transcription::WhisperService::Dependencies d;
    d.settings = &settings;
    d.mainQueue = queue.get();
    d.models = models.get();
    auto whisper = std::make_shared<transcription::WhisperService>(std::nullopt, d);
    counting = std::make_shared<CountingEngine>(whisper);
    EngineBinding binding;
    binding.engine = counting;
    binding.type = TranscriptionEngineType::whisper;
    binding.applyVocabulary = [whisper](const transcription::VocabularySettings& v) { whisper->setVocabulary(v); };
    (void)type;
    return binding;
  };
  realCapture = true;
  build();
  delegate->loadTranscriptionModel(std::make_shared<std::stop_source>());
  ASSERT_TRUE(pump([&] { return delegate->transcriptionEngine()->isReady(); }));

  delegate->startRecording();
  ASSERT_EQ(delegate->recordingState(), AppDelegate::RecordingState::recording);
  const auto id = *delegate->transcriptState()->sessionId.get();

  std::vector<float> audio(192'000);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * double(i) / 16000.0)) + noise(rng);
  }
  std::thread writer([&] { EXPECT_TRUE(microphone->write(audio)); });
  const bool heard = pump([&] { return delegate->recordingPosition() >= 12.0; });
  writer.join();
  ASSERT_TRUE(heard);
  delegate->stopRecordingAndFinalize();
  ASSERT_TRUE(pump([&] { return postProcessor->jobs.size() == 1; }));

  // Chunks 0-5 and 5-10 s; each non-empty result is a segment with those times.
  const auto chunks = counting->taken();
  ASSERT_EQ(chunks.size(), 2u);
  const auto session = store->loadSession(id);
  ASSERT_TRUE(session);
  // A steady sound has no pause: each cut falls on the mark and the next
  // chunk hears the last half second again; the texts are joined where
  // their words agree, which may replace the end of the stored one before.
  std::vector<std::pair<std::string, std::size_t>> stored;  // text, chunk
  std::string previous;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].first, 80'000u + (i > 0 ? PendingAudio::kOverlapSamples : 0u));
    std::string text = chunks[i].second;
    std::optional<std::string> previousEnd;
    if (!previous.empty()) {
      transcription::OverlapJoin join = transcription::joinOverlap(previous, text);
      text = std::move(join.next);
      previousEnd = transcription::keptEnd(stored.back().first, previous, join.previousKept);
    }
    previous.clear();
    if (text.empty()) continue;
    if (previousEnd) stored.back().first = *previousEnd;
    stored.push_back({text, i});
    previous = chunks[i].second;
  }
  ASSERT_EQ(session->segments.size(), stored.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    EXPECT_EQ(session->segments[k].text, stored[k].first);
    EXPECT_DOUBLE_EQ(session->segments[k].startTime, 5.0 * stored[k].second);
    EXPECT_DOUBLE_EQ(session->segments[k].endTime, 5.0 * (stored[k].second + 1));
  }

  // The tail: two seconds from 10.0 s, after the last chunk's half second.
  const auto& job = postProcessor->jobs.front();
  EXPECT_EQ(job.tail.size(), 32'000u + PendingAudio::kOverlapSamples);
  EXPECT_EQ(job.tailOverlapSamples, PendingAudio::kOverlapSamples);
  EXPECT_DOUBLE_EQ(job.tailStartTime, 10.0);

  // The audio file: <UPPER-UUID>.m4a, AAC, 16 kHz, mono, about 12 s, attached.
  ASSERT_TRUE(session->audioFilePath);
  const std::filesystem::path file = *session->audioFilePath;
  EXPECT_EQ(file.filename().string(), id.toString() + ".m4a");
  const std::string probe = run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                                "-show_entries format=duration -of default=noprint_wrappers=1 '" + file.string() + "'");
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  const auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), 12.0, 0.2);
}

// Random samples that are never near zero, different for each seed: nothing
// else in a pipe can look like them.
std::vector<float> distinctSamples(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> amplitude(0.05f, 0.9f);
  std::bernoulli_distribution negative(0.5);
  std::vector<float> out(n);
  for (auto& s : out) s = amplitude(rng) * (negative(rng) ? -1.0f : 1.0f);
  return out;
}

// Writes into a FIFO what it takes without blocking, as a test that gave up
// would have; the bytes taken.
std::size_t leaveInFifo(const std::filesystem::path& fifo, std::span<const float> samples) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 18);  // room for four seconds
  const char* p = reinterpret_cast<const char*>(samples.data());
  std::size_t taken = 0;
  while (taken < samples.size_bytes()) {
    const ssize_t n = ::write(fd, p + taken, samples.size_bytes() - taken);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return taken;
}

// Reads out whatever a FIFO still holds; the bytes read.
std::size_t emptyFifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t read = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) read += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return read;
}

// Three seconds nobody read, left before the recording test's set-up runs:
// in an earlier test's own pipe microphone, and in the fixture's shared pipe
// (which the daemon reads only while someone records it).
class LeftoverAudio : public PulseRecordingTest {
 protected:
  void SetUp() override {
    const char* shared = std::getenv("MIREL_TEST_PIPE_SOURCE_FIFO");
    const char* sharedSource = std::getenv("MIREL_TEST_PIPE_SOURCE");
    if (!shared || !sharedSource || !mirel::test::PipeSource::daemonPresent()) {
      GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures starts one)";
    }
    shared_ = shared;
    std::string earlierName;
    {
      mirel::test::PipeSource earlier;
      ASSERT_TRUE(earlier.loaded()) << earlier.error();
      EXPECT_EQ(mirel::test::defaultPulseSource(), earlier.name());
      ASSERT_EQ(leaveInFifo(earlier.fifo(), stale_), stale_.size() * sizeof(float));
      earlierName = earlier.name();
    }
    // Gone with what it held, and the fixture's source is the default again.
    EXPECT_EQ(mirel::test::defaultPulseSource(), sharedSource);
    EXPECT_EQ(run("pactl list short sources").find(earlierName), std::string::npos);
    leftInShared_ = leaveInFifo(shared_, stale_);
    ASSERT_EQ(leftInShared_, stale_.size() * sizeof(float));
    PulseRecordingTest::SetUp();
  }
  void TearDown() override {
    // Whatever the test did not take back, no later test may meet.
    if (leftInShared_ > 0) emptyFifo(shared_);
  }
  // The shared pipe's leftovers as they are now, taken out of it.
  std::size_t takeBackShared() {
    leftInShared_ = 0;
    return emptyFifo(shared_);
  }

  const std::vector<float> stale_ = distinctSamples(48'000, 1);
  std::filesystem::path shared_;
  std::size_t leftInShared_ = 0;
};

TEST_F(LeftoverAudio, ARecordingHearsOnlyWhatItsOwnTestPlays) {
  realCapture = true;
  startRecordingReady();
  const std::vector<float> own = distinctSamples(24'000, 2);
  std::thread writer([&] { EXPECT_TRUE(microphone->write(own)); });
  const bool heard = pump([&] { return delegate->recordingPosition() >= 1.5; });
  writer.join();
  ASSERT_TRUE(heard);
  // Anything beyond the test's own samples would arrive within this time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  pump([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_DOUBLE_EQ(delegate->recordingPosition(), 1.5);

  delegate->stopRecordingAndFinalize();
  ASSERT_TRUE(pump([&] { return postProcessor->jobs.size() == 1; }));
  const auto& tail = postProcessor->jobs.front().tail;
  ASSERT_EQ(tail.size(), own.size());
  EXPECT_TRUE(tail == own) << "the recording holds samples its test did not play";
  // Nobody read the shared pipe: its three seconds are all still there.
  const std::size_t left = leftInShared_;
  EXPECT_EQ(takeBackShared(), left) << "the recording read the fixture's shared pipe";
}

}  // namespace
}  // namespace mirel::app::test
