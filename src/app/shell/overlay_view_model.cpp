/*
 * Turns the transcript, the waveform levels and the language setting into properties for the
 * overlay's QML. Text and levels are not cached: a change in a source emits a notify signal, and
 * QML then calls the getter, which reads the source afresh. The language badge is stored and
 * refreshed by a settings observer. The transcript and the waveform can each be absent, and every
 * getter has an answer for that.
 */
#include "app/shell/overlay_view_model.h"

#include <QMetaObject>
#include <QPointer>

#include "app/shell/waveform_view.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "session/transcript_state.h"

namespace mirel::app {

// Counts code points, not UTF-16 units, so a surrogate pair such as an emoji is never cut in half.
// With n = 60, a text of 75 code points loses its first 15.
QString lastCharacters(const QString& text, int n) {
  const QList<uint> ucs = text.toUcs4();
  if (ucs.size() <= n) return text;
  const QList<uint> tail = ucs.mid(ucs.size() - n);
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.constData()), tail.size());
}

OverlayViewModel::OverlayViewModel(base::SettingsStore& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
  refreshLanguage();
  // The badge follows the setting at once; writes may come from any thread.
  QPointer<OverlayViewModel> guard(this);
  settingsObserver_ = settings_.addObserver([guard](const std::string& key) {
    if (key != common::keys::selectedLanguage) return;
    // Runs at once on this object's thread and is queued from any other. The guard is tested again
    // because the object may be gone by the time a queued call runs.
    QMetaObject::invokeMethod(guard, [guard] {
      if (guard) guard->refreshLanguage();
    }, Qt::AutoConnection);
  });
}

void OverlayViewModel::setTranscriptState(std::shared_ptr<session::TranscriptState> transcript) {
  // Dropped first, so the previous transcript no longer triggers signals here.
  transcriptConnections_.clear();
  transcript_ = std::move(transcript);
  if (transcript_) {
    auto text = [this] { Q_EMIT displayTextChanged(); };
    transcriptConnections_.emplace_back(transcript_->overlayText.connect(text));
    transcriptConnections_.emplace_back(transcript_->segments.connect(text));
    transcriptConnections_.emplace_back(transcript_->pendingText.connect(text));
    transcriptConnections_.emplace_back(transcript_->isStreaming.connect(text));
    transcriptConnections_.emplace_back(transcript_->speakerNames.connect(text));
    transcriptConnections_.emplace_back(transcript_->isAudioReady.connect([this] { Q_EMIT isAudioReadyChanged(); }));
  }
  // transcriptionMode also depends on whether a transcript is set, so the mode signal is needed
  // although mode_ is unchanged.
  Q_EMIT modeChanged();
  Q_EMIT displayTextChanged();
  Q_EMIT isAudioReadyChanged();
}

OverlayViewModel::~OverlayViewModel() { settings_.removeObserver(settingsObserver_); }

void OverlayViewModel::refreshLanguage() {
  const std::string language = settings_.string(common::keys::selectedLanguage).value_or("auto");
  const QString badge = language == "auto" ? QStringLiteral("AUTO") : QString::fromStdString(language).toUpper();
  // "en" gives "EN"; writing the same language again emits nothing.
  if (badge == languageBadge_) return;
  languageBadge_ = badge;
  Q_EMIT languageBadgeChanged();
}

// The waveform is not owned. Its owner must pass null or a replacement here before destroying it.
void OverlayViewModel::setContent(const std::string& mode, WaveformView* waveform) {
  mode_ = QString::fromStdString(mode);
  waveform_ = waveform;
  waveformConnection_ = waveform_ ? waveform_->changed.connect([this] { Q_EMIT levelsChanged(); }) : base::Connection();
  Q_EMIT modeChanged();
  Q_EMIT levelsChanged();
  Q_EMIT displayTextChanged();
  Q_EMIT isAudioReadyChanged();
}

void OverlayViewModel::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  Q_EMIT shownChanged();
}

bool OverlayViewModel::isAudioReady() const {
  // Without a transcript the waveform counts as ready.
  return transcript_ ? transcript_->isAudioReady.get() : true;
}

QString OverlayViewModel::displayText() const {
  if (!transcript_) return {};
  const std::string& overlay = transcript_->overlayText.get();
  // Overlay text wins when there is any; otherwise the end of the full transcript is shown.
  const std::string text = overlay.empty() ? transcript_->fullText() : overlay;
  return lastCharacters(QString::fromStdString(text), maxDisplayCharacters);
}

// Builds a new list on each read, in the order the waveform view supplies, and an empty one
// without a waveform.
QList<qreal> OverlayViewModel::levels() const {
  QList<qreal> out;
  if (!waveform_) return out;
  for (float l : waveform_->orderedLevels()) out.push_back(l);
  return out;
}

}  // namespace mirel::app
