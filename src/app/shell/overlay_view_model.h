#pragma once
// What the overlay's QML draws, read from the live transcript, the level
// ring and two settings. Outside text reaches QML only through displayText,
// which the view shows as plain text.
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "base/signal.h"

namespace mirel::session {
class TranscriptState;
}
namespace mirel::base {
class SettingsStore;
}

namespace mirel::app {

class WaveformView;

class OverlayViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(bool transcriptionMode READ transcriptionMode NOTIFY modeChanged)
  Q_PROPERTY(bool isAudioReady READ isAudioReady NOTIFY isAudioReadyChanged)
  Q_PROPERTY(QString displayText READ displayText NOTIFY displayTextChanged)
  Q_PROPERTY(QString languageBadge READ languageBadge NOTIFY languageBadgeChanged)
  Q_PROPERTY(QList<qreal> levels READ levels NOTIFY levelsChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

 public:
  static constexpr int maxDisplayCharacters = 60;

  explicit OverlayViewModel(base::SettingsStore& settings, QObject* parent = nullptr);
  ~OverlayViewModel() override;

  // The live transcript the views follow; absent until the launch sets it.
  void setTranscriptState(std::shared_ptr<session::TranscriptState> transcript);
  // The root view's inputs, as a rebuilt container would take them.
  void setContent(const std::string& mode, WaveformView* waveform);
  void setShown(bool shown);

  QString mode() const { return mode_; }
  bool transcriptionMode() const { return mode_ == QLatin1String("transcription") && transcript_ != nullptr; }
  bool isAudioReady() const;
  QString displayText() const;
  QString languageBadge() const { return languageBadge_; }
  QList<qreal> levels() const;
  bool shown() const { return shown_; }

 Q_SIGNALS:
  void modeChanged();
  void isAudioReadyChanged();
  void displayTextChanged();
  void languageBadgeChanged();
  void levelsChanged();
  void shownChanged();

 private:
  void refreshLanguage();

  std::shared_ptr<session::TranscriptState> transcript_;
  base::SettingsStore& settings_;
  QString mode_ = QStringLiteral("waveform");
  bool shown_ = false;
  WaveformView* waveform_ = nullptr;
  QString languageBadge_;
  std::vector<base::ScopedConnection> transcriptConnections_;
  base::ScopedConnection waveformConnection_;
  std::uint64_t settingsObserver_ = 0;
};

// The last `n` characters (code points) of a text.
QString lastCharacters(const QString& text, int n);

}  // namespace mirel::app
