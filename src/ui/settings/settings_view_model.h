#pragma once
// The settings window's state and actions, for SettingsWindow.qml: the
// selected tab, the "Error" alert, the sheet flags, the two permission rows,
// the setting bindings of every tab, and the operations that run each time
// the window is shown. Main thread only; long work (the permission probes,
// the speaker-model preparation) runs on the task pool and reports back to
// the main queue, never to a view model that is gone by then.
//
//   SettingsViewModel window(dependencies);
//   window.settingsOnAppear();        // pending tab, models, sources, permissions
//   window.binding("dictateEnabled")->setValue(false);
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "llm/chat_model_speed.h"
#include "base/event_bus.h"
#include "base/settings_store.h"
#include "base/uuid.h"
#include "ui/settings/folder_chooser.h"
#include "ui/settings/setting_binding.h"

namespace mirel::base {
class MainQueue;
class TaskPool;
}  // namespace mirel::base
namespace mirel::audio {
class AudioSourceManager;
}
namespace mirel::transcription {
class ModelManager;
}
namespace mirel::speakers {
class SpeakerDiarizationService;
class SessionPostProcessor;
class VoiceProfileStore;
}  // namespace mirel::speakers
namespace mirel::audio {
class AudioCaptureProvider;
class AudioPlayerService;
}  // namespace mirel::audio
namespace mirel::session {
class SessionStore;
class TranscriptState;
}  // namespace mirel::session
namespace mirel::ui::shared {
class UrlOpener;
}
namespace mirel::platform::update {
class UpdaterController;
}
namespace mirel::llm {
class LLMServerManager;
}

namespace mirel::ui::settings {

class GeneralTabViewModel;
class AudioTabViewModel;
class ModelsTabModel;

class VocabularyTabModel;
class VideoTabModel;
class SessionsTabModel;
class TagListModel;
class AiTabModel;
class VoiceProfileListModel;

class SettingsViewModel : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("ui/settings/vocabulary_tab_model.h")
  Q_MOC_INCLUDE("ui/settings/video_tab_model.h")
  Q_MOC_INCLUDE("ui/settings/sessions_tab_model.h")
  Q_MOC_INCLUDE("ui/settings/tag_list_model.h")
  Q_MOC_INCLUDE("ui/settings/voice_profile_list_model.h")
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell with its services")
  Q_PROPERTY(QString selectedTab READ selectedTab WRITE selectTab NOTIFY selectedTabChanged)
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
  Q_PROPERTY(bool showError READ showError WRITE setShowError NOTIFY errorChanged)
  // showError with a text in errorMessage: the alert is up.
  Q_PROPERTY(bool errorAlertShown READ errorAlertShown NOTIFY errorChanged)
  Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY permissionsChanged)
  Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY permissionsChanged)
  // Why a permission row is not granted, in one line; empty while granted
  // or not yet known.
  Q_PROPERTY(QString accessibilityStatus READ accessibilityStatus NOTIFY permissionsChanged)
  Q_PROPERTY(QString screenRecordingStatus READ screenRecordingStatus NOTIFY permissionsChanged)
  Q_PROPERTY(bool showDeleteConfirmation MEMBER showDeleteConfirmation_ NOTIFY sheetsChanged)
  Q_PROPERTY(bool showModelLicenses MEMBER showModelLicenses_ NOTIFY sheetsChanged)
  Q_PROPERTY(bool showAddProfileSheet MEMBER showAddProfileSheet_ NOTIFY sheetsChanged)
  Q_PROPERTY(bool showDeleteProfileConfirmation MEMBER showDeleteProfileConfirmation_ NOTIFY sheetsChanged)
  Q_PROPERTY(bool showDeleteTagConfirmation MEMBER showDeleteTagConfirmation_ NOTIFY sheetsChanged)
  Q_PROPERTY(bool showAddCustomModelSheet MEMBER showAddCustomModelSheet_ NOTIFY sheetsChanged)
  Q_PROPERTY(mirel::ui::settings::GeneralTabViewModel* general READ general CONSTANT)
  Q_PROPERTY(mirel::ui::settings::AudioTabViewModel* audio READ audio CONSTANT)
  Q_PROPERTY(mirel::ui::settings::ModelsTabModel* models READ models CONSTANT)
  Q_MOC_INCLUDE("ui/settings/models_tab_model.h")

  Q_PROPERTY(mirel::ui::settings::VocabularyTabModel* vocabulary MEMBER vocabulary_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::VideoTabModel* video MEMBER video_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SessionsTabModel* sessions MEMBER sessions_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::TagListModel* tags MEMBER tags_ CONSTANT)
  Q_MOC_INCLUDE("ui/settings/ai_tab_model.h")
  Q_PROPERTY(mirel::ui::settings::AiTabModel* ai MEMBER ai_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::VoiceProfileListModel* voices MEMBER voices_ CONSTANT)

 public:
  // Nothing when the permission holds, else the reason in one line.
  using Probe = std::function<std::optional<std::string>()>;

  struct Dependencies {
    base::SettingsStore* settings = nullptr;
    base::EventBus* bus = nullptr;
    base::MainQueue* queue = nullptr;
    base::TaskPool* pool = nullptr;
    audio::AudioSourceManager* audioSourceManager = nullptr;
    transcription::ModelManager* modelManager = nullptr;
    std::shared_ptr<speakers::SpeakerDiarizationService> diarization;
    platform::update::UpdaterController* updater = nullptr;
    // The tab the popover asked for, and its clearing; empty: none.
    std::function<std::optional<std::string>()> pendingTab;
    std::function<void()> clearPendingTab;
    // Run on the pool. Empty: XTEST on $DISPLAY, and the sound server's
    // answer through the audio-source manager.
    Probe accessibilityProbe;
    Probe screenRecordingProbe;
    // The Models tab's folder dialog; empty: Qt Quick's FolderDialog.
    std::shared_ptr<FolderChooser> folderChooser;
    // True where no hot key can work (Wayland without the shortcuts
    // portal): the General tab shows the commands to bind instead. Empty: never.
    std::function<bool()> showsActionCommands;


    // The Sessions and Tags tabs work on this store; null: they show none
    // and delete nothing.
    session::SessionStore* sessionStore = nullptr;
    // What deletions skip: the live session, the one being re-transcribed
    // and those the post-processor is finishing. Each may be empty.
    std::shared_ptr<session::TranscriptState> transcriptState;
    std::function<std::optional<base::Uuid>()> retranscribingSession;
    std::shared_ptr<speakers::SessionPostProcessor> postProcessor;
    // A tag removed from all sessions, told once per session that carried
    // it (a user edit of its tags, for the AI tasks still out).
    std::function<void(const base::Uuid&)> tagsEdited;
    // The folder buttons' file browser; null: the desktop's.
    shared::UrlOpener* urlOpener = nullptr;

    // The AI tab's embedded server; null: a stand-in whose start fails.
    std::shared_ptr<llm::LLMServerManager> llmServerManager;
    // Each request to the external server.
    std::chrono::milliseconds externalRequestTimeout{10000};
    // The AI tab's "[Settings] " lines; empty: standard output.
    std::function<void(std::string_view)> printLine;
    // This machine's measured speed, for the AI tab's warning; empty: none.
    std::function<std::optional<llm::MachineSpeed>()> machineSpeed;
    // The Voices tab's profiles; null: only its empty state, nothing added.
    speakers::VoiceProfileStore* voiceProfileStore = nullptr;
    // The one player of the process; null: AudioPlayerService::shared().
    audio::AudioPlayerService* player = nullptr;
    // The add-voice-profile sheet's microphone; empty: PulseAudio's default source.
    std::function<std::shared_ptr<audio::AudioCaptureProvider>()> makeVoiceCapture;
  };

  struct Tab {
    const char* tag;
    const char* label;
    const char* symbol;
  };
  static const std::vector<Tab>& allTabs();

  explicit SettingsViewModel(Dependencies dependencies, QObject* parent = nullptr);
  ~SettingsViewModel() override;

  QString selectedTab() const { return selectedTab_; }
  QVariantList tabs() const;
  QString errorMessage() const { return errorMessage_.value_or(QString()); }
  bool hasErrorMessage() const { return errorMessage_.has_value(); }
  bool showError() const { return showError_; }
  void setShowError(bool show);
  bool errorAlertShown() const { return showError_ && errorMessage_.has_value(); }
  bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
  bool hasScreenRecordingPermission() const { return hasScreenRecordingPermission_; }
  QString accessibilityStatus() const { return accessibilityStatus_; }
  QString screenRecordingStatus() const { return screenRecordingStatus_; }
  GeneralTabViewModel* general() const { return general_; }
  AudioTabViewModel* audio() const { return audio_; }
  ModelsTabModel* models() const { return models_; }

  VocabularyTabModel* vocabulary() const { return vocabulary_; }
  VideoTabModel* video() const { return video_; }
  SessionsTabModel* sessions() const { return sessions_; }
  TagListModel* tags() const { return tags_; }
  AiTabModel* ai() const { return ai_; }
  VoiceProfileListModel* voices() const { return voices_; }

  // Each showing: the pending tab, the model list, the audio sources and the
  // permission rows.
  Q_INVOKABLE void settingsOnAppear();
  // The pending tab, if any, becomes the selection and is cleared. The shell
  // also calls it when it raises the open window.
  Q_INVOKABLE void applyPendingTab();
  // Both probes on the pool; the rows change when they answer (a later
  // refresh wins over an earlier one still out).
  Q_INVOKABLE void refreshPermissions();
  // Any text, unchecked against the tab list.
  Q_INVOKABLE void selectTab(const QString& tag);
  Q_INVOKABLE void dictateEnabledChanged(bool enabled);
  Q_INVOKABLE void speakerDetectionChanged(bool enabled);
  Q_INVOKABLE void resetDiarizationTuning();
  // errorMessage, then showError.
  Q_INVOKABLE void reportError(const QString& message);
  Q_INVOKABLE QString voxtralTemperatureLabel(double value) const;
  Q_INVOKABLE QString silenceThresholdLabel(double value) const;

  // The binding of one key, made on first use and kept with the window.
  Q_INVOKABLE mirel::ui::settings::SettingBinding* binding(const QString& key);
  SettingBinding* binding(std::string_view key);

  base::SettingsStore& store() const { return *deps_.settings; }
  base::MainQueue& queue() const { return *deps_.queue; }
  base::EventBus& bus() const { return *deps_.bus; }
  base::TaskPool& pool() const { return *deps_.pool; }
  const Dependencies& dependencies() const { return deps_; }
  session::SessionStore* sessionStore() const { return deps_.sessionStore; }
  // The store's sessions folder (the default one without a store) and the
  // application data folder; nullopt when the paths have none.
  std::optional<std::filesystem::path> sessionsFolder() const;
  std::optional<std::filesystem::path> applicationDataFolder() const;
  // Hands one of those two folders to the file browser.
  // False when nothing could open it.
  bool openFolder(const std::filesystem::path& folder);

 Q_SIGNALS:
  void selectedTabChanged();
  void errorChanged();
  void permissionsChanged();
  void sheetsChanged();

 private:
  void observeRouting(std::string_view event, const char* tag);
  void runProbe(const Probe& probe, bool accessibility);
  void applyPermissions(std::uint64_t generation, bool accessibility, std::optional<std::string> reason);

  Dependencies deps_;
  QString selectedTab_ = QStringLiteral("general");
  std::optional<QString> errorMessage_;
  bool showError_ = false;
  bool hasAccessibilityPermission_ = false;
  bool hasScreenRecordingPermission_ = false;
  QString accessibilityStatus_, screenRecordingStatus_;
  std::uint64_t accessibilityGeneration_ = 0, screenRecordingGeneration_ = 0;
  bool showDeleteConfirmation_ = false, showModelLicenses_ = false, showAddProfileSheet_ = false,
       showDeleteProfileConfirmation_ = false, showDeleteTagConfirmation_ = false,
       showAddCustomModelSheet_ = false;
  std::map<std::string, SettingBinding*, std::less<>> bindings_;
  std::vector<base::ScopedObserver> routing_;
  GeneralTabViewModel* general_ = nullptr;
  AudioTabViewModel* audio_ = nullptr;
  ModelsTabModel* models_ = nullptr;

  std::unique_ptr<shared::UrlOpener> desktopOpener_;
  VocabularyTabModel* vocabulary_ = nullptr;
  VideoTabModel* video_ = nullptr;
  SessionsTabModel* sessions_ = nullptr;
  TagListModel* tags_ = nullptr;
  AiTabModel* ai_ = nullptr;
  VoiceProfileListModel* voices_ = nullptr;
};

}  // namespace mirel::ui::settings
