#pragma once
// The Vocabulary tab: the custom vocabulary the Whisper engine is primed
// with, how strongly it pulls (0 is the strongest) and how much of it is
// used. The engines clamp what they read; the tab stores what the sliders
// give and shows what is stored.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ui/settings/setting_binding.h"

namespace mirel::ui::settings {

class SettingsViewModel;

class VocabularyTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(mirel::ui::settings::SettingBinding* vocabularyPrompt MEMBER prompt_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* vocabularyTemperature MEMBER temperature_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* maxVocabularyLength MEMBER maxLength_ CONSTANT)
  Q_PROPERTY(QString vocabularyInfluenceLabel READ vocabularyInfluenceLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString maxVocabularyLengthLabel READ maxVocabularyLengthLabel NOTIFY labelsChanged)

 public:
  VocabularyTabModel(SettingsViewModel& window, QObject* parent = nullptr);

  QString vocabularyInfluenceLabel() const;
  QString maxVocabularyLengthLabel() const;
  // 0.0 influence, then a length of 500; the text stays.
  Q_INVOKABLE void resetVocabularySettings();

 Q_SIGNALS:
  void labelsChanged();

 private:
  SettingBinding *prompt_, *temperature_, *maxLength_;
};

}  // namespace mirel::ui::settings
