/*
 * Holds which audio source new recordings use, builds the matching capture providers and answers
 * whether a source can be recorded. Construction fills the source list, then replays the saved
 * choice through the same setter the user's changes go through, so loading also notifies and
 * saves. Providers and the system audio probe take their backend from one optional factory, which
 * lets a caller replace the sound server in all of them at once. The mixed provider calls back
 * into the manager when the server refuses access, and the alert's answer can change the
 * selection.
 */
#include "audio/audio_source_manager.h"

#include <string>
#include <utility>

#include "audio/audio_capture_service.h"
#include "audio/mixed_audio_capture_service.h"
#include "audio/system_audio_capture_service.h"
#include "common/settings_keys.h"

namespace mirel::audio {

using session::AudioSource;

// The empty view after the switch is reached only by a value outside the enumerators. Without a
// default label, the compiler can warn when a new source has no name here.
std::string_view displayName(AudioSource source) {
  switch (source) {
    case AudioSource::microphone: return "Microphone";
    case AudioSource::systemAudio: return "System Audio";
    case AudioSource::systemAudioAndMicrophone: return "System Audio + Microphone";
    case AudioSource::manual: return "Manual Entry";
    case AudioSource::audioImport: return "Audio Import";
  }
  return {};
}

// Built on first use with empty dependencies, so it has no alert presenter until setAlertPresenter
// is called.
AudioSourceManager& AudioSourceManager::shared() {
  static AudioSourceManager instance{Dependencies{}};
  return instance;
}

// A null store or authorization is replaced by the standard one, while the presenter and both
// functions may stay empty and are tested where they are used. Signals emitted from this body
// reach nobody, because no observer can have connected yet.
AudioSourceManager::AudioSourceManager(Dependencies dependencies)
    : store_(dependencies.store ? *dependencies.store : base::SettingsStore::standard()),
      authorization_(dependencies.authorization ? std::move(dependencies.authorization)
                                                : MicrophoneAuthorization::pulse()),
      alertPresenter_(std::move(dependencies.alertPresenter)),
      openSettingsPane_(std::move(dependencies.openSettingsPane)),
      makeBackend_(std::move(dependencies.makeBackend)) {
  refreshAvailableSources();
  loadSavedSource();
}

// A missing setting means system audio plus microphone, while a text that matches neither
// comparison means the microphone. For a choice to survive a restart, these literals must equal
// what session::audioSourceName returns when the setter saves it. On a first start the default
// differs from the initial microphone, so it is also written to the store.
void AudioSourceManager::loadSavedSource() {
  const std::string saved = store_.string(common::keys::audioSource).value_or("systemAudioAndMicrophone");
  AudioSource source = AudioSource::microphone;
  if (saved == "systemAudio") source = AudioSource::systemAudio;
  if (saved == "systemAudioAndMicrophone") source = AudioSource::systemAudioAndMicrophone;
  setSelectedSource(source);
  log_.info("Loaded audio source: %s", displayName(selectedSource_));
}

void AudioSourceManager::setSelectedSource(AudioSource source) {
  if (source == selectedSource_) return;
  // Assigned before the signal, so an observer that reads selectedSource() already sees the new
  // value.
  selectedSource_ = source;
  selectedSourceChanged.emit(source);
  log_.info("Audio source changed to: %s", displayName(source));
  switch (source) {
    case AudioSource::microphone:
    case AudioSource::systemAudio:
    case AudioSource::systemAudioAndMicrophone:
      store_.setString(common::keys::audioSource, std::string(session::audioSourceName(source)));
      break;
    // These two last for the session only: the store keeps the previous live source, which is the
    // one the next start loads.
    case AudioSource::manual:
    case AudioSource::audioImport:
      break;
  }
}

// The list is fixed, so only the first call, from the constructor, finds a difference from the
// initial microphone-only list. Later calls log and emit nothing.
void AudioSourceManager::refreshAvailableSources() {
  std::vector<AudioSource> sources{AudioSource::microphone, AudioSource::systemAudio,
                                   AudioSource::systemAudioAndMicrophone};
  // The log text is put together before the comparison because sources may be moved from below.
  std::string names = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) names += ", ";
    names += "\"" + std::string(displayName(sources[i])) + "\"";
  }
  names += "]";
  if (sources != availableSources_) {
    availableSources_ = std::move(sources);
    availableSourcesChanged.emit();
  }
  log_.debug("Refreshed available sources: %s", names);
}

std::shared_ptr<AudioCaptureProvider> AudioSourceManager::makeSystemAudioCaptureService() {
  log_.info("Using PulseAudio for system audio capture");
  SystemAudioCaptureService::Dependencies dependencies;
  if (makeBackend_) dependencies.backend = makeBackend_();
  return SystemAudioCaptureService::create(SystemAudioCaptureService::CaptureMode::systemAudio(),
                                           std::move(dependencies));
}

// Both sides are built here rather than left to the mixed service, so that they get this manager's
// authorization and backend factory. The factory runs once for each side. The alert callback holds
// a plain this pointer, which is why the manager has to live longer than the provider.
std::shared_ptr<AudioCaptureProvider> AudioSourceManager::makeMixedAudioCaptureService() {
  log_.info("Using mixed capture: system audio + microphone");
  MixedAudioCaptureService::Dependencies dependencies;
  AudioCaptureService::Dependencies microphone;
  microphone.authorization = authorization_;
  SystemAudioCaptureService::Dependencies system;
  if (makeBackend_) {
    microphone.backend = makeBackend_();
    system.backend = makeBackend_();
  }
  dependencies.microphone = AudioCaptureService::create(std::move(microphone));
  dependencies.systemAudio =
      SystemAudioCaptureService::create(SystemAudioCaptureService::CaptureMode::systemAudio(), std::move(system));
  dependencies.showPermissionAlert = [this] { showScreenRecordingPermissionAlert(true); };
  return MixedAudioCaptureService::create(std::move(dependencies));
}

// The combined source is judged by the microphone alone, so granted there says nothing about the
// system side; ask systemAudioUnavailableReason for that. Restricted counts as denied, and unknown
// falls to notDetermined.
AudioSourceManager::PermissionStatus AudioSourceManager::permissionStatus(AudioSource source) const {
  switch (source) {
    case AudioSource::microphone:
    case AudioSource::systemAudioAndMicrophone:
      switch (authorization_->status()) {
        case MicrophoneAuthorizationStatus::authorized: return PermissionStatus::granted;
        case MicrophoneAuthorizationStatus::denied:
        case MicrophoneAuthorizationStatus::restricted: return PermissionStatus::denied;
        default: return PermissionStatus::notDetermined;
      }
    case AudioSource::systemAudio: return systemAudioUnavailableReason() ? PermissionStatus::denied : PermissionStatus::granted;
    case AudioSource::manual:
    case AudioSource::audioImport:
      return PermissionStatus::granted;
  }
  return PermissionStatus::notDetermined;
}

// Gets a backend for each call and keeps none, so the answer reflects the server as it is now. A
// factory that returns null is reported as a missing connection. Only CaptureBackendError becomes
// a reason; other exceptions pass to the caller.
std::optional<std::string> AudioSourceManager::systemAudioUnavailableReason() const {
  // Nothing asks for permission here: the desktop's sound is there to record
  // when the sound server answers and has a sink, whose monitor carries it.
  std::shared_ptr<CaptureBackend> backend = makeBackend_ ? makeBackend_() : makePulseCaptureBackend();
  std::optional<std::string> reason;
  try {
    if (!backend) {
      reason = "No sound server connection";
    } else if (!backend->content().defaultSink) {
      reason = "The sound server has no output device to record from";
    }
  } catch (const CaptureBackendError& e) {
    reason = e.what();
  }
  if (reason) log_.info("System audio is not available: %s", reason->c_str());
  return reason;
}

// The authorization may answer on any thread, so the answer is passed through the main queue even
// when it comes at once. An empty completion is accepted and simply not called.
void AudioSourceManager::requestMicrophonePermission(std::function<void(bool)> completion) {
  authorization_->requestAccess([completion = std::move(completion)](bool granted) {
    base::MainQueue::shared().post([completion, granted] {
      if (completion) completion(granted);
    });
  });
}

void AudioSourceManager::openMicrophoneSettings() {
  if (openSettingsPane_) {
    openSettingsPane_(SettingsPane::microphone);
    return;
  }
  log_.info("There are no microphone privacy settings to open on this system");
}

void AudioSourceManager::openScreenRecordingSettings() {
  if (openSettingsPane_) {
    openSettingsPane_(SettingsPane::screenRecording);
    return;
  }
  log_.info("There are no screen recording privacy settings to open on this system");
}

// The flag changes only the explanation, not the buttons or what they do.
void AudioSourceManager::showScreenRecordingPermissionAlert(bool duringRecording) {
  AlertRequest alert;
  alert.style = AlertRequest::Style::warning;
  alert.message = "System Audio Unavailable";
  // The sound server refused the monitor stream: there is no permission
  // pane to send the user to, only its access rules or a sandbox's.
  alert.informativeText =
      duringRecording
          ? "The sound server refused to let Mirel record the desktop's sound. This recording will continue with "
            "microphone audio only. Check the sound server's access rules or the sandbox's permissions before the "
            "next system-audio recording."
          : "The sound server refused to let Mirel record the desktop's sound. Check the sound server's access rules "
            "or the sandbox's permissions, or switch to microphone-only recording and try again.";
  alert.buttons = {"OK", "Use Microphone Only"};
  // With no presenter the request ends here and the selected source stays as it was.
  if (!alertPresenter_) {
    log_.error("No alert presenter installed; not shown: %s", alert.message);
    return;
  }
  // The manager is process-wide and outlives every alert it puts up.
  alertPresenter_->show(alert, [this](std::size_t answer) {
    // The answer is compared with a position in the buttons list above: 0 is OK, 1 is Use
    // Microphone Only. Reordering the buttons means changing this test.
    if (answer == 1) setSelectedSource(AudioSource::microphone);
  });
}

}  // namespace mirel::audio
