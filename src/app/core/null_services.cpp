/*
 * Builds the engine bindings the application transcribes with, and shell parts that put nothing on
 * screen. The factory returned by defaultEngineFactory makes a fresh engine per call and, for
 * Whisper and Voxtral, adds a closure that applies settings to that same engine. The shell classes
 * stay private here and leave only through the make functions as interface pointers; those that
 * report do so through one shared logger, and the rest of their methods do nothing.
 */
#include "app/core/null_services.h"

#include <stdexcept>
#include <string>

#include "base/logging.h"
#include "transcription/embedding_gemma/embedding_gemma_service.h"
#include "transcription/whisper_service.h"
#include "voxtral/voxtral_service.h"

namespace mirel::app {

namespace {

using transcription::TranscriptionEngineType;

// Fails both loading and transcribing with the same reason, so a caller that skips the load still
// gets the explanation. Language and partial-result settings are accepted and dropped, because no
// transcription ever runs to use them.
class UnavailableEngine final : public transcription::TranscriptionEngine {
 public:
  explicit UnavailableEngine(std::string reason) : reason_(std::move(reason)) {}
  void ensureModelLoaded(std::stop_token) override {
    // Announced before the throw, since nothing after the throw would run: the announcement and
    // the caller's exception carry the same text.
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

// The function-local static is built on first use, so no logger exists until a shell part first
// reports something, and all of them share it.
base::Logger& shellLog() {
  static base::Logger log{"Shell"};
  return log;
}

// Reports a button only once setUp has run; before that hasButton answers false.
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
  void showPopover() override { shellLog().debug("Popover shown"); }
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

// Both calls register nothing: the actions handed to setupHotkeys are destroyed when it returns,
// so no key press can reach them.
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
  // Returns at once without waiting for a person. The answer is a zero-based index: three buttons
  // give 2, one gives 0. The empty check matters because size() - 1 on an unsigned zero would wrap
  // to a huge index.
  std::size_t present(const audio::AlertRequest& request) override {
    shellLog().notice("%s: %s", request.message, request.informativeText);
    return request.buttons.empty() ? 0 : request.buttons.size() - 1;
  }
};

}  // namespace

std::shared_ptr<transcription::TranscriptionEngine> makeUnavailableEngine(std::string reason) {
  return std::make_shared<UnavailableEngine>(std::move(reason));
}

// The returned closure keeps the raw settings pointer, so a non-null store must outlive the
// factory and the engines it makes. Only the Voxtral branch passes the pointer on, and only the
// Whisper branch uses the model name.
EngineFactory defaultEngineFactory(base::SettingsStore* settings) {
  return [settings](TranscriptionEngineType type, const std::optional<std::string>& model) {
    EngineBinding binding;
    binding.type = type;
    switch (type) {
      case TranscriptionEngineType::whisper: {
        auto whisper = std::make_shared<transcription::WhisperService>(model);
        binding.engine = whisper;
        // Captures the concrete type because setVocabulary is called on WhisperService, not on the
        // base engine. The capture shares ownership, so the engine lives as long as any copy of
        // this closure, even after binding.engine is reset.
        binding.applyVocabulary = [whisper](const transcription::VocabularySettings& v) { whisper->setVocabulary(v); };
        break;
      }
      // Neither apply closure is set here, so callers must test applyVocabulary and applyVoxtral
      // before calling them.
      case TranscriptionEngineType::embeddingGemma:
        binding.engine = std::make_shared<transcription::EmbeddingGemmaService>();
        break;
      default: {
        // Any type without a case of its own ends up here too, so the binding records the engine
        // really built; read binding.type, not the requested type.
        binding.type = TranscriptionEngineType::voxtral;
        voxtral::VoxtralService::Dependencies deps;
        deps.settings = settings;
        auto voxtral = std::make_shared<voxtral::VoxtralService>(std::move(deps));
        binding.engine = voxtral;
        binding.applyVoxtral = [voxtral](const VoxtralSettings& s) {
          voxtral->setTemperature(s.temperature);
          // An unset optional makes no call, leaving the engine's current value in place rather
          // than resetting it. Temperature has no such check and is set every time.
          if (s.repetitionPenalty) voxtral->setRepetitionPenalty(*s.repetitionPenalty);
          if (s.repetitionWindow) voxtral->setRepetitionWindow(*s.repetitionWindow);
          if (s.maxConsecutiveBigrams) voxtral->setMaxConsecutiveBigrams(*s.maxConsecutiveBigrams);
        };
        break;
      }
    }
    return binding;
  };
}

std::shared_ptr<StatusItem> makeLoggingStatusItem() { return std::make_shared<LoggingStatusItem>(); }
std::shared_ptr<PopoverController> makeLoggingPopover() { return std::make_shared<LoggingPopover>(); }
std::shared_ptr<OverlayWindow> makeLoggingOverlay() { return std::make_shared<LoggingOverlay>(); }
std::shared_ptr<DownloadOverlayWindow> makeLoggingDownloadOverlay() { return std::make_shared<LoggingDownloadOverlay>(); }
std::shared_ptr<NotificationService> makeLoggingNotificationService() { return std::make_shared<LoggingNotifications>(); }
std::shared_ptr<HotkeyManager> makeLoggingHotkeyManager() { return std::make_shared<LoggingHotkeys>(); }
std::shared_ptr<UpdaterController> makePackageManagerUpdater() { return std::make_shared<PackageManagerUpdater>(); }
std::shared_ptr<audio::AlertPresenter> makeLoggingAlertPresenter() { return std::make_shared<LoggingAlerts>(); }

}  // namespace mirel::app
