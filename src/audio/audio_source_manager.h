#pragma once
// The user's choice of audio source for new recordings, kept under the
// "audioSource" setting (system audio plus microphone on a first start), the
// providers for the two non-microphone sources, the microphone permission and
// the alert that explains a refused system capture. Used on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/alert_presenter.h"
#include "audio/audio_capture_provider.h"
#include "audio/capture_backend.h"
#include "audio/microphone_authorization.h"
#include "base/logging.h"
#include "base/settings_store.h"
#include "base/signal.h"
#include "session/audio_source.h"

namespace mirel::audio {

std::string_view displayName(session::AudioSource source);

class AudioSourceManager {
 public:
  using AudioSource = session::AudioSource;
  enum class PermissionStatus { granted, denied, notDetermined };
  enum class SettingsPane { microphone, screenRecording };

  struct Dependencies {
    base::SettingsStore* store = nullptr;                    // null: the standard store
    std::shared_ptr<MicrophoneAuthorization> authorization;  // null: the sound server's
    std::shared_ptr<AlertPresenter> alertPresenter;          // null: alerts are only logged
    // Opens a privacy pane. There are none on this system: null logs.
    std::function<void(SettingsPane)> openSettingsPane;
    // For the providers it makes; null: PulseAudio.
    std::function<std::shared_ptr<CaptureBackend>()> makeBackend;
  };

  static AudioSourceManager& shared();
  explicit AudioSourceManager(Dependencies dependencies);
  AudioSourceManager(const AudioSourceManager&) = delete;
  AudioSourceManager& operator=(const AudioSourceManager&) = delete;

  AudioSource selectedSource() const { return selectedSource_; }
  // Equal value: nothing happens. Otherwise observers hear of it and the
  // three live sources are saved (manual and audioImport are not).
  void setSelectedSource(AudioSource source);
  const std::vector<AudioSource>& availableSources() const { return availableSources_; }
  void refreshAvailableSources();

  base::Signal<AudioSource> selectedSourceChanged;
  base::Signal<> availableSourcesChanged;

  std::shared_ptr<AudioCaptureProvider> makeSystemAudioCaptureService();
  // The manager must outlive the provider (the shared one does).
  std::shared_ptr<AudioCaptureProvider> makeMixedAudioCaptureService();

  // System audio: granted when the sound server answers and has a sink to
  // monitor (blocks briefly on the server), denied otherwise.
  PermissionStatus permissionStatus(AudioSource source) const;
  // Why system audio cannot be recorded, in one line (the sound server's
  // error, or no sink to monitor); nothing when it can. Blocks like
  // permissionStatus.
  std::optional<std::string> systemAudioUnavailableReason() const;
  // The answer arrives on the main thread.
  void requestMicrophonePermission(std::function<void(bool granted)> completion);
  void openMicrophoneSettings();
  void openScreenRecordingSettings();
  // Modal: returns once answered. "Use Microphone Only" selects the
  // microphone; "OK" changes nothing.
  void showScreenRecordingPermissionAlert(bool duringRecording);
  // The application installs its presenter at start.
  void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) { alertPresenter_ = std::move(presenter); }

 private:
  void loadSavedSource();

  base::Logger log_{"AudioSourceManager"};
  base::SettingsStore& store_;
  std::shared_ptr<MicrophoneAuthorization> authorization_;
  std::shared_ptr<AlertPresenter> alertPresenter_;
  std::function<void(SettingsPane)> openSettingsPane_;
  std::function<std::shared_ptr<CaptureBackend>()> makeBackend_;
  AudioSource selectedSource_ = AudioSource::microphone;
  std::vector<AudioSource> availableSources_{AudioSource::microphone};
};

}  // namespace mirel::audio
