// A whole recording through the private PulseAudio daemon's pipe source,
// transcribed by the Whisper adapter on a tiny random-weight model.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "app_core_fakes.h"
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

class PulseRecordingTest : public AppCoreTest {};

TEST_F(PulseRecordingTest, TwelveSecondsBecomeTwoChunksAnAudioFileAndATail) {
  const char* fifo = std::getenv("MIREL_TEST_PIPE_SOURCE_FIFO");
  if (!fifo || !std::getenv("PULSE_SERVER")) {
    GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures starts one)";
  }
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
  std::thread writer([&] {
    const int fd = ::open(fifo, O_WRONLY);
    ASSERT_GE(fd, 0);
    const char* p = reinterpret_cast<const char*>(audio.data());
    std::size_t left = audio.size() * sizeof(float);
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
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
  std::size_t expected = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].first, 80'000u);
    if (chunks[i].second.empty()) continue;
    ASSERT_LT(expected, session->segments.size());
    EXPECT_EQ(session->segments[expected].text, chunks[i].second);
    EXPECT_DOUBLE_EQ(session->segments[expected].startTime, 5.0 * i);
    EXPECT_DOUBLE_EQ(session->segments[expected].endTime, 5.0 * (i + 1));
    ++expected;
  }
  EXPECT_EQ(session->segments.size(), expected);

  // The tail: two seconds from 10.0 s.
  const auto& job = postProcessor->jobs.front();
  EXPECT_EQ(job.tail.size(), 32'000u);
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

}  // namespace
}  // namespace mirel::app::test
