#pragma once
// Fakes for the capture tests: a backend the test feeds chunk by chunk, a
// provider the test drives by hand, and a manual main queue to deliver on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/audio_capture_provider.h"
#include "audio/capture_backend.h"
#include "audio/microphone_authorization.h"
#include "base/manual_main_queue.h"

namespace mirel::audio::test {

class FakeBackend : public CaptureBackend {
 public:
  ShareableContent contentValue{std::string("fake_sink"), {}};
  StreamFormat formatValue{48000, 2};
  std::optional<CaptureBackendError> contentError, formatError, startError;

  ShareableContent content() override {
    std::lock_guard lock(mutex_);
    ++contentCalls;
    if (contentError) throw *contentError;
    return contentValue;
  }
  StreamFormat format(const CaptureTarget&) override {
    std::lock_guard lock(mutex_);
    if (formatError) throw *formatError;
    return formatValue;
  }
  std::unique_ptr<CaptureStream> start(const CaptureTarget& target, StreamFormat, Handlers handlers) override {
    if (beforeStart) beforeStart();
    std::lock_guard lock(mutex_);
    if (startError) throw *startError;
    handlers_ = std::move(handlers);
    lastTarget = target;
    ++starts;
    running_ = true;
    return std::make_unique<Stream>(this);
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Hands a chunk to the running stream, as the capture thread would.
  void push(const AudioChunk& chunk) {
    std::function<void(const AudioChunk&)> handler;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      handler = handlers_.onChunk;
    }
    if (handler) handler(chunk);
  }
  void fail(const CaptureBackendError& error) {
    std::function<void(const CaptureBackendError&)> handler;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      handler = handlers_.onFailure;
    }
    if (handler) handler(error);
  }

  // Runs on the set-up's thread before a stream starts (to hold it there).
  std::function<void()> beforeStart;
  int starts = 0;
  std::atomic<int> contentCalls{0};
  CaptureTarget lastTarget;

 private:
  struct Stream : CaptureStream {
    explicit Stream(FakeBackend* b) : backend(b) {}
    ~Stream() override {
      std::lock_guard lock(backend->mutex_);
      backend->running_ = false;
      backend->handlers_ = {};
    }
    FakeBackend* backend;
  };
  mutable std::mutex mutex_;
  Handlers handlers_;
  bool running_ = false;
};

// Interleaved float frames held for the life of the chunk.
struct FloatChunk {
  std::vector<float> samples;
  AudioChunk chunk;
  FloatChunk(std::vector<float> data, std::uint32_t channels, double rate) : samples(std::move(data)) {
    chunk.sampleRate = rate;
    chunk.channels = channels;
    chunk.data = samples.data();
    chunk.byteCount = samples.size() * sizeof(float);
    chunk.frames = samples.size() / channels;
  }
};

// `frames` frames of a sine on channel 0 (the others silent).
inline std::vector<float> sineFrames(std::size_t frames, std::uint32_t channels, double rate, double hz,
                                     float amplitude, std::size_t start = 0) {
  std::vector<float> out(frames * channels, 0.0f);
  for (std::size_t f = 0; f < frames; ++f)
    out[f * channels] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * double(start + f) / rate));
  return out;
}

class FakeAuthorization : public MicrophoneAuthorization {
 public:
  explicit FakeAuthorization(MicrophoneAuthorizationStatus s) : value(s) {}
  MicrophoneAuthorizationStatus status() const override { return value; }
  void requestAccess(std::function<void(bool)> completion) override { completion(grant); }
  MicrophoneAuthorizationStatus value;
  bool grant = true;
};

// A provider the test drives: deliver() calls the callbacks as a provider's
// main-thread delivery would.
class FakeProvider : public AudioCaptureProvider {
 public:
  bool isCapturing() const override { return capturing; }
  void startCapture() override {
    if (startError) throw *startError;
    capturing = true;
    ++starts;
  }
  void stopCapture() override {
    if (capturing) ++stops;
    capturing = false;
  }
  void prepare() override { ++prepares; }

  void block(std::vector<float> samples) {
    if (onAudioBuffer) onAudioBuffer(std::move(samples));
  }
  void level(float v) {
    if (onAudioLevel) onAudioLevel(v);
  }
  void error(const AudioCaptureProviderError& e) {
    capturing = false;  // a failed provider clears its own flag first
    if (onError) onError(e);
  }

  bool capturing = false;
  int starts = 0, stops = 0, prepares = 0;
  std::optional<AudioCaptureProviderError> startError;
};

// Installs a manual main queue for the test; whatever the providers post
// runs in deliver().
class MainQueueFixture : public ::testing::Test {
 protected:
  void SetUp() override { base::MainQueue::setShared(queue_); }
  void TearDown() override {
    queue_->runPending();
    base::MainQueue::setShared(nullptr);
  }
  std::size_t deliver() { return queue_->runPending(); }
  // Runs the queue until `done` holds or the deadline passes.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      queue_->runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::shared_ptr<base::ManualMainQueue> queue_ = std::make_shared<base::ManualMainQueue>();
};

// What a provider handed over, in order: 'L' level, 'B' block, 'E' error.
struct Recorder {
  std::string order;
  std::vector<std::vector<float>> blocks;
  std::vector<float> levels;
  std::vector<AudioCaptureProviderError> errors;
  std::vector<std::thread::id> threads;

  void attach(AudioCaptureProvider& p) {
    p.onAudioLevel = [this](float v) {
      order += 'L';
      levels.push_back(v);
      threads.push_back(std::this_thread::get_id());
    };
    p.onAudioBuffer = [this](std::vector<float> b) {
      order += 'B';
      blocks.push_back(std::move(b));
      threads.push_back(std::this_thread::get_id());
    };
    p.onError = [this](const AudioCaptureProviderError& e) {
      order += 'E';
      errors.push_back(e);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<float> joined() const {
    std::vector<float> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::size_t sampleCount() const {
    std::size_t n = 0;
    for (const auto& b : blocks) n += b.size();
    return n;
  }
};

}  // namespace mirel::audio::test
