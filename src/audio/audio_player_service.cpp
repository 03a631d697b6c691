/*
 * Plays one audio item at a time and mirrors its state, position and length into properties that
 * signal when they change. play() unloads the previous item through stop(), builds a player from
 * the decoder factory and starts a timer that copies the position. The player's finish and error
 * events are posted to the main queue with a serial, so their handlers share a thread with the
 * public methods and can drop an old player's events. audioDuration() tries the loaded item and
 * the cache before it opens a file.
 */
#include "audio/audio_player_service.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "base/weak_closure.h"
#include "platform/audio/ffmpeg_audio_decoder.h"
#include "platform/audio/pulse_player.h"

namespace mirel::audio {

using namespace std::chrono_literals;

AudioPlayerService& AudioPlayerService::shared() {
  static const std::shared_ptr<AudioPlayerService> instance = create();
  return *instance;
}

std::shared_ptr<AudioPlayerService> AudioPlayerService::create(DecoderFactory factory) {
  if (!factory) {
    factory = [](const std::filesystem::path& path) -> std::unique_ptr<platform::audio::AudioDecoder> {
      return std::make_unique<platform::audio::FfmpegAudioDecoder>(path);
    };
  }
  // The service must be owned by a shared_ptr, because weak_from_this() feeds the timer and the
  // player events; make_shared cannot reach the private constructor.
  return std::shared_ptr<AudioPlayerService>(new AudioPlayerService(std::move(factory)));
}

AudioPlayerService::AudioPlayerService(DecoderFactory factory) : decoderFactory_(std::move(factory)) {}

AudioPlayerService::~AudioPlayerService() {
  cancelPositionTimer();
  // Reset directly, not through releasePlayer(), so playerChanged stays silent during destruction.
  player_.reset();
}

void AudioPlayerService::play(const base::Uuid& sessionId, const std::filesystem::path& url) {
  if (loadedSessionId_ == sessionId && player_) {
    if (state_ == PlaybackState::paused) {
      player_->play();
      setState(PlaybackState::playing);
      startPositionTimer();
      return;
    }
    if (state_ == PlaybackState::playing) return;
    // Stopped: the file finished; start it again with a new player.
  }
  // Unload the old item before opening the new file: if opening throws below, nothing is left
  // loaded.
  stop();

  const std::uint64_t serial = ++playerSerial_;
  std::weak_ptr<AudioPlayerService> weakSelf = weak_from_this();
  std::shared_ptr<base::MainQueue> queue = base::MainQueue::sharedPointer();
  platform::audio::PulsePlayer::Events events;
  // The player reports on its own threads; the work happens on the main one.
  events.finished = [weakSelf, queue, serial] {
    if (queue) queue->post(base::weakly(weakSelf, [serial](AudioPlayerService& s) { s.playerDidFinish(serial); }));
  };
  events.decodeError = [weakSelf, queue, serial](const std::string& message) {
    if (queue) {
      queue->post(base::weakly(weakSelf, [serial, message](AudioPlayerService& s) { s.playerDecodeError(serial, message); }));
    }
  };
  try {
    player_ = std::make_unique<platform::audio::PulsePlayer>(decoderFactory_(url), std::move(events));
  } catch (const std::exception& e) {
    log_.error("Failed to play audio: %s", e.what());
    stop();
    return;
  }
  playerChanged.emit();

  const double length = player_->duration();
  setDuration(length);
  if (length > 0) cacheDuration(sessionId, length);
  setLoadedSessionId(sessionId);
  setCurrentTime(0);

  player_->play();
  setState(PlaybackState::playing);
  startPositionTimer();

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", length);
  log_.info("Playing audio: %s (%ss)", url.filename().string(), std::string(seconds));
}

void AudioPlayerService::pause() {
  if (state_ != PlaybackState::playing || !player_) return;
  player_->pause();
  setState(PlaybackState::paused);
  cancelPositionTimer();
  // Read the position once more, since the last timer copy may be about 100 ms old and no further
  // tick follows.
  setCurrentTime(player_->currentTime());
}

void AudioPlayerService::stop() {
  // The player goes first, so listeners to the later signals already find hasPlayer() false. With
  // nothing loaded, the whole method emits nothing.
  releasePlayer();
  setState(PlaybackState::stopped);
  setCurrentTime(0);
  setDuration(0);
  setLoadedSessionId(std::nullopt);
  cancelPositionTimer();
}

void AudioPlayerService::togglePlayPause() {
  switch (state_) {
    case PlaybackState::stopped:
      return;
    case PlaybackState::playing:
      pause();
      return;
    case PlaybackState::paused:
      if (!player_) return;
      player_->play();
      setState(PlaybackState::playing);
      startPositionTimer();
      return;
  }
}

void AudioPlayerService::seek(double seconds) {
  if (!player_) return;
  // In a 42 s item, 50 becomes 42 and -3 becomes 0.
  double target = std::isnan(seconds) ? 0.0 : std::max(0.0, std::min(seconds, duration_));
  player_->setCurrentTime(target);
  setCurrentTime(target);
}

double AudioPlayerService::audioDuration(const base::Uuid& sessionId, const std::filesystem::path& url) {
  if (loadedSessionId_ == sessionId && duration_ > 0) return duration_;
  // The cache is keyed by id alone, so a hit ignores url. Failures below return 0 uncached, so a
  // later call tries the file again.
  if (auto it = durationCache_.find(sessionId); it != durationCache_.end() && it->second > 0) return it->second;

  std::unique_ptr<platform::audio::AudioDecoder> file;
  try {
    file = decoderFactory_(url);
  } catch (const std::exception& e) {
    log_.error("Failed to read audio duration metadata: %s", e.what());
    return 0;
  }
  if (file->sampleRate() <= 0) return 0;
  const double seconds = file->duration();
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  cacheDuration(sessionId, seconds);
  return seconds;
}

void AudioPlayerService::startPositionTimer() {
  // Cancel first, so that at most one timer copies the position.
  cancelPositionTimer();
  positionTimer_ = base::MainQueue::shared().scheduleTimer(
      100ms, true, base::weakly(weak_from_this(), [](AudioPlayerService& s) { s.copyPosition(); }));
  positionTimerChanged.emit();
}

void AudioPlayerService::cancelPositionTimer() {
  if (positionTimer_ == base::MainQueue::kNoTimer) return;
  // The queue pointer can be null; the id is cleared either way, so hasPositionTimer() turns
  // false.
  if (auto queue = base::MainQueue::sharedPointer()) queue->cancelTimer(positionTimer_);
  positionTimer_ = base::MainQueue::kNoTimer;
  positionTimerChanged.emit();
}

void AudioPlayerService::copyPosition() {
  if (player_ && state_ == PlaybackState::playing) setCurrentTime(player_->currentTime());
}

void AudioPlayerService::playerDidFinish(std::uint64_t serial) {
  // Two cases make an event stale. If player 4 finishes while play() is replacing it with player
  // 5, the serials differ; after a plain stop() the serial is still 4, but player_ is null.
  if (serial != playerSerial_ || !player_) return;
  // The player, id and duration stay, so play() with the same id starts over with a new player,
  // while togglePlayPause() does nothing.
  setState(PlaybackState::stopped);
  setCurrentTime(0);
  cancelPositionTimer();
  log_.info("Audio playback finished");
}

void AudioPlayerService::playerDecodeError(std::uint64_t serial, const std::string& message) {
  if (serial != playerSerial_ || !player_) return;
  log_.error("Audio decode error: %s", message.empty() ? std::string("unknown") : message);
  stop();
}

void AudioPlayerService::releasePlayer() {
  if (!player_) return;
  player_.reset();
  playerChanged.emit();
}

void AudioPlayerService::setState(PlaybackState v) {
  if (state_ == v) return;
  state_ = v;
  stateChanged.emit();
}

void AudioPlayerService::setCurrentTime(double v) {
  if (currentTime_ == v) return;  // a NaN never compares equal, so it notifies
  currentTime_ = v;
  currentTimeChanged.emit();
}

void AudioPlayerService::setDuration(double v) {
  if (duration_ == v) return;
  duration_ = v;
  durationChanged.emit();
}

void AudioPlayerService::setLoadedSessionId(std::optional<base::Uuid> v) {
  if (loadedSessionId_ == v) return;
  loadedSessionId_ = v;
  loadedSessionIdChanged.emit();
}

void AudioPlayerService::cacheDuration(const base::Uuid& id, double seconds) {
  durationCache_[id] = seconds;
  durationCacheChanged.emit();
}

}  // namespace mirel::audio
