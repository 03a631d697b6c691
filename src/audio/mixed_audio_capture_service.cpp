/*
 * Records microphone and system audio together and delivers their sum as one stream. Each
 * provider's blocks wait in a buffer of their own, and whatever both sides have is added and sent
 * on. When the system side fails or stops, the service changes to microphone only until the next
 * start. One mutex guards the buffers and flags; functions ending in Locked need it held and only
 * collect output, which is posted after it is released.
 */
#include "audio/mixed_audio_capture_service.h"

#include <algorithm>
#include <utility>

#include "audio/audio_capture_service.h"
#include "audio/system_audio_capture_service.h"
#include "base/logging.h"

namespace mirel::audio {

namespace {

const base::Logger& logger() {
  static const base::Logger log{"MixedAudioCaptureService"};
  return log;
}

// n must not exceed the buffer's size; the rest moves to the front and keeps its order.
std::vector<float> takeFront(std::vector<float>& buffer, std::size_t n) {
  std::vector<float> front(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return front;
}

}  // namespace

std::shared_ptr<MixedAudioCaptureService> MixedAudioCaptureService::create() { return create(Dependencies{}); }

// Instances have to be owned by a shared_ptr, because the callbacks and deliveries rely on
// weak_from_this().
std::shared_ptr<MixedAudioCaptureService> MixedAudioCaptureService::create(Dependencies dependencies) {
  return std::make_shared<MixedAudioCaptureService>(Token{}, std::move(dependencies));
}

MixedAudioCaptureService::MixedAudioCaptureService(Token, Dependencies dependencies)
    : microphone_(dependencies.microphone ? std::move(dependencies.microphone)
                                          : std::shared_ptr<AudioCaptureProvider>(AudioCaptureService::create())),
      system_(dependencies.systemAudio
                  ? std::move(dependencies.systemAudio)
                  : std::shared_ptr<AudioCaptureProvider>(
                        SystemAudioCaptureService::create(SystemAudioCaptureService::CaptureMode::systemAudio()))),
      showPermissionAlert_(std::move(dependencies.showPermissionAlert)) {}

// Stops the providers directly, as they may be shared with others and outlive this object. Samples
// still waiting are dropped: no weak reference can be locked any more, so there is nobody to
// deliver for.
MixedAudioCaptureService::~MixedAudioCaptureService() {
  microphone_->stopCapture();
  system_->stopCapture();
}

bool MixedAudioCaptureService::isCapturing() const {
  std::lock_guard lock(mutex_);
  return capturing_;
}

std::size_t MixedAudioCaptureService::waitingMicrophoneSamples() const {
  std::lock_guard lock(mutex_);
  return micBuffer_.size();
}

std::size_t MixedAudioCaptureService::waitingSystemSamples() const {
  std::lock_guard lock(mutex_);
  return systemBuffer_.size();
}

// Both buffers get their space before capture starts, which spares the block handlers early
// reallocations under the lock.
void MixedAudioCaptureService::prepare() {
  logger().info("Preparing mixed audio capture...");
  microphone_->prepare();
  system_->prepare();
  {
    std::lock_guard lock(mutex_);
    micBuffer_.reserve(kReservedSamples);
    systemBuffer_.reserve(kReservedSamples);
  }
  logger().info("Mixed audio capture preparation complete");
}

// Resets the state of the last session, connects the callbacks, then starts the microphone before
// the system side. A failure of either is thrown to the caller and leaves capturing_ false.
void MixedAudioCaptureService::startCapture() {
  {
    std::lock_guard lock(mutex_);
    if (capturing_) throw AudioCaptureProviderError::captureInProgress();
    micBuffer_.clear();
    systemBuffer_.clear();
    microphoneOnly_ = false;
    alertShown_ = false;
  }

  // This object owns the providers, so a strong reference in their callbacks would form a cycle
  // and keep it alive for good.
  std::weak_ptr<MixedAudioCaptureService> weak = weak_from_this();
  microphone_->onAudioBuffer = [weak](std::vector<float> block) {
    if (auto self = weak.lock()) self->onMicrophoneBlock(std::move(block));
  };
  microphone_->onAudioLevel = [weak](float level) {
    if (auto self = weak.lock()) self->onMicrophoneLevel(level);
  };
  microphone_->onError = [weak](const AudioCaptureProviderError& error) {
    if (auto self = weak.lock()) self->onMicrophoneError(error);
  };
  system_->onAudioBuffer = [weak](std::vector<float> block) {
    if (auto self = weak.lock()) self->onSystemBlock(std::move(block));
  };
  system_->onAudioLevel = [weak](float level) {
    if (auto self = weak.lock()) self->onSystemLevel(level);
  };
  system_->onError = [weak](const AudioCaptureProviderError& error) {
    if (auto self = weak.lock()) self->onSystemError(error);
  };

  try {
    microphone_->startCapture();
  } catch (const AudioCaptureProviderError& error) {
    logger().error("Failed to start microphone capture: %s", error.what());
    throw;
  }
  logger().info("Microphone capture started for mixed mode");
  try {
    system_->startCapture();
  } catch (const AudioCaptureProviderError& error) {
    logger().error("Failed to start system audio capture: %s", error.what());
    // The microphone is already running, so it has to be stopped before the error is passed on.
    microphone_->stopCapture();
    throw;
  }
  logger().info("System audio capture started for mixed mode");
  {
    // Set only once both sides run. Blocks that arrive earlier are dropped by the handlers.
    std::lock_guard lock(mutex_);
    capturing_ = true;
  }
  logger().info("Mixed audio capture started successfully");
}

// The flag is cleared first, so a second call returns at once and late blocks are ignored. The
// providers are stopped without the lock, because a callback still running may need it to finish.
void MixedAudioCaptureService::stopCapture() {
  {
    std::lock_guard lock(mutex_);
    if (!capturing_) return;
    capturing_ = false;
  }
  microphone_->stopCapture();
  system_->stopCapture();
  Blocks out;
  {
    std::lock_guard lock(mutex_);
    // What has no partner is sent unmixed: with 500 microphone and 300 system samples, 300 go out
    // mixed and then 200 from the microphone alone.
    mixLocked(out);
    if (!micBuffer_.empty()) out.push_back(std::exchange(micBuffer_, {}));
    if (!systemBuffer_.empty()) out.push_back(std::exchange(systemBuffer_, {}));
  }
  post(std::move(out));
  logger().info("Mixed audio capture stopped");
}

// Also notices a system side that has stopped without reporting an error, by asking it on each
// block.
void MixedAudioCaptureService::onMicrophoneBlock(std::vector<float> block) {
  Blocks out;
  {
    std::lock_guard lock(mutex_);
    if (!capturing_) return;
    // Mixer lock, then the system provider's: the only nesting there is.
    const bool mixing = !microphoneOnly_ && system_->isCapturing();
    if (mixing) {
      micBuffer_.insert(micBuffer_.end(), block.begin(), block.end());
      mixLocked(out);
      releaseStalledLocked(out);
    } else {
      // Must come before the block is added, so that older waiting samples go out ahead of it.
      switchToMicrophoneLocked(out);
      out.push_back(std::move(block));
    }
  }
  post(std::move(out));
}

void MixedAudioCaptureService::onSystemBlock(std::vector<float> block) {
  Blocks out;
  {
    std::lock_guard lock(mutex_);
    // After the change to microphone only, late system blocks would have nothing to pair with and
    // would pile up.
    if (!capturing_ || microphoneOnly_) return;
    systemBuffer_.insert(systemBuffer_.end(), block.begin(), block.end());
    mixLocked(out);
    releaseStalledLocked(out);
  }
  post(std::move(out));
}

// Adds the part both buffers cover and removes it from each, leaving at least one empty. Sums are
// clamped: 0.75 + 0.5 gives 1.0, not 1.25.
void MixedAudioCaptureService::mixLocked(Blocks& out) {
  const std::size_t n = std::min(micBuffer_.size(), systemBuffer_.size());
  if (n == 0) return;
  std::vector<float> mixed(n);
  for (std::size_t i = 0; i < n; ++i) mixed[i] = std::clamp(micBuffer_[i] + systemBuffer_[i], -1.0f, 1.0f);
  micBuffer_.erase(micBuffer_.begin(), micBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
  systemBuffer_.erase(systemBuffer_.begin(), systemBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(std::move(mixed));
}

// Keeps one side from growing without bound while the other delivers nothing. A buffer 200 samples
// over the limit gives up its oldest 200 and keeps the rest for mixing.
void MixedAudioCaptureService::releaseStalledLocked(Blocks& out) {
  // After mixing at most one side waits; its oldest samples beyond the limit
  // go out as they are (mixed with silence).
  for (std::vector<float>* buffer : {&micBuffer_, &systemBuffer_}) {
    if (buffer->size() > kMaxWaitingSamples) out.push_back(takeFront(*buffer, buffer->size() - kMaxWaitingSamples));
  }
}

// Takes effect once per session; only startCapture clears the flag. Waiting samples from either
// side are sent rather than lost, and the system level is zeroed so that its last value cannot
// hold the meter up.
void MixedAudioCaptureService::switchToMicrophoneLocked(Blocks& out) {
  if (microphoneOnly_) return;
  microphoneOnly_ = true;
  latestSystemLevel_ = 0.0f;
  if (!micBuffer_.empty()) out.push_back(std::exchange(micBuffer_, {}));
  if (!systemBuffer_.empty()) out.push_back(std::exchange(systemBuffer_, {}));
}

// Reports the louder of the two latest levels: 0.2 from the microphone against 0.6 from the system
// gives 0.6.
void MixedAudioCaptureService::onMicrophoneLevel(float level) {
  float loudest;
  {
    std::lock_guard lock(mutex_);
    latestMicLevel_ = level;
    loudest = std::max(latestMicLevel_, latestSystemLevel_);
  }
  postLevel(loudest);
}

void MixedAudioCaptureService::onSystemLevel(float level) {
  float loudest;
  {
    std::lock_guard lock(mutex_);
    if (microphoneOnly_) return;  // a failed side no longer counts
    latestSystemLevel_ = level;
    loudest = std::max(latestMicLevel_, latestSystemLevel_);
  }
  postLevel(loudest);
}

void MixedAudioCaptureService::onMicrophoneError(const AudioCaptureProviderError& error) {
  logger().error("Microphone error: %s", error.what());
  // Calls a copy, which stays valid even if the handler replaces onError while it runs.
  auto handler = onError;
  if (handler) handler(error);
}

// A system failure does not reach onError, since the recording goes on. The provider is stopped
// before the lock is taken, for the same reason as in stopCapture.
void MixedAudioCaptureService::onSystemError(const AudioCaptureProviderError& error) {
  logger().error("System audio error (continuing with mic only): %s", error.what());
  system_->stopCapture();
  Blocks out;
  bool showAlert = false;
  {
    std::lock_guard lock(mutex_);
    switchToMicrophoneLocked(out);
    // The flag allows one alert per session however often access is refused; other kinds of error
    // are only logged.
    if (error.kind() == AudioCaptureProviderError::Kind::permissionDenied && !alertShown_) {
      alertShown_ = true;
      showAlert = true;
    }
  }
  post(std::move(out));
  if (showAlert && showPermissionAlert_) {
    // The task carries its own copy of the callback, so it does not need this service to be alive
    // when it runs.
    base::MainQueue::shared().post([alert = showPermissionAlert_] { alert(); });
  }
}

// Sends the blocks in the order they were collected, which is their order in time. Call it with
// mutex_ released.
void MixedAudioCaptureService::post(Blocks blocks) {
  for (auto& block : blocks) detail::deliver(weak_from_this(), &AudioCaptureProvider::onAudioBuffer, std::move(block));
}

void MixedAudioCaptureService::postLevel(float level) {
  detail::deliver(weak_from_this(), &AudioCaptureProvider::onAudioLevel, level);
}

}  // namespace mirel::audio
