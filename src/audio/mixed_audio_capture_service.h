#pragma once
// Microphone and system audio added sample by sample (clamped to -1...1),
// aligned by sample count. When the system side fails the capture goes on
// with the microphone alone (its samples waiting for a partner go out at the
// switch); a permission refusal then shows the during-recording alert.
// Samples that waited more than 8,000 samples (0.5 s) for a partner, as
// behind a suspended sink's monitor, go out mixed with silence, so neither
// waiting buffer grows without bound.
//
// Lock order: the mixer's lock, then the system provider's; never back.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_capture_provider.h"

namespace mirel::audio {

class MixedAudioCaptureService final : public AudioCaptureProvider,
                                       public std::enable_shared_from_this<MixedAudioCaptureService> {
  struct Token {};

 public:
  static constexpr std::size_t kMaxWaitingSamples = 8000;
  static constexpr std::size_t kReservedSamples = 80'000;

  struct Dependencies {
    std::shared_ptr<AudioCaptureProvider> microphone;   // null: a new AudioCaptureService
    std::shared_ptr<AudioCaptureProvider> systemAudio;  // null: a new whole-system SystemAudioCaptureService
    // Shows the permission alert in its during-recording form; on the main thread.
    std::function<void()> showPermissionAlert;
  };

  static std::shared_ptr<MixedAudioCaptureService> create();
  static std::shared_ptr<MixedAudioCaptureService> create(Dependencies dependencies);
  MixedAudioCaptureService(Token, Dependencies dependencies);
  ~MixedAudioCaptureService() override;

  bool isCapturing() const override;
  void startCapture() override;
  void stopCapture() override;
  void prepare() override;

  // Samples waiting for a partner, for diagnostics.
  std::size_t waitingMicrophoneSamples() const;
  std::size_t waitingSystemSamples() const;

 private:
  using Blocks = std::vector<std::vector<float>>;
  void onMicrophoneBlock(std::vector<float> block);
  void onSystemBlock(std::vector<float> block);
  void onMicrophoneLevel(float level);
  void onSystemLevel(float level);
  void onMicrophoneError(const AudioCaptureProviderError& error);
  void onSystemError(const AudioCaptureProviderError& error);
  // With mutex_ held.
  void mixLocked(Blocks& out);
  void releaseStalledLocked(Blocks& out);
  void switchToMicrophoneLocked(Blocks& out);
  void post(Blocks blocks);
  void postLevel(float level);

  std::shared_ptr<AudioCaptureProvider> microphone_;
  std::shared_ptr<AudioCaptureProvider> system_;
  std::function<void()> showPermissionAlert_;

  mutable std::mutex mutex_;  // "com.mirel.mixedaudio"
  bool capturing_ = false;
  bool microphoneOnly_ = false;
  bool alertShown_ = false;
  std::vector<float> micBuffer_;
  std::vector<float> systemBuffer_;
  float latestMicLevel_ = 0.0f;
  float latestSystemLevel_ = 0.0f;
};

}  // namespace mirel::audio
