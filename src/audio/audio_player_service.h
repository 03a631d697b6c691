#pragma once
// The one player through which the views play audio: a session's saved audio
// or a voice profile's sample, one item at a time. Its state, position and
// the loaded file's length are observable; durations of any item's file are
// answered from a cache that only grows. Nothing throws: a failure ends in
// the stopped state with one log line.
//
//   auto& player = AudioPlayerService::shared();
//   auto c = player.stateChanged.connect([&] { refresh(player.state()); });
//   player.play(session.id, audioPath);
//   player.seek(player.currentTime() + 10);
//
// Main thread only (the thread of base::MainQueue). The position is copied
// from the playing stream ten times a second by a main-queue timer.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/logging.h"
#include "base/main_queue.h"
#include "base/signal.h"
#include "base/uuid.h"
#include "platform/audio/audio_decoder.h"

namespace mirel::platform::audio {
class PulsePlayer;
}

namespace mirel::audio {

enum class PlaybackState { stopped, playing, paused };

class AudioPlayerService : public std::enable_shared_from_this<AudioPlayerService> {
 public:
  // Opens a file for decoding; throws on an unreadable or non-audio file.
  using DecoderFactory =
      std::function<std::unique_ptr<platform::audio::AudioDecoder>(const std::filesystem::path&)>;

  // The process's player, made on first use.
  static AudioPlayerService& shared();
  // A separate player (tests); an empty factory decodes with FFmpeg.
  static std::shared_ptr<AudioPlayerService> create(DecoderFactory factory = {});
  ~AudioPlayerService();

  // Resumes the paused item, ignores the playing one, or loads and starts.
  void play(const base::Uuid& sessionId, const std::filesystem::path& url);
  void pause();
  void stop();
  void togglePlayPause();
  // To max(0, min(seconds, duration)); NaN goes to 0. Only with a player.
  void seek(double seconds);
  // The length of an item's file in seconds; 0 when it cannot be found.
  double audioDuration(const base::Uuid& sessionId, const std::filesystem::path& url);

  PlaybackState state() const { return state_; }
  double currentTime() const { return currentTime_; }
  double duration() const { return duration_; }
  const std::optional<base::Uuid>& loadedSessionId() const { return loadedSessionId_; }
  const std::unordered_map<base::Uuid, double>& durationCache() const { return durationCache_; }
  bool hasPlayer() const { return player_ != nullptr; }
  bool hasPositionTimer() const { return positionTimer_ != base::MainQueue::kNoTimer; }
  // 0 while duration is 0.
  double progress() const { return duration_ > 0 ? currentTime_ / duration_ : 0; }

  // Emitted when the property's value changes (an equal value is silent).
  base::Signal<> stateChanged;
  base::Signal<> currentTimeChanged;
  base::Signal<> durationChanged;
  base::Signal<> loadedSessionIdChanged;
  base::Signal<> durationCacheChanged;  // on every entry written
  base::Signal<> playerChanged;
  base::Signal<> positionTimerChanged;

 private:
  explicit AudioPlayerService(DecoderFactory factory);

  void startPositionTimer();
  void cancelPositionTimer();
  void copyPosition();
  // Events of the player with this serial; stale ones are dropped.
  void playerDidFinish(std::uint64_t serial);
  void playerDecodeError(std::uint64_t serial, const std::string& message);
  void releasePlayer();

  void setState(PlaybackState v);
  void setCurrentTime(double v);
  void setDuration(double v);
  void setLoadedSessionId(std::optional<base::Uuid> v);
  void cacheDuration(const base::Uuid& id, double seconds);

  base::Logger log_{"AudioPlayerService"};
  DecoderFactory decoderFactory_;
  PlaybackState state_ = PlaybackState::stopped;
  double currentTime_ = 0;
  double duration_ = 0;
  std::optional<base::Uuid> loadedSessionId_;
  std::unique_ptr<platform::audio::PulsePlayer> player_;
  std::uint64_t playerSerial_ = 0;
  base::MainQueue::TimerId positionTimer_ = base::MainQueue::kNoTimer;
  std::unordered_map<base::Uuid, double> durationCache_;
};

}  // namespace mirel::audio
