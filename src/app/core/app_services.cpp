/*
 * Builds the application's services in one constructor, in the order they depend on each other,
 * and takes a service passed in the options instead of building its own. Infrastructure is bound
 * first, then engines, diarization, the language model, screen capture and notices. The
 * post-processor and re-transcription come last because they are wired to what was built before
 * them. delegateDependencies() then hands out the finished set as raw pointers, shared pointers
 * and small callbacks. The destructor takes down re-transcription first and then withdraws the
 * notices lent to the engines.
 */
#include "app/core/app_services.h"

#include "app/core/desktop_notification_service.h"
#include "app/core/null_services.h"
#include "common/llm_server_port.h"
#include "llm/llm_metadata_generator.h"
#include "llm/llm_service.h"
#include "llm/model_pool.h"
#include "screen/screen_movie_recorder.h"
#include "screen/screenshot_series.h"
#include "server/llm_server_manager.h"
#include "speakers/background_post_processor.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/speaker_diarizer_adapter.h"
#include "speakers/toolkit_diarization_service.h"
#include "transcription/notification_service.h"

namespace mirel::app {

using transcription::TranscriptionEngineType;

// The parameter is moved into options_ at once, so everything after it reads options_, here and in
// the body. The infrastructure references are bound for the root's whole life, to the caller's
// object or to the shared one, and neither is owned here.
AppServices::AppServices(Options options)
    : options_(std::move(options)),
      queue_(options_.mainQueue ? *options_.mainQueue : base::MainQueue::shared()),
      pool_(options_.taskPool ? *options_.taskPool : base::TaskPool::shared()),
      bus_(options_.bus ? *options_.bus : base::EventBus::shared()),
      settings_(options_.settings ? *options_.settings : base::SettingsStore::standard()),
      sessionStore_(options_.sessionStore ? *options_.sessionStore : session::SessionStore::shared()),
      audioSourceManager_(options_.audioSourceManager ? *options_.audioSourceManager
                                                      : audio::AudioSourceManager::shared()),
      modelManager_(options_.modelManager ? *options_.modelManager : transcription::ModelManager::shared()) {
  // Settled before the loop below, whose builders each copy it. A factory assigned to
  // engineFactory_ later would not reach re-transcription.
  engineFactory_ = options_.engineFactory ? options_.engineFactory : defaultEngineFactory(&settings_);
  // Re-transcription builds its engines through the same factory as the
  // live engine, each fixed to the model the user picked for the job.
  for (auto type : {TranscriptionEngineType::whisper, TranscriptionEngineType::voxtral,
                    TranscriptionEngineType::embeddingGemma}) {
    // The type and the factory are captured by value, so each builder keeps its own type after the
    // loop moves on. The model comes with each call, and just the engine is kept from the
    // factory's result.
    retranscriptionEngines_.setBuilder(type, [factory = engineFactory_, type](const std::string& model) {
      return factory(type, model).engine;
    });
  }

  // With a service passed in, voiceProfiles_ and speakerDiarizer_ stay null. The post-processor
  // then gets no profiles, and re-transcription has no diarizer unless options_.diarizer names
  // one.
  if (options_.speakerDiarization) {
    diarization_ = options_.speakerDiarization;
  } else {
    speakers::ToolkitDiarizationService::Dependencies diarizationDeps;
    diarizationDeps.toolkit = speakers::makeSherpaToolkit({});
    diarizationDeps.settings = &settings_;
    diarizationDeps.bus = &bus_;
    diarizationDeps.queue = &queue_;
    diarization_ = std::make_shared<speakers::ToolkitDiarizationService>(std::move(diarizationDeps));
    voiceProfiles_ = std::make_unique<speakers::VoiceProfileStore>(speakers::VoiceProfileStore::defaultDirectory());
    // The adapter takes a reference to the profile store, so the store must exist first. It is
    // also declared before the adapter in the class, and so is destroyed after it.
    speakerDiarizer_ = std::make_unique<speakers::SpeakerDiarizerAdapter>(diarization_, *voiceProfiles_);
  }
  if (options_.llmServerManager) {
    llmServerManager_ = options_.llmServerManager;
  } else {
    server::LLMServerManagerImpl::Dependencies llmDeps;
    llmDeps.pool = std::make_shared<llm::ModelPool>(llm::ModelPool::Options{llm::makeLocalModelLoader(), {}, {}, {}});
    llmDeps.settings = &settings_;
    llmDeps.queue = &queue_;
    llmDeps.port = common::llmServerPort();
    llmServerManager_ = server::LLMServerManagerImpl::create(std::move(llmDeps));
  }
  // Needs the server manager chosen above. The machine's speed is passed as a callback, so
  // building the root does not start a measurement. The callback shares ownership of the probe
  // cache and can run for as long as the service keeps it.
  llmService_ = std::make_shared<llm::LLMService>(llm::LLMService::Dependencies{
      &settings_, llmServerManager_, &queue_, [probes = machineProbes_]() -> std::optional<llm::MachineSpeed> {
        return llm::MachineSpeed{probes->figure(kSgemmRateFigure, measureSgemmRate),
                                 probes->figure(kReadBandwidthFigure, measureReadBandwidth)};
      }});
  // Stays null when the caller supplies a generator. That is why each user below asks options_
  // first and this pointer second, as metadataGenerator() does.
  if (!options_.metadataGenerator) metadataGenerator_ = std::make_unique<llm::LLMMetadataGenerator>(llmService_);
  // The root outlives both managers: they borrow its queue.
  const std::shared_ptr<base::MainQueue> borrowedQueue(&queue_, [](base::MainQueue*) {});
  // The borrowed pointer's deleter does nothing. With the default one, the last recorder or
  // screenshot copy to go would delete a queue the root does not own.
  if (options_.screenRecordingManager) {
    screenRecordingManager_ = options_.screenRecordingManager;
  } else {
    screen::ScreenMovieRecorder::Deps screenDeps;
    screenDeps.settings = &settings_;
    screenDeps.queue = borrowedQueue;
    screenRecordingManager_ = std::make_shared<screen::ScreenMovieRecorder>(screenDeps);
  }
  if (options_.screenshotManager) {
    screenshotManager_ = options_.screenshotManager;
  } else {
    screen::ScreenshotSeries::Deps screenDeps;
    screenDeps.settings = &settings_;
    screenDeps.queue = borrowedQueue;
    screenDeps.pool = &pool_;
    screenshotManager_ = std::make_shared<screen::ScreenshotSeries>(screenDeps);
  }
  // Chosen before the notices, since the desktop service below takes the presenter as its
  // fallback.
  alertPresenter_ = options_.alertPresenter ? options_.alertPresenter : makeLoggingAlertPresenter();
  if (options_.notificationService) {
    notificationService_ = options_.notificationService;
  } else {
    auto desktop = std::make_shared<DesktopNotificationService>(alertPresenter_);
    // The engines' notices go through the same service.
    transcription::NotificationService::setShared(desktop.get());
    // Tells the destructor that the shared pointer is the root's to clear. A service passed in by
    // the caller is not installed for the engines, so the flag stays false then.
    installedNotifications_ = true;
    // The move hands over ownership without moving the object, so the raw pointer given to the
    // engines still points at it.
    notificationService_ = std::move(desktop);
  }
  if (options_.postProcessor) {
    postProcessor_ = options_.postProcessor;
  } else {
    speakers::BackgroundPostProcessor::Dependencies post;
    post.mainQueue = &queue_;
    post.taskPool = &pool_;
    post.settings = &settings_;
    post.bus = &bus_;
    post.store = &sessionStore_;
    post.diarization = diarization_;
    post.voiceProfiles = voiceProfiles_.get();
    post.languageModel = options_.metadataGenerator ? options_.metadataGenerator : metadataGenerator_.get();
    // Holds its own shared pointer to the notices instead of going through the root.
    post.notify = [notices = notificationService_](const std::string& title, const std::string& body) {
      notices->showNotification(title, body);
    };
    postProcessor_ = speakers::BackgroundPostProcessor::create(std::move(post));
  }

  // Built last because it borrows the stores, engines, diarizer and generator set up above, mostly
  // as raw pointers.
  transcription::TranscriptionService::Dependencies retranscription;
  retranscription.mainQueue = &queue_;
  retranscription.taskPool = &pool_;
  retranscription.settings = &settings_;
  retranscription.eventBus = &bus_;
  retranscription.store = &sessionStore_;
  retranscription.models = &modelManager_;
  retranscription.engines = &retranscriptionEngines_;
  retranscription.diarizer = options_.diarizer ? options_.diarizer : speakerDiarizer_.get();
  retranscription.languageModel =
      options_.metadataGenerator ? options_.metadataGenerator : metadataGenerator_.get();
  // Lets re-transcription ask whether a session is still being post-processed, through the same
  // processor the delegate gets.
  retranscription.isPostProcessing = [processor = postProcessor_](const base::Uuid& id) {
    return processor->isProcessing(id);
  };
  transcriptionService_ = std::make_unique<transcription::TranscriptionService>(std::move(retranscription));
}

AppServices::AppServices() : AppServices(Options{}) {}

// Re-transcription goes first, while the objects it borrowed are still alive and the engines'
// notices are still installed. The shared pointer is then cleared, because the root's own
// reference to the desktop service ends right after this body.
AppServices::~AppServices() {
  transcriptionService_.reset();
  if (installedNotifications_) transcription::NotificationService::setShared(nullptr);
}

// Fills a new struct on each call from the same services, so two calls give dependencies that
// share everything. Fields not set here keep their defaults for the shell to fill in.
AppDelegate::Dependencies AppServices::delegateDependencies() const {
  AppDelegate::Dependencies deps;
  deps.mainQueue = &queue_;
  deps.taskPool = &pool_;
  deps.bus = &bus_;
  deps.settings = &settings_;
  deps.sessionStore = &sessionStore_;
  deps.audioSourceManager = &audioSourceManager_;
  deps.modelManager = &modelManager_;
  deps.engineFactory = engineFactory_;
  deps.readBandwidth = [probes = machineProbes_] { return probes->figure(kReadBandwidthFigure, measureReadBandwidth); };
  deps.sgemmRate = [probes = machineProbes_] { return probes->figure(kSgemmRateFigure, measureSgemmRate); };
  // Asks for figures already known and passes no measuring function, unlike the two callbacks
  // above. Both are needed: with the sgemm rate known but no bandwidth, the answer is empty rather
  // than half filled.
  deps.knownMachineSpeed = [probes = machineProbes_]() -> std::optional<llm::MachineSpeed> {
    const auto sgemm = probes->known(kSgemmRateFigure);
    const auto bandwidth = probes->known(kReadBandwidthFigure);
    if (!sgemm || !bandwidth) return std::nullopt;
    return llm::MachineSpeed{*sgemm, *bandwidth};
  };
  deps.notificationService = notificationService_;
  deps.alertPresenter = alertPresenter_;
  deps.llmServerManager = llmServerManager_;
  deps.speakerDiarizationService = diarization_;
  deps.postProcessor = postProcessor_;
  deps.transcriptionService = transcriptionService_.get();
  // The delegate takes these two managers through a function. Each call returns the one manager
  // captured here.
  deps.screenRecordingManager = [manager = screenRecordingManager_] { return manager; };
  deps.screenshotManager = [manager = screenshotManager_] { return manager; };
  return deps;
}

}  // namespace mirel::app
