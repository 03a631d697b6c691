#include "app/core/null_services.h"

#include <stdexcept>
#include <string>

#include "base/logging.h"
#include "common/constants.h"
#include "transcription/whisper_service.h"

namespace mirel::app {

namespace {

using transcription::TranscriptionEngineType;

class UnavailableEngine final : public transcription::TranscriptionEngine {
 public:
  explicit UnavailableEngine(std::string reason) : reason_(std::move(reason)) {}
  void ensureModelLoaded(std::stop_token) override {
    announceLoadFailure(reason_);
    throw std::runtime_error(reason_);
  }
  void unloadModel() override { becomeNotReady(); }
  std::string transcribe(std::span<const float>) override { throw std::runtime_error(reason_); }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}

 private:
  std::string reason_;
};

class UnavailableServer final : public LLMServerManager {
 public:
  void start() override {
    throw std::runtime_error("The embedded language-model server is not available in this build");
  }
  int port() const override { return 28100; }
  void preloadSelectedModel() override { log_.info("No chat model to preload in this build"); }
  void stop() override { log_.info("Embedded language-model server not running"); }

 private:
  base::Logger log_{"LLMServerManager"};
};

class NoSpeakers final : public SpeakerDiarizationService {
 public:
  void prepareModels() override {}
  void prepareRealtimeSession() override {}
  std::optional<std::int64_t> diarizeRealtimeChunk(std::span<const float>, double) override { return std::nullopt; }
};

class CompletingPostProcessor final : public SessionPostProcessor {
 public:
  CompletingPostProcessor(session::SessionStore& store, base::EventBus& bus, base::MainQueue& queue)
      : store_(store), bus_(bus), queue_(queue) {}
  void process(Job job) override {
    store_.updateProcessingState(job.sessionId, session::Session::ProcessingState::completed);
    bus_.post(common::Constants::sessionDidUpdate, job.sessionId);
  }
  void cancelProcessing(const base::Uuid& id) override {
    store_.updateProcessingState(id, session::Session::ProcessingState::none);
  }
  bool isProcessing(const base::Uuid&) const override { return false; }
  void whenIdle(std::function<void()> done) override { queue_.post(std::move(done)); }

 private:
  session::SessionStore& store_;
  base::EventBus& bus_;
  base::MainQueue& queue_;
};

class DisabledScreenRecording final : public ScreenRecordingManager {
 public:
  bool isRecording() const override { return false; }
  std::filesystem::path startRecording(const base::Uuid&, bool) override {
    throw std::runtime_error("Screen recording is not enabled");
  }
  std::optional<Stopped> stopRecording() override { return std::nullopt; }
};

class DisabledScreenshots final : public ScreenshotManager {
 public:
  bool isCapturing() const override { return false; }
  void startCapture(const base::Uuid&) override { throw std::runtime_error("Screenshots are not enabled"); }
  std::optional<std::filesystem::path> stopCapture() override { return std::nullopt; }
};

base::Logger& shellLog() {
  static base::Logger log{"Shell"};
  return log;
}

class LoggingStatusItem final : public StatusItem {
 public:
  void setUp() override { ready_ = true; }
  bool hasButton() const override { return ready_; }
  void setImage(std::string_view symbol, std::string_view) override {
    shellLog().debug("Status icon: %s", std::string(symbol));
  }

 private:
  bool ready_ = false;
};

class LoggingPopover final : public PopoverController {
 public:
  void togglePopover() override { shellLog().debug("Popover toggled"); }
};

class LoggingOverlay final : public OverlayWindow {
 public:
  void setTranscriptState(std::shared_ptr<session::TranscriptState>) override {}
  void preCreate() override {}
  void show() override { shellLog().debug("Overlay shown"); }
  void hide() override {}
  void addLevel(float) override {}
};

class LoggingDownloadOverlay final : public DownloadOverlayWindow {
 public:
  void show() override {}
  void update(double progress, const std::string& status, bool) override {
    shellLog().debug("Download: %s (%f)", status, progress);
  }
  void hide() override {}
};

class LoggingNotifications final : public NotificationService {
 public:
  void showNotification(const std::string& title, const std::string& body) override {
    shellLog().notice("%s: %s", title, body);
  }
};

class LoggingHotkeys final : public HotkeyManager {
 public:
  void setupHotkeys(Actions, bool) override { shellLog().info("No global hot keys in this shell"); }
  void updateDictateHotkey(bool) override {}
};

class PackageManagerUpdater final : public UpdaterController {
 public:
  void scheduleLaunchCheck() override {}
};

class LoggingAlerts final : public audio::AlertPresenter {
 public:
  std::size_t present(const audio::AlertRequest& request) override {
    shellLog().notice("%s: %s", request.message, request.informativeText);
    return request.buttons.empty() ? 0 : request.buttons.size() - 1;
  }
};

}  // namespace

std::shared_ptr<transcription::TranscriptionEngine> makeUnavailableEngine(std::string reason) {
  return std::make_shared<UnavailableEngine>(std::move(reason));
}

EngineFactory defaultEngineFactory() {
  return [](TranscriptionEngineType type) {
    EngineBinding binding;
    binding.type = type;
    switch (type) {
      case TranscriptionEngineType::whisper: {
        auto whisper = std::make_shared<transcription::WhisperService>();
        binding.engine = whisper;
        binding.applyVocabulary = [whisper](const transcription::VocabularySettings& v) { whisper->setVocabulary(v); };
        break;
      }
      case TranscriptionEngineType::embeddingGemma:
        binding.engine = makeUnavailableEngine("The EmbeddingGemma engine needs a Core ML runtime, which Linux lacks");
        break;
      default:
        binding.type = TranscriptionEngineType::voxtral;
        binding.engine = makeUnavailableEngine("The Voxtral engine is not available in this build");
        break;
    }
    return binding;
  };
}

std::shared_ptr<LLMServerManager> makeUnavailableLLMServerManager() { return std::make_shared<UnavailableServer>(); }
std::shared_ptr<SpeakerDiarizationService> makeNoSpeakerDiarization() { return std::make_shared<NoSpeakers>(); }
std::shared_ptr<SessionPostProcessor> makeCompletingPostProcessor(session::SessionStore& store, base::EventBus& bus,
                                                                  base::MainQueue& queue) {
  return std::make_shared<CompletingPostProcessor>(store, bus, queue);
}
std::shared_ptr<ScreenRecordingManager> makeDisabledScreenRecordingManager() {
  return std::make_shared<DisabledScreenRecording>();
}
std::shared_ptr<ScreenshotManager> makeDisabledScreenshotManager() { return std::make_shared<DisabledScreenshots>(); }
std::shared_ptr<StatusItem> makeLoggingStatusItem() { return std::make_shared<LoggingStatusItem>(); }
std::shared_ptr<PopoverController> makeLoggingPopover() { return std::make_shared<LoggingPopover>(); }
std::shared_ptr<OverlayWindow> makeLoggingOverlay() { return std::make_shared<LoggingOverlay>(); }
std::shared_ptr<DownloadOverlayWindow> makeLoggingDownloadOverlay() { return std::make_shared<LoggingDownloadOverlay>(); }
std::shared_ptr<NotificationService> makeLoggingNotificationService() { return std::make_shared<LoggingNotifications>(); }
std::shared_ptr<HotkeyManager> makeLoggingHotkeyManager() { return std::make_shared<LoggingHotkeys>(); }
std::shared_ptr<UpdaterController> makePackageManagerUpdater() { return std::make_shared<PackageManagerUpdater>(); }
std::shared_ptr<audio::AlertPresenter> makeLoggingAlertPresenter() { return std::make_shared<LoggingAlerts>(); }

}  // namespace mirel::app
