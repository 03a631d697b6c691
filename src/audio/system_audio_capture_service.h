#pragma once
// The provider for what the desktop plays: the default sink's monitor, or one
// application's stream on it. startCapture returns at once; the stream is set
// up on the task pool and a set-up failure arrives through onError. Chunks are
// parsed by their own format (float or 16-bit integer, interleaved or
// planar), measured on channel 0 and converted to 16 kHz mono blocks.
//
// Our own playback cannot be left out of a monitor: a sink's monitor carries
// everything that plays on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_capture_provider.h"
#include "audio/capture_backend.h"

namespace mirel::audio {

class SystemAudioCaptureService final : public AudioCaptureProvider,
                                        public std::enable_shared_from_this<SystemAudioCaptureService> {
  struct Token {};

 public:
  struct CaptureMode {
    enum class Kind { systemAudio, application };
    Kind kind = Kind::systemAudio;
    std::string applicationId;  // application.id, else the process binary

    static CaptureMode systemAudio() { return {}; }
    static CaptureMode application(std::string id) { return {Kind::application, std::move(id)}; }
    std::string description() const;
    friend bool operator==(const CaptureMode&, const CaptureMode&) = default;
  };

  struct Dependencies {
    std::shared_ptr<CaptureBackend> backend;  // null: PulseAudio
  };

  static std::shared_ptr<SystemAudioCaptureService> create(CaptureMode mode);
  static std::shared_ptr<SystemAudioCaptureService> create(CaptureMode mode, Dependencies dependencies);
  SystemAudioCaptureService(Token, CaptureMode mode, Dependencies dependencies);
  ~SystemAudioCaptureService() override;

  bool isCapturing() const override;
  void startCapture() override;
  void stopCapture() override;
  void prepare() override;

  const CaptureMode& captureMode() const { return mode_; }

  // Diagnostics.
  // Audio chunks received over the provider's life (dropped ones included).
  std::int64_t audioBufferCount() const;
  // Frames the reusable output buffer holds; it grows, never shrinks.
  std::uint32_t outputCapacity() const;
  // Converters made so far (prepare, set-up, format changes).
  std::uint64_t converterBuilds() const;
  // True while a set-up started by startCapture is still running.
  bool isSettingUp() const;

  struct State;  // shared with the capture thread and the tasks

 private:
  void setUpStream(std::uint64_t generation);

  CaptureMode mode_;
  std::shared_ptr<CaptureBackend> backend_;
  std::shared_ptr<State> state_;
  std::unique_ptr<CaptureStream> stream_;  // under state_->mutex
};

}  // namespace mirel::audio
