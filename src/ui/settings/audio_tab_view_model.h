#pragma once
// The Audio tab: the default source (the audio-source manager's, followed
// when it changes elsewhere), large-room mode, the noise gate, speaker
// detection (switching it on prepares its models), diarization tuning and
// speaker counts, and audio saving. Hidden controls keep their settings.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

#include "base/signal.h"
#include "ui/settings/setting_binding.h"

namespace mirel::audio {
class AudioSourceManager;
}

namespace mirel::ui::settings {

class SettingsViewModel;

class AudioTabViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  // "microphone", "systemAudio" or "systemAudioAndMicrophone".
  Q_PROPERTY(QString selectedSource READ selectedSource WRITE setSelectedSource NOTIFY selectedSourceChanged)
  Q_PROPERTY(QVariantList sourceRows READ sourceRows CONSTANT)
  Q_PROPERTY(QVariantList speakerCountOptions READ speakerCountOptions CONSTANT)
  Q_PROPERTY(bool speakerDetectionEnabled READ speakerDetectionEnabled WRITE setSpeakerDetectionEnabled NOTIFY
                 speakerDetectionEnabledChanged)
  Q_PROPERTY(int sectionCount READ sectionCount NOTIFY speakerDetectionEnabledChanged)
  Q_PROPERTY(QString silenceThresholdLabel READ silenceThresholdLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString minimumSpeechDurationLabel READ minimumSpeechDurationLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString clusteringThresholdLabel READ clusteringThresholdLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString minSegmentDurationLabel READ minSegmentDurationLabel NOTIFY labelsChanged)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* largeRoomMode MEMBER largeRoomMode_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* silenceGate MEMBER silenceGate_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* silenceThreshold MEMBER silenceThreshold_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* minimumSpeechDuration MEMBER minimumSpeechDuration_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* hallucinationFilter MEMBER hallucinationFilter_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* clusteringThreshold MEMBER clusteringThreshold_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* minSegmentDuration MEMBER minSegmentDuration_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* minSpeakers MEMBER minSpeakers_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* maxSpeakers MEMBER maxSpeakers_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* saveSessionAudio MEMBER saveSessionAudio_ CONSTANT)

 public:
  AudioTabViewModel(SettingsViewModel& window, audio::AudioSourceManager* sources, QObject* parent = nullptr);
  ~AudioTabViewModel() override;

  QString selectedSource() const;
  // The manager stores, logs and announces a different value; an equal one
  // changes nothing. Other texts are ignored.
  void setSelectedSource(const QString& name);
  // [{label, symbol, value}] for the three capture sources, always all three.
  QVariantList sourceRows() const;
  // [{label: "Auto", value: 0}, {label: "1", value: 1} ... {label: "10", value: 10}]
  QVariantList speakerCountOptions() const;
  bool speakerDetectionEnabled() const;
  // Stores the flag; a change to on prepares the models.
  void setSpeakerDetectionEnabled(bool enabled);
  int sectionCount() const { return speakerDetectionEnabled() ? 8 : 6; }
  QString silenceThresholdLabel() const;
  QString minimumSpeechDurationLabel() const;
  QString clusteringThresholdLabel() const;
  QString minSegmentDurationLabel() const;
  Q_INVOKABLE void resetDiarizationTuning();

 Q_SIGNALS:
  void selectedSourceChanged();
  void speakerDetectionEnabledChanged();
  void labelsChanged();

 private:
  SettingsViewModel& window_;
  audio::AudioSourceManager* sources_;
  SettingBinding *largeRoomMode_, *silenceGate_, *silenceThreshold_, *minimumSpeechDuration_, *hallucinationFilter_,
      *speakerDetection_, *clusteringThreshold_, *minSegmentDuration_, *minSpeakers_, *maxSpeakers_,
      *saveSessionAudio_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::settings
