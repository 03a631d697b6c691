#pragma once
// The composition root: every long-lived service of the running application
// is built here once and lent to the delegate, the shell and the views.
// Nothing below src/app reaches for a private copy of any of them.
//
//   AppServices services(options);                    // main thread
//   auto deps = services.delegateDependencies();      // the shell adds its windows
//   services.transcriptionService().retranscribe(id, "small");
//
// Options left empty take the process-wide infrastructure and this build's
// services; tests pass fakes. The root outlives the delegate and the shell.
#include <memory>

#include "app/core/app_delegate.h"
#include "app/core/engine_binding.h"
#include "app/core/machine_probe.h"
#include "app/core/notification_service.h"
#include "audio/alert_presenter.h"
#include "speakers/voice_profile_store.h"
#include "transcription/engine_factory.h"
#include "transcription/retranscription_services.h"
#include "transcription/transcription_service.h"

namespace mirel::llm {
class LLMService;
}  // namespace mirel::llm

namespace mirel::app {

class AppServices {
 public:
  struct Options {
    // Null: the process-wide ones.
    base::MainQueue* mainQueue = nullptr;
    base::TaskPool* taskPool = nullptr;
    base::EventBus* bus = nullptr;
    base::SettingsStore* settings = nullptr;
    session::SessionStore* sessionStore = nullptr;
    audio::AudioSourceManager* audioSourceManager = nullptr;
    transcription::ModelManager* modelManager = nullptr;

    // Empty: this build's.
    EngineFactory engineFactory;
    std::shared_ptr<speakers::SpeakerDiarizationService> speakerDiarization;
    std::shared_ptr<speakers::SessionPostProcessor> postProcessor;
    std::shared_ptr<llm::LLMServerManager> llmServerManager;
    std::shared_ptr<screen::ScreenRecordingManager> screenRecordingManager;
    std::shared_ptr<screen::ScreenshotManager> screenshotManager;
    // The shell's alert presenter; null: alerts are only logged.
    std::shared_ptr<audio::AlertPresenter> alertPresenter;
    // Null: desktop notifications, falling back to the alert presenter.
    std::shared_ptr<NotificationService> notificationService;
    // Re-transcription's view of diarization and of the language model;
    // null: the root's diarization service with its voice profiles (none
    // when a diarization service was passed in), the root's language-model
    // service for the language model.
    // The caller keeps them alive.
    transcription::SpeakerDiarizer* diarizer = nullptr;
    transcription::MetadataGenerator* metadataGenerator = nullptr;
  };

  AppServices();
  explicit AppServices(Options options);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // The services for the delegate; the shell fills in its windows, hot keys
  // and updater before it creates the delegate.
  AppDelegate::Dependencies delegateDependencies() const;

  base::SettingsStore& settings() const { return settings_; }
  base::EventBus& bus() const { return bus_; }
  session::SessionStore& sessionStore() const { return sessionStore_; }
  audio::AudioSourceManager& audioSourceManager() const { return audioSourceManager_; }
  transcription::ModelManager& modelManager() const { return modelManager_; }
  const EngineFactory& engineFactory() const { return engineFactory_; }
  // Re-transcription's per-job engines.
  const transcription::EngineFactory& retranscriptionEngines() const { return retranscriptionEngines_; }
  transcription::TranscriptionService& transcriptionService() { return *transcriptionService_; }
  const std::shared_ptr<speakers::SpeakerDiarizationService>& speakerDiarization() const { return diarization_; }
  const std::shared_ptr<speakers::SessionPostProcessor>& postProcessor() const { return postProcessor_; }
  // The voice profiles; null unless the root built the real diarization service.
  speakers::VoiceProfileStore* voiceProfileStore() const { return voiceProfiles_.get(); }
  const std::shared_ptr<llm::LLMServerManager>& llmServerManager() const { return llmServerManager_; }
  // The one language-model service, over the root's server manager.
  const std::shared_ptr<llm::LLMService>& llmService() const { return llmService_; }
  // The language model as re-transcription and the new-session sheet call it.
  transcription::MetadataGenerator* metadataGenerator() const {
    return options_.metadataGenerator ? options_.metadataGenerator : metadataGenerator_.get();
  }
  const std::shared_ptr<NotificationService>& notificationService() const { return notificationService_; }
  const std::shared_ptr<audio::AlertPresenter>& alertPresenter() const { return alertPresenter_; }

 private:
  Options options_;
  base::MainQueue& queue_;
  base::TaskPool& pool_;
  base::EventBus& bus_;
  base::SettingsStore& settings_;
  session::SessionStore& sessionStore_;
  audio::AudioSourceManager& audioSourceManager_;
  transcription::ModelManager& modelManager_;
  EngineFactory engineFactory_;
  // This machine's measured figures, kept in the cache folder.
  std::shared_ptr<MachineProbeCache> machineProbes_ =
      std::make_shared<MachineProbeCache>(MachineProbeCache::defaultFile());
  // Re-transcription's per-job engines, built by engineFactory_.
  transcription::EngineFactory retranscriptionEngines_;
  std::shared_ptr<speakers::SpeakerDiarizationService> diarization_;
  std::unique_ptr<speakers::VoiceProfileStore> voiceProfiles_;
  std::unique_ptr<transcription::SpeakerDiarizer> speakerDiarizer_;
  std::shared_ptr<speakers::SessionPostProcessor> postProcessor_;
  std::shared_ptr<llm::LLMServerManager> llmServerManager_;
  std::shared_ptr<llm::LLMService> llmService_;
  std::unique_ptr<transcription::MetadataGenerator> metadataGenerator_;
  std::shared_ptr<screen::ScreenRecordingManager> screenRecordingManager_;
  std::shared_ptr<screen::ScreenshotManager> screenshotManager_;
  std::shared_ptr<audio::AlertPresenter> alertPresenter_;
  std::shared_ptr<NotificationService> notificationService_;
  // Set when the root built the desktop notifications and installed them
  // for the engines.
  bool installedNotifications_ = false;
  std::unique_ptr<transcription::TranscriptionService> transcriptionService_;
};

}  // namespace mirel::app
