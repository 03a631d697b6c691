#pragma once
// The playback bar of one session over the one shared player: the play
// symbol and help, the time label, the fill and knob, and the buttons'
// actions. Only the bar whose session the player holds is live; every other
// bar shows the idle look. It keeps no playback state of its own.
//
// Main thread only. The session's audio length is measured once per session
// (the player caches it), never per redraw.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <optional>
#include <vector>

#include "audio/audio_player_service.h"
#include "base/signal.h"
#include "session/session.h"

namespace mirel::ui::popover {

class PlaybackBarModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Session views make their playback bars")
  Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY changed)
  Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
  Q_PROPERTY(bool isActive READ isActive NOTIFY changed)
  Q_PROPERTY(QString playSymbol READ playSymbol NOTIFY changed)
  Q_PROPERTY(QString playHelp READ playHelp NOTIFY changed)
  Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)

 public:
  explicit PlaybackBarModel(audio::AudioPlayerService& player, QObject* parent = nullptr);
  ~PlaybackBarModel() override;

  // The bar's session, or none (an empty bar never plays).
  void setSession(const std::optional<session::Session>& session);
  const std::optional<base::Uuid>& sessionId() const { return id_; }

  bool isLoaded() const;
  bool isPlaying() const;
  bool isPaused() const;
  bool isActive() const;
  // Seconds: the player's while loaded, else the file's, else the last segment's end.
  double duration() const;
  double position() const;
  // On the track (0...1).
  double progress() const;
  QString playSymbol() const;
  QString playHelp() const;
  QString timeText() const;

  Q_INVOKABLE double fillWidth(double width, double progress) const;
  Q_INVOKABLE double knobOffset(double width, double progress) const;
  Q_INVOKABLE void playPause();
  Q_INVOKABLE void skipBack();
  Q_INVOKABLE void skipForward();
  Q_INVOKABLE void stop();
  // A press or drag at `x` on a track `width` wide.
  Q_INVOKABLE void scrub(double x, double width);

 Q_SIGNALS:
  void changed();

 private:
  void measure();

  audio::AudioPlayerService& player_;
  std::optional<base::Uuid> id_;
  std::optional<std::filesystem::path> audio_;
  double lastSegmentEnd_ = 0;
  double fileDuration_ = 0;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
