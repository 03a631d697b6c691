/*
 * Holds what the settings window shares among its tabs: the dependencies, the selected tab, the
 * error alert, the permission states and one binding per settings key. The constructor first fills
 * in absent dependencies and then builds the tab models, which reach back through the reference
 * they are given, so that order matters. Requests for a tab, from bus events or left pending
 * before the window opened, pass through selectTab. Permission probes and model preparation go to
 * the task pool, and their answers return on the main queue, where a QPointer tells whether the
 * window still exists.
 */
#include "ui/settings/settings_view_model.h"

#include <QVariantMap>

#include "audio/audio_source_manager.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "platform/input/paste_keystroke.h"
#include "session/session_store.h"
#include "speakers/speaker_diarization_service.h"
#include "transcription/model_manager.h"
#include "ui/shared/url_opener.h"
#include "ui/settings/ai_tab_model.h"
#include "ui/settings/audio_tab_view_model.h"
#include "ui/settings/general_tab_view_model.h"
#include "ui/settings/models_tab_model.h"
#include "ui/settings/sessions_tab_model.h"
#include "ui/settings/settings_labels.h"
#include "ui/settings/tag_list_model.h"
#include "ui/settings/video_tab_model.h"
#include "ui/settings/vocabulary_tab_model.h"
#include "ui/settings/voice_profile_list_model.h"
#include "ui/settings/window_defaults.h"

namespace mirel::ui::settings {

namespace keys = common::keys;

namespace {

// An empty result means the permission is there; a text is the reason it is not, which
// applyPermissions keeps as the status.
std::optional<std::string> xtestProbe() {
  if (platform::input::xtestAvailable()) return std::nullopt;
  return std::string("The X server offers no XTEST extension for synthesised keys");
}

}  // namespace

// The tag is the identifier the code compares: the observeRouting calls and
// SessionsTabModel::tabShown spell it out, so a renamed tag must change there too.
const std::vector<SettingsViewModel::Tab>& SettingsViewModel::allTabs() {
  static const std::vector<Tab> tabs = {
      {"general", "General", "gear"},          {"audio", "Audio", "waveform"},
      {"video", "Video", "video"},             {"models", "Models", "cube.box"},
      {"vocabulary", "Vocabulary", "text.book.closed"}, {"sessions", "Sessions", "doc.text"},
      {"tags", "Tags", "tag"},                 {"voiceProfiles", "Voices", "person.wave.2"},
      {"ai", "AI", "brain"},
  };
  return tabs;
}

SettingsViewModel::SettingsViewModel(Dependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  // The bus must be set before observeRouting subscribes to it, and settings and queue before a
  // tab model asks for a binding, as SessionsTabModel does in its constructor.
  if (!deps_.settings) deps_.settings = &base::SettingsStore::standard();
  if (!deps_.bus) deps_.bus = &base::EventBus::shared();
  if (!deps_.queue) deps_.queue = &base::MainQueue::shared();
  if (!deps_.pool) deps_.pool = &base::TaskPool::shared();
  if (!deps_.accessibilityProbe) deps_.accessibilityProbe = xtestProbe;
  // Without a manager an absent probe stays empty, and refreshPermissions answers by itself.
  if (!deps_.screenRecordingProbe && deps_.audioSourceManager) {
    auto* sources = deps_.audioSourceManager;
    deps_.screenRecordingProbe = [sources] { return sources->systemAudioUnavailableReason(); };
  }
  observeRouting(common::Constants::openVoiceProfilesSettings, "voiceProfiles");
  observeRouting(common::Constants::openTagManagerSettings, "tags");
  observeRouting(common::Constants::openModelsSettings, "models");
  general_ = new GeneralTabViewModel(*this, deps_.updater, this);
  audio_ = new AudioTabViewModel(*this, deps_.audioSourceManager, this);
  // Has to precede ModelsTabModel, which is handed the chooser as a constructor argument.
  if (!deps_.folderChooser) deps_.folderChooser = makeQuickFolderChooser();
  models_ = new ModelsTabModel(*this, deps_.modelManager, deps_.folderChooser, this);
  if (!deps_.urlOpener) {
    // deps_ only holds the raw pointer, so desktopOpener_ has to keep the object for as long as
    // openFolder may use it.
    desktopOpener_ = std::make_unique<shared::DesktopUrlOpener>();
    deps_.urlOpener = desktopOpener_.get();
  }
  vocabulary_ = new VocabularyTabModel(*this, this);
  video_ = new VideoTabModel(*this, this);
  sessions_ = new SessionsTabModel(*this, this);
  tags_ = new TagListModel(*this, this);
  ai_ = new AiTabModel(*this, {deps_.llmServerManager, deps_.externalRequestTimeout, deps_.printLine, deps_.machineSpeed},
                       this);
  voices_ = new VoiceProfileListModel(*this, this);
}

SettingsViewModel::~SettingsViewModel() = default;

// The handler keeps the tag as a bare pointer, so callers must pass text that outlives it, such as
// the literals in the constructor.
void SettingsViewModel::observeRouting(std::string_view event, const char* tag) {
  // The popover posts on the main thread; the handler only lives while the window does.
  routing_.emplace_back(*deps_.bus, event, [this, tag](const base::Event&) {
    selectTab(QString::fromLatin1(tag));
    // A request the window has now honoured must not come back at a later opening.
    if (deps_.pendingTab && deps_.clearPendingTab && deps_.pendingTab() == std::optional<std::string>(tag)) {
      deps_.clearPendingTab();
    }
  });
}

QVariantList SettingsViewModel::tabs() const {
  QVariantList out;
  for (const Tab& t : allTabs()) {
    out.push_back(QVariantMap{{"tag", QString::fromLatin1(t.tag)},
                              {"label", QString::fromLatin1(t.label)},
                              {"symbol", QString::fromLatin1(t.symbol)}});
  }
  return out;
}

// Choosing the shown tab again signals nothing, so listeners such as SessionsTabModel do not
// refresh.
void SettingsViewModel::selectTab(const QString& tag) {
  if (selectedTab_ == tag) return;
  selectedTab_ = tag;
  base::Logger("SettingsWindow").debug("Showing the %s tab", tag.toStdString());
  Q_EMIT selectedTabChanged();
}

void SettingsViewModel::setShowError(bool show) {
  if (showError_ == show) return;
  showError_ = show;
  Q_EMIT errorChanged();
}

// Signals even when an alert is already open, unlike setShowError, because the text may be new.
void SettingsViewModel::reportError(const QString& message) {
  errorMessage_ = message;
  showError_ = true;
  Q_EMIT errorChanged();
}

void SettingsViewModel::settingsOnAppear() {
  applyPendingTab();
  ai_->refreshServerState();
  if (deps_.modelManager) deps_.modelManager->refreshModels();
  if (deps_.audioSourceManager) deps_.audioSourceManager->refreshAvailableSources();
  refreshPermissions();
}

void SettingsViewModel::applyPendingTab() {
  if (!deps_.pendingTab) return;
  if (auto tab = deps_.pendingTab()) {
    selectTab(QString::fromStdString(*tab));
    if (deps_.clearPendingTab) deps_.clearPendingTab();
  }
}

void SettingsViewModel::refreshPermissions() {
  runProbe(deps_.accessibilityProbe, true);
  if (!deps_.screenRecordingProbe) {
    // The counter is raised here as runProbe would do, so applyPermissions accepts this answer.
    applyPermissions(++screenRecordingGeneration_, false, std::string("No audio-source manager"));
    return;
  }
  runProbe(deps_.screenRecordingProbe, false);
}

void SettingsViewModel::runProbe(const Probe& probe, bool accessibility) {
  QPointer<SettingsViewModel> self(this);
  // Each permission has its own counter, so one probe does not invalidate the other. If two
  // refreshes take numbers 4 and 5, the answer numbered 4 is dropped whichever arrives first.
  const std::uint64_t generation = accessibility ? ++accessibilityGeneration_ : ++screenRecordingGeneration_;
  deps_.pool->submit([probe] { return probe(); })
      .then(*deps_.queue, [self, generation, accessibility](base::TaskResult<std::optional<std::string>> r) {
        if (!self) return;
        std::optional<std::string> reason;
        try {
          // get rethrows what the probe threw; the catch makes it the reason, so a failed probe
          // counts as a missing permission.
          reason = r.get();
        } catch (const std::exception& e) {
          reason = e.what();
        }
        self->applyPermissions(generation, accessibility, std::move(reason));
      });
}

void SettingsViewModel::applyPermissions(std::uint64_t generation, bool accessibility,
                                         std::optional<std::string> reason) {
  // An answer overtaken by a newer refresh is dropped.
  if (generation != (accessibility ? accessibilityGeneration_ : screenRecordingGeneration_)) return;
  const QString status = reason ? QString::fromStdString(*reason) : QString();
  if (accessibility) {
    hasAccessibilityPermission_ = !reason;
    accessibilityStatus_ = status;
  } else {
    hasScreenRecordingPermission_ = !reason;
    screenRecordingStatus_ = status;
  }
  Q_EMIT permissionsChanged();
}

void SettingsViewModel::dictateEnabledChanged(bool enabled) {
  deps_.bus->post(common::Constants::dictateEnabledDidChange, enabled);
}

void SettingsViewModel::speakerDetectionChanged(bool enabled) {
  if (!enabled) return;
  if (!deps_.diarization) {
    reportError(QStringLiteral("Failed to download speaker detection models: no speaker detection service"));
    return;
  }
  QPointer<SettingsViewModel> self(this);
  // Not kept: closing the window does not stop the preparation, but its
  // outcome then has nobody to tell.
  deps_.pool->submit([service = deps_.diarization] { service->prepareModels(); })
      .then(*deps_.queue, [self](base::TaskResult<void> r) {
        try {
          r.get();
        } catch (const std::exception& e) {
          if (self) {
            self->reportError(QStringLiteral("Failed to download speaker detection models: ") +
                              QString::fromUtf8(e.what()));
          }
        }
      });
}

// Written straight to the store; a SettingBinding on one of these keys learns of it through its
// observer. A speaker count of 0 is what speakerCountLabel shows as Auto.
void SettingsViewModel::resetDiarizationTuning() {
  store().setDouble(keys::diarizationClusteringThreshold, 0.6);
  store().setInteger(keys::diarizationMinSpeakers, 0);
  store().setInteger(keys::diarizationMaxSpeakers, 0);
  store().setDouble(keys::diarizationMinSegmentDuration, 1.0);
}

QString SettingsViewModel::voxtralTemperatureLabel(double value) const {
  // The qualifier picks the free function; without it the name would find this member.
  return QString::fromStdString(settings::voxtralTemperatureLabel(value));
}

QString SettingsViewModel::silenceThresholdLabel(double value) const {
  return QString::fromStdString(settings::silenceThresholdLabel(value));
}

SettingBinding* SettingsViewModel::binding(const QString& key) { return binding(key.toStdString()); }

SettingBinding* SettingsViewModel::binding(std::string_view key) {
  // One binding per key, made on first use and owned by the window, so callers share the pointer
  // and it stays valid until the window goes. windowDefault supplies the fallback, whose type also
  // fixes how the binding reads and stores.
  if (auto it = bindings_.find(key); it != bindings_.end()) return it->second;
  auto* b = new SettingBinding(*deps_.settings, *deps_.queue, std::string(key), windowDefault(key), this);
  bindings_.emplace(std::string(key), b);
  return b;
}

std::optional<std::filesystem::path> SettingsViewModel::sessionsFolder() const {
  return deps_.sessionStore ? deps_.sessionStore->sessionsDirectory() : session::SessionStore::defaultSessionsDirectory();
}

std::optional<std::filesystem::path> SettingsViewModel::applicationDataFolder() const {
  return base::paths::applicationDataDirectory();
}

bool SettingsViewModel::openFolder(const std::filesystem::path& folder) {
  // fromLocalFile keeps characters such as # in the path instead of reading them as URL syntax.
  // The opener's result goes back to the caller, which can tell the user, as openStorageFolder
  // does.
  return deps_.urlOpener->openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace mirel::ui::settings
