#pragma once
// The Video tab: the screen-recording and screenshot-series switches with
// their frame rate, quality and interval, and the sessions folder in the
// file browser. Only stores settings; the recorders read them when a
// recording starts. Values outside the offered rows select no row and stay
// stored until the user picks one.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ui/settings/setting_binding.h"

namespace mirel::ui::settings {

class SettingsViewModel;

class VideoTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(mirel::ui::settings::SettingBinding* screenRecordingEnabled MEMBER recording_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* screenRecordingFrameRate MEMBER frameRate_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* screenRecordingQuality MEMBER quality_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* screenshotSeriesEnabled MEMBER screenshots_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* screenshotInterval MEMBER interval_ CONSTANT)
  // [{label, value}] rows of the three pickers.
  Q_PROPERTY(QVariantList frameRateRows READ frameRateRows CONSTANT)
  Q_PROPERTY(QVariantList qualityRows READ qualityRows CONSTANT)
  Q_PROPERTY(QVariantList intervalRows READ intervalRows CONSTANT)
  // The picker rows holding the stored values; -1 for a value none offers.
  Q_PROPERTY(int frameRateIndex READ frameRateIndex NOTIFY valuesChanged)
  Q_PROPERTY(int qualityIndex READ qualityIndex NOTIFY valuesChanged)
  Q_PROPERTY(int intervalIndex READ intervalIndex NOTIFY valuesChanged)
  Q_PROPERTY(int sectionCount READ sectionCount NOTIFY valuesChanged)

 public:
  VideoTabModel(SettingsViewModel& window, QObject* parent = nullptr);

  QVariantList frameRateRows() const;
  QVariantList qualityRows() const;
  QVariantList intervalRows() const;
  int frameRateIndex() const;
  int qualityIndex() const;
  int intervalIndex() const;
  // 2 with both switches off, 7 with both on.
  int sectionCount() const;
  // The sessions folder, created when missing (a failure is ignored), then
  // handed to the URL opener. Without a sessions folder nothing happens.
  Q_INVOKABLE void openSessionsFolder();

 Q_SIGNALS:
  void valuesChanged();

 private:
  SettingsViewModel& window_;
  SettingBinding *recording_, *frameRate_, *quality_, *screenshots_, *interval_;
};

}  // namespace mirel::ui::settings
