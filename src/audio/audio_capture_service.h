#pragma once
// The microphone provider: records the default source (or a named one) in its
// own rate and channel count as float, measures channel 0 of each chunk,
// converts to 16 kHz mono in blocks of at most 1,600 samples, and keeps the
// whole take for readers such as dictation (getCapturedSamples()).
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_capture_provider.h"
#include "audio/capture_backend.h"
#include "audio/microphone_authorization.h"

namespace mirel::audio {

class AudioCaptureService final : public AudioCaptureProvider,
                                  public std::enable_shared_from_this<AudioCaptureService> {
  struct Token {};

 public:
  static constexpr std::size_t kMaxBlockSamples = 1600;
  static constexpr std::size_t kReservedSamples = 4'800'000;  // 300 s

  struct Dependencies {
    std::shared_ptr<CaptureBackend> backend;                 // null: PulseAudio
    std::shared_ptr<MicrophoneAuthorization> authorization;  // null: the sound server's
    CaptureTarget target = CaptureTarget::defaultSource();
  };

  static std::shared_ptr<AudioCaptureService> create();
  static std::shared_ptr<AudioCaptureService> create(Dependencies dependencies);
  AudioCaptureService(Token, Dependencies dependencies);
  ~AudioCaptureService() override;

  bool isCapturing() const override;
  void startCapture() override;
  void stopCapture() override;
  void prepare() override;

  // Every sample delivered since the last startCapture, in order.
  std::vector<float> getCapturedSamples() const;

  struct State;  // shared with the capture thread

 private:
  void startStream(StreamFormat format);

  std::shared_ptr<State> state_;
  std::shared_ptr<CaptureBackend> backend_;
  std::shared_ptr<MicrophoneAuthorization> authorization_;
  CaptureTarget target_;
  std::unique_ptr<CaptureStream> stream_;  // main thread only
};

}  // namespace mirel::audio
