#pragma once
// Plays one decoded file into a playback stream on the sound server's default
// sink. A thread of its own decodes a little ahead of what plays (about a
// tenth of a second is buffered), so memory does not grow with the file.
//
//   PulsePlayer player(std::make_unique<FfmpegAudioDecoder>(path), {
//       .finished = [] { ... },                      // the stream has drained
//       .decodeError = [](const std::string&) { ... }});
//   player.play();  player.pause();  player.setCurrentTime(3.0);
//
// Pause corks the stream, a seek is a decoder seek plus a stream flush, and
// the end of the file is a drained stream. The position is the stream's
// played time (the server's latency accounted), not a wall clock. The event
// closures run on the player's threads, at most one of them once; they must
// not call back into the player.
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_decoder.h"

namespace mirel::platform::audio {

class PulsePlayer {
 public:
  struct Events {
    std::function<void()> finished;
    std::function<void(const std::string& message)> decodeError;
  };

  // Connects and creates a corked stream in the decoder's format, then starts
  // filling it. Throws PulseError when there is no server or stream.
  PulsePlayer(std::unique_ptr<AudioDecoder> decoder, Events events);
  // Stops the thread and releases the stream. Blocks briefly.
  ~PulsePlayer();
  PulsePlayer(const PulsePlayer&) = delete;
  PulsePlayer& operator=(const PulsePlayer&) = delete;

  void play();
  void pause();
  bool isPlaying() const;
  double duration() const;
  // Seconds into the file of what is heard now.
  double currentTime() const;
  // Clamped to [0, duration]. Keeps playing or paused as it was.
  void setCurrentTime(double seconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirel::platform::audio
