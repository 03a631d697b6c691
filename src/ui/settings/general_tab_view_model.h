#pragma once
// The General tab: hot keys (shown by key name), dictation, the
// transcription language, the Voxtral decoder (only while Voxtral is the
// selected model), the overlay and the update flags. Every control writes
// its setting at once through the window's bindings.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

#include "base/signal.h"
#include "ui/settings/setting_binding.h"

namespace mirel::platform::update {
class UpdaterController;
}

namespace mirel::ui::settings {

class SettingsViewModel;

class GeneralTabViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(QString hotkeyText READ hotkeyText NOTIFY hotkeysChanged)
  Q_PROPERTY(QString dictateHotkeyText READ dictateHotkeyText NOTIFY hotkeysChanged)
  Q_PROPERTY(bool dictateEnabled READ dictateEnabled WRITE setDictateEnabled NOTIFY dictateEnabledChanged)
  // Under Wayland without the shortcuts portal: the commands to bind in the
  // desktop's keyboard settings, shown in place of the chords.
  Q_PROPERTY(bool showsActionCommands READ showsActionCommands NOTIFY hotkeysChanged)
  Q_PROPERTY(QString recordingCommand READ recordingCommand CONSTANT)
  Q_PROPERTY(QString dictationCommand READ dictationCommand CONSTANT)
  Q_PROPERTY(bool showsVoxtralSection READ showsVoxtralSection NOTIFY sectionsChanged)
  Q_PROPERTY(int sectionCount READ sectionCount NOTIFY sectionsChanged)
  Q_PROPERTY(QString temperatureLabel READ temperatureLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString repetitionPenaltyLabel READ repetitionPenaltyLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString repetitionWindowLabel READ repetitionWindowLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString bigramsLabel READ bigramsLabel NOTIFY labelsChanged)
  Q_PROPERTY(bool overlayPickerEnabled READ overlayPickerEnabled NOTIFY overlayChanged)
  Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                 setAutomaticallyChecksForUpdates NOTIFY updaterChanged)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updaterChanged)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* selectedLanguage MEMBER selectedLanguage_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* temperature MEMBER temperature_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* repetitionPenalty MEMBER repetitionPenalty_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* repetitionWindow MEMBER repetitionWindow_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* maxConsecutiveBigrams MEMBER bigrams_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* stealthMode MEMBER stealthMode_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* overlayMode MEMBER overlayMode_ CONSTANT)

 public:
  GeneralTabViewModel(SettingsViewModel& window, platform::update::UpdaterController* updater,
                      QObject* parent = nullptr);
  ~GeneralTabViewModel() override;

  QString hotkeyText() const;
  bool showsActionCommands() const;
  QString recordingCommand() const { return QStringLiteral("mirel --toggle-recording"); }
  QString dictationCommand() const { return QStringLiteral("mirel --toggle-dictation"); }
  // Puts a command on the clipboard.
  Q_INVOKABLE void copyCommand(const QString& command);
  QString dictateHotkeyText() const;
  bool dictateEnabled() const;
  // Stores the flag, then tells the application (which reads the store
  // again to grab or release the dictation key).
  void setDictateEnabled(bool enabled);
  bool showsVoxtralSection() const;
  // The Updates section only where an updater can run (not when the
  // package manager updates this build).
  int sectionCount() const { return (showsVoxtralSection() ? 6 : 5) - (canCheckForUpdates() ? 0 : 1); }
  QString temperatureLabel() const;
  QString repetitionPenaltyLabel() const;
  QString repetitionWindowLabel() const;
  QString bigramsLabel() const;
  bool overlayPickerEnabled() const;
  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);
  bool canCheckForUpdates() const;
  Q_INVOKABLE void checkForUpdates();

 Q_SIGNALS:
  void hotkeysChanged();
  void dictateEnabledChanged();
  void sectionsChanged();
  void labelsChanged();
  void overlayChanged();
  void updaterChanged();

 private:
  SettingsViewModel& window_;
  platform::update::UpdaterController* updater_;
  SettingBinding *hotkey_, *dictateHotkey_, *dictate_, *selectedModel_, *selectedLanguage_, *temperature_,
      *repetitionPenalty_, *repetitionWindow_, *bigrams_, *stealthMode_, *overlayMode_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::settings
