/*
 * Puts the audio settings in front of QML as properties of one object. Most options are bindings
 * taken from the settings window at construction and handed on for QML to edit directly. The
 * source choice, the speaker detection switch and the formatted labels need more: the choice lives
 * in the audio source manager, the switch also informs the window, and the labels are rebuilt from
 * bound values on each read. Setters emit nothing themselves, because the bindings and the manager
 * announce changes and the constructor forwards those as this object's notify signals.
 */
#include "ui/settings/audio_tab_view_model.h"

#include <QVariantMap>

#include "audio/audio_source_manager.h"
#include "common/settings_keys.h"
#include "ui/settings/settings_labels.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;
using session::AudioSource;

// The window and the manager are kept without ownership, so both must outlive this object. The
// manager may be null: the selected source then reads as empty and choices are ignored.
AudioTabViewModel::AudioTabViewModel(SettingsViewModel& window, audio::AudioSourceManager* sources, QObject* parent)
    : QObject(parent),
      window_(window),
      sources_(sources),
      largeRoomMode_(window.binding(keys::largeRoomModeEnabled)),
      silenceGate_(window.binding(keys::silenceGateEnabled)),
      silenceThreshold_(window.binding(keys::silenceThreshold)),
      minimumSpeechDuration_(window.binding(keys::minimumSpeechDuration)),
      hallucinationFilter_(window.binding(keys::hallucinationFilterEnabled)),
      speakerDetection_(window.binding(keys::speakerDetectionEnabled)),
      clusteringThreshold_(window.binding(keys::diarizationClusteringThreshold)),
      minSegmentDuration_(window.binding(keys::diarizationMinSegmentDuration)),
      minSpeakers_(window.binding(keys::diarizationMinSpeakers)),
      maxSpeakers_(window.binding(keys::diarizationMaxSpeakers)),
      saveSessionAudio_(window.binding(keys::saveSessionAudio)) {
  // sectionCount shares this notify signal, so QML also re-reads it here, 6 with detection off and
  // 8 with it on.
  connect(speakerDetection_, &SettingBinding::valueChanged, this,
          &AudioTabViewModel::speakerDetectionEnabledChanged);
  // One signal serves the four labels, so a change to one value makes QML re-read them all.
  for (auto* b : {silenceThreshold_, minimumSpeechDuration_, clusteringThreshold_, minSegmentDuration_}) {
    connect(b, &SettingBinding::valueChanged, this, &AudioTabViewModel::labelsChanged);
  }
  // A choice made elsewhere (the popover, the permission alert) moves the radio.
  if (sources_) {
    connections_.push_back(sources_->selectedSourceChanged.connect([this](AudioSource) {
      Q_EMIT selectedSourceChanged();
    }));
  }
}

AudioTabViewModel::~AudioTabViewModel() = default;

QString AudioTabViewModel::selectedSource() const {
  if (!sources_) return {};
  // Only the pointer is passed and fromUtf8 reads up to a terminating zero, so the source names
  // must be zero-terminated.
  return QString::fromUtf8(session::audioSourceName(sources_->selectedSource()).data());
}

void AudioTabViewModel::setSelectedSource(const QString& name) {
  const auto source = session::audioSourceFromName(name.toStdString());
  if (!sources_ || !source) return;
  // These two are valid sources but not among sourceRows(), so they cannot become the default
  // here.
  if (*source == AudioSource::manual || *source == AudioSource::audioImport) return;
  sources_->setSelectedSource(*source);
}

QVariantList AudioTabViewModel::sourceRows() const {
  QVariantList rows;
  // The array order is the order of the rows. Each value is the same name selectedSource()
  // returns, which lets QML match a row to the selection.
  const struct {
    AudioSource source;
    const char* symbol;
  } table[] = {{AudioSource::microphone, "mic.fill"},
               {AudioSource::systemAudio, "speaker.wave.2.fill"},
               {AudioSource::systemAudioAndMicrophone, "mic.badge.plus"}};
  for (const auto& row : table) {
    rows.push_back(QVariantMap{{"label", QString::fromUtf8(audio::displayName(row.source).data())},
                               {"symbol", QString::fromLatin1(row.symbol)},
                               {"value", QString::fromUtf8(session::audioSourceName(row.source).data())}});
  }
  return rows;
}

QVariantList AudioTabViewModel::speakerCountOptions() const {
  QVariantList options;
  for (int n = 0; n <= 10; ++n) {
    options.push_back(QVariantMap{{"label", QString::fromStdString(speakerCountLabel(n))}, {"value", n}});
  }
  return options;
}

bool AudioTabViewModel::speakerDetectionEnabled() const { return speakerDetection_->boolValue(); }

void AudioTabViewModel::setSpeakerDetectionEnabled(bool enabled) {
  if (enabled == speakerDetectionEnabled()) return;
  speakerDetection_->setValue(enabled);
  // The window is told after the flag is stored, so code reading the setting from that call sees
  // the new value. The check above keeps a repeated value from reaching the window.
  window_.speakerDetectionChanged(enabled);
}

QString AudioTabViewModel::silenceThresholdLabel() const {
  // The namespace qualifier is needed here and in the three labels below: unqualified, the name
  // would find this member, which hides the free function.
  return QString::fromStdString(settings::silenceThresholdLabel(silenceThreshold_->doubleValue()));
}

QString AudioTabViewModel::minimumSpeechDurationLabel() const {
  return QString::fromStdString(settings::minimumSpeechDurationLabel(minimumSpeechDuration_->doubleValue()));
}

QString AudioTabViewModel::clusteringThresholdLabel() const {
  return QString::fromStdString(settings::clusteringThresholdLabel(clusteringThreshold_->doubleValue()));
}

QString AudioTabViewModel::minSegmentDurationLabel() const {
  return QString::fromStdString(settings::minSegmentDurationLabel(minSegmentDuration_->doubleValue()));
}

void AudioTabViewModel::resetDiarizationTuning() { window_.resetDiarizationTuning(); }

}  // namespace mirel::ui::settings
