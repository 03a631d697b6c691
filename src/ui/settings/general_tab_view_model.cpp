/*
 * Turns stored settings into the texts, flags and section counts the General tab shows, and writes
 * the changes made there back. The constructor takes one binding per setting from the window and
 * joins each group's valueChanged to one signal of this object, so the getters cache nothing and
 * read the store's current value when the view asks again. The language and overlay mode bindings
 * are exposed to the view as they are and need no relay here. The updater is optional, and its
 * state also affects how many sections there are.
 */
#include <QClipboard>
#include <QGuiApplication>

#include "ui/settings/general_tab_view_model.h"

#include "common/hotkey_names.h"
#include "common/settings_keys.h"
#include "platform/update/updater_controller.h"
#include "ui/settings/settings_labels.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;

GeneralTabViewModel::GeneralTabViewModel(SettingsViewModel& window, platform::update::UpdaterController* updater,
                                         QObject* parent)
    : QObject(parent),
      window_(window),
      updater_(updater),
      hotkey_(window.binding(keys::hotkeyDisplay)),
      dictateHotkey_(window.binding(keys::dictateHotkeyDisplay)),
      dictate_(window.binding(keys::dictateEnabled)),
      selectedModel_(window.binding(keys::selectedModel)),
      selectedLanguage_(window.binding(keys::selectedLanguage)),
      temperature_(window.binding(keys::voxtralTemperature)),
      repetitionPenalty_(window.binding(keys::voxtralRepetitionPenalty)),
      repetitionWindow_(window.binding(keys::voxtralRepetitionWindow)),
      bigrams_(window.binding(keys::voxtralMaxConsecutiveBigrams)),
      stealthMode_(window.binding(keys::stealthModeEnabled)),
      overlayMode_(window.binding(keys::overlayMode)) {
  // Both chords share hotkeysChanged, so a change to either makes the view read both texts again.
  for (auto* b : {hotkey_, dictateHotkey_}) {
    connect(b, &SettingBinding::valueChanged, this, &GeneralTabViewModel::hotkeysChanged);
  }
  connect(dictate_, &SettingBinding::valueChanged, this, &GeneralTabViewModel::dictateEnabledChanged);
  connect(selectedModel_, &SettingBinding::valueChanged, this, &GeneralTabViewModel::sectionsChanged);
  for (auto* b : {temperature_, repetitionPenalty_, repetitionWindow_, bigrams_}) {
    connect(b, &SettingBinding::valueChanged, this, &GeneralTabViewModel::labelsChanged);
  }
  connect(stealthMode_, &SettingBinding::valueChanged, this, &GeneralTabViewModel::overlayChanged);
  // The lambda captures this, so its connection is kept in connections_ and belongs to this
  // object. sectionsChanged goes out too because sectionCount() counts the Updates section only
  // while canCheckForUpdates() is true.
  if (updater_) connections_.push_back(updater_->changed.connect([this] {
    Q_EMIT updaterChanged();
    Q_EMIT sectionsChanged();
  }));
}

GeneralTabViewModel::~GeneralTabViewModel() = default;

// An empty callback counts as no, so the chords are shown unless the window's dependencies supply
// a function that returns true.
bool GeneralTabViewModel::showsActionCommands() const {
  const auto& shows = window_.dependencies().showsActionCommands;
  return shows && shows();
}

void GeneralTabViewModel::copyCommand(const QString& command) {
  // Only a GUI application has a clipboard (Qt aborts otherwise).
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(command, QClipboard::Clipboard);
}

QString GeneralTabViewModel::hotkeyText() const {
  return QString::fromStdString(common::hotkeyDisplayName(hotkey_->stringValue()));
}

QString GeneralTabViewModel::dictateHotkeyText() const {
  return QString::fromStdString(common::hotkeyDisplayName(dictateHotkey_->stringValue()));
}

bool GeneralTabViewModel::dictateEnabled() const { return dictate_->boolValue(); }

// Emits nothing itself: the view hears of the change through the dictate_ binding connected in the
// constructor. An unchanged value returns early, so the application isn't told twice.
void GeneralTabViewModel::setDictateEnabled(bool enabled) {
  if (enabled == dictateEnabled()) return;
  // Stored first: the observers of the announcement read the store.
  dictate_->setValue(enabled);
  window_.dictateEnabledChanged(enabled);
}

// An exact match on the stored id. It also feeds sectionCount(): 6 with Voxtral and a usable
// updater, 5 with just one of them, 4 with neither.
bool GeneralTabViewModel::showsVoxtralSection() const { return selectedModel_->stringValue() == "voxtral"; }

QString GeneralTabViewModel::temperatureLabel() const {
  return QString::fromStdString(voxtralTemperatureLabel(temperature_->doubleValue()));
}

QString GeneralTabViewModel::repetitionPenaltyLabel() const {
  // The settings:: prefix is needed because this method has the same name as the free function and
  // would hide it.
  return QString::fromStdString(settings::repetitionPenaltyLabel(repetitionPenalty_->doubleValue()));
}

QString GeneralTabViewModel::repetitionWindowLabel() const {
  return QString::fromStdString(settings::repetitionWindowLabel(repetitionWindow_->integerValue()));
}

QString GeneralTabViewModel::bigramsLabel() const {
  return QString::fromStdString(integerLabel(bigrams_->integerValue()));
}

bool GeneralTabViewModel::overlayPickerEnabled() const { return !stealthMode_->boolValue(); }

bool GeneralTabViewModel::automaticallyChecksForUpdates() const {
  return updater_ && updater_->automaticallyChecksForUpdates();
}

void GeneralTabViewModel::setAutomaticallyChecksForUpdates(bool on) {
  if (updater_) updater_->setAutomaticallyChecksForUpdates(on);
}

// Without an updater this is false, which also takes the Updates section out of the count.
bool GeneralTabViewModel::canCheckForUpdates() const { return updater_ && updater_->canCheckForUpdates(); }

void GeneralTabViewModel::checkForUpdates() {
  if (updater_) updater_->checkForUpdates();
}

}  // namespace mirel::ui::settings
