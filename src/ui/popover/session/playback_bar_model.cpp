/*
 * Maps the shared player's state onto one session's bar. The player's signals reach every bar, and
 * isLoaded decides whether a bar reads the player or falls back to idle values. Actions go
 * straight to the player, whose signals then refresh the view.
 */
#include "ui/popover/session/playback_bar_model.h"

#include "ui/popover/session/session_format.h"

namespace mirel::ui::popover {

// The player is held by reference and must outlive the bar.
PlaybackBarModel::PlaybackBarModel(audio::AudioPlayerService& player, QObject* parent)
    : QObject(parent), player_(player) {
  for (auto* signal : {&player_.stateChanged, &player_.currentTimeChanged, &player_.durationChanged,
                       &player_.loadedSessionIdChanged})
    connections_.emplace_back(signal->connect([this] { Q_EMIT changed(); }));
}

PlaybackBarModel::~PlaybackBarModel() = default;

void PlaybackBarModel::setSession(const std::optional<session::Session>& session) {
  std::optional<base::Uuid> id;
  std::optional<std::filesystem::path> audio;
  double lastEnd = 0;
  if (session) {
    id = session->id;
    if (session->audioFilePath) audio = std::filesystem::path(*session->audioFilePath);
    if (!session->segments.empty()) lastEnd = session->segments.back().endTime;
  }
  // Setting an equal session again is silent, so frequent reloads cause no redraw.
  if (id == id_ && audio == audio_ && lastEnd == lastSegmentEnd_) return;
  // Compared before the members are overwritten. If only the last segment's end moves, say from 30
  // to 42, the view is told but the file is not measured again.
  const bool remeasure = id != id_ || audio != audio_;
  id_ = id;
  audio_ = std::move(audio);
  lastSegmentEnd_ = lastEnd;
  if (remeasure) measure();
  Q_EMIT changed();
}

void PlaybackBarModel::measure() {
  fileDuration_ = (id_ && audio_) ? player_.audioDuration(*id_, *audio_) : 0;
}

// Without the id_ check, an empty bar would match a player with nothing loaded.
bool PlaybackBarModel::isLoaded() const { return id_ && player_.loadedSessionId() == id_; }
bool PlaybackBarModel::isPlaying() const { return isLoaded() && player_.state() == audio::PlaybackState::playing; }
bool PlaybackBarModel::isPaused() const { return isLoaded() && player_.state() == audio::PlaybackState::paused; }
bool PlaybackBarModel::isActive() const { return isLoaded() && player_.state() != audio::PlaybackState::stopped; }

// A file length of 0 counts as unknown: with the last segment ending at 42.5, an unloaded bar then
// shows 42.5.
double PlaybackBarModel::duration() const {
  if (isLoaded()) return player_.duration();
  if (audio_ && fileDuration_ > 0) return fileDuration_;
  return lastSegmentEnd_;
}

double PlaybackBarModel::position() const { return isLoaded() ? player_.currentTime() : 0; }
double PlaybackBarModel::progress() const { return isLoaded() ? clampedProgress(player_.progress()) : 0; }

QString PlaybackBarModel::playSymbol() const {
  return isPlaying() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
}
QString PlaybackBarModel::playHelp() const { return isPlaying() ? QStringLiteral("Pause") : QStringLiteral("Play"); }
QString PlaybackBarModel::timeText() const { return QString::fromStdString(formatPlaybackTime(position(), duration())); }

double PlaybackBarModel::fillWidth(double width, double progress) const { return scrubFillWidth(width, progress); }
double PlaybackBarModel::knobOffset(double width, double progress) const { return scrubKnobOffset(width, progress); }

// A stopped bar, or one whose session is not loaded, starts its own file. Without audio nothing
// happens.
void PlaybackBarModel::playPause() {
  if (isPlaying() || isPaused()) {
    player_.togglePlayPause();
  } else if (id_ && audio_) {
    player_.play(*id_, *audio_);
  }
}

// The player clamps the target to the file.
void PlaybackBarModel::skipBack() {
  // At 4 seconds this asks for -6.
  if (isActive()) player_.seek(player_.currentTime() - 10);
}
void PlaybackBarModel::skipForward() {
  if (isActive()) player_.seek(player_.currentTime() + 10);
}

void PlaybackBarModel::stop() {
  // The check keeps this bar from stopping another session's playback.
  if (isActive()) player_.stop();
}

void PlaybackBarModel::scrub(double x, double width) {
  // An inactive bar ignores drags, so scrubbing never moves another session's position.
  if (!isActive()) return;
  player_.seek(scrubSeekTarget(x, width, player_.duration()));
}

}  // namespace mirel::ui::popover
