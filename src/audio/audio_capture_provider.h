#pragma once
// The capture contract: every source hands its owner 16 kHz mono float
// blocks, a level per input block (RMS, linear) and asynchronous failures.
//
//   auto mic = AudioCaptureService::create();
//   mic->prepare();
//   mic->onAudioLevel = [](float level) { ... };
//   mic->onAudioBuffer = [](std::vector<float> block) { ... };
//   mic->onError = [](const AudioCaptureProviderError& e) { ... };
//   mic->startCapture();   // throws AudioCaptureProviderError
//   ...
//   mic->stopCapture();
//
// Providers are made as shared_ptr and used from the main thread. Every
// callback runs on the main thread through MainQueue, posted (never called
// from inside start, stop or prepare, never on a capture thread); the
// callbacks are read at each delivery, so a replacement takes effect for the
// next one. Deliveries hold the provider weakly: once it is released, queued
// deliveries are dropped. A provider is made per recording, not reused.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "audio/audio_capture_provider_error.h"
#include "base/main_queue.h"

namespace mirel::audio {

inline constexpr double kCaptureSampleRate = 16000.0;

class AudioCaptureProvider {
 public:
  using BufferHandler = std::function<void(std::vector<float>)>;
  using LevelHandler = std::function<void(float)>;
  using ErrorHandler = std::function<void(const AudioCaptureProviderError&)>;

  virtual ~AudioCaptureProvider() = default;

  BufferHandler onAudioBuffer;
  LevelHandler onAudioLevel;
  ErrorHandler onError;

  // True from a successful startCapture until stopCapture (or a failure
  // that ended the capture).
  virtual bool isCapturing() const = 0;
  // Throws AudioCaptureProviderError (captureInProgress when capturing);
  // after a throw nothing runs.
  virtual void startCapture() = 0;
  // Does nothing when idle. Deliveries already posted still arrive.
  virtual void stopCapture() = 0;
  // Warm-up; starts nothing.
  virtual void prepare() = 0;
};

namespace detail {

// Posts one delivery to the main queue, holding the provider weakly; the
// handler is read when the delivery runs.
template <class Provider, class Member, class... Args>
void deliver(const std::weak_ptr<Provider>& provider, Member member, Args... args) {
  base::MainQueue::shared().post([provider, member, ... args = std::move(args)]() mutable {
    auto self = provider.lock();
    if (!self) return;
    auto handler = (*self).*member;  // a copy: the handler may replace itself
    if (handler) handler(std::move(args)...);
  });
}

}  // namespace detail

}  // namespace mirel::audio
