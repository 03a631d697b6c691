/*
 * Feeds decoded float samples to a PulseAudio playback stream from a thread of its own. The
 * constructor connects a corked stream and starts that thread last. From then on the public calls
 * change shared fields under the loop lock, and play and seek also signal the loop. The thread
 * sleeps until signalled, then deals with a seek, a finished drain or free buffer space, in that
 * order. Decoder work runs with the lock released, so state is checked again after it.
 */
#include "platform/audio/pulse_player.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_loop_wait.h"

namespace mirel::platform::audio {

namespace {

// What the server keeps buffered ahead of the speaker: short, so that pause
// and seek are heard at once, long enough to ride out a slow decode.
constexpr pa_usec_t kTargetLatency = 100 * PA_USEC_PER_MSEC;

}  // namespace

// Kept at a fixed heap address, since the stream callbacks and the feeder hold a raw pointer to
// it. Once the feeder runs, it alone uses the decoder, which therefore needs no lock.
struct PulsePlayer::State {
  std::unique_ptr<AudioDecoder> decoder;
  Events events;
  std::shared_ptr<PulseConnection> pulse;
  pa_stream* stream = nullptr;
  double duration = 0;
  std::size_t channels = 1;
  std::thread feeder;

  // Guarded by the loop lock.
  bool quit = false;
  bool playing = false;
  bool seekPending = false;
  double seekTarget = 0;
  bool atEnd = false;     // the decoder is exhausted; the stream drains
  bool drained = false;   // the drain finished; the feeder reports it
  bool done = false;      // finished or failed: nothing more to feed
  pa_operation* drainOp = nullptr;
  double basePosition = 0;  // file position where the stream time baseTime was
  pa_usec_t baseTime = 0;
  std::vector<float> pending;
  std::size_t pendingAt = 0;  // samples of `pending` already written

  pa_threaded_mainloop* loop() const { return pulse->loop(); }

  // Also runs when the player's constructor throws, so it copes with no connection, no thread and
  // no stream. The feeder is joined with the lock released, because it needs the lock to wake from
  // its wait and see `quit`. Only then may the stream go, as the feeder uses it.
  ~State() {
    if (!pulse) return;
    if (feeder.joinable()) {
      {
        LoopLock lock(loop());
        quit = true;
        pa_threaded_mainloop_signal(loop(), 0);
      }
      feeder.join();
    }
    LoopLock lock(loop());
    cancelDrainLocked();
    if (stream) {
      // Cleared first, because disconnecting changes the stream's state and the callback would get
      // a pointer to this dying object.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
  }

  static void signalLoop(pa_stream*, void* user) {
    auto* s = static_cast<State*>(user);
    pa_threaded_mainloop_signal(s->loop(), 0);
  }
  static void signalLoopWritable(pa_stream*, std::size_t, void* user) { signalLoop(nullptr, user); }
  static void onDrained(pa_stream*, int success, void* user) {
    auto* s = static_cast<State*>(user);
    if (success) s->drained = true;
    pa_threaded_mainloop_signal(s->loop(), 0);
  }

  void runLocked(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }
  void corkLocked(bool cork) { runLocked(pa_stream_cork(stream, cork ? 1 : 0, nullptr, nullptr)); }
  // A cancelled operation no longer calls onDrained, so a drain begun before a seek cannot report
  // the end after it.
  void cancelDrainLocked() {
    if (!drainOp) return;
    pa_operation_cancel(drainOp);
    pa_operation_unref(drainOp);
    drainOp = nullptr;
  }

  pa_usec_t streamTimeLocked() const {
    pa_usec_t t = 0;
    // Fails while no timing data has arrived from the server; returning baseTime holds the
    // position at basePosition.
    if (pa_stream_get_time(stream, &t) < 0) return baseTime;
    return t;
  }

  // A waiting seek reports its target at once. Otherwise a basePosition of 30, a baseTime of
  // 2,000,000 and a stream time of 3,500,000 give 31.5 seconds, cut to 31 if that is the duration.
  // The comparison also keeps the unsigned subtraction from wrapping.
  double positionLocked() const {
    if (seekPending) return seekTarget;
    const pa_usec_t now = streamTimeLocked();
    double position = basePosition;
    if (now > baseTime) position += static_cast<double>(now - baseTime) / 1e6;
    return duration > 0 ? std::min(position, duration) : position;
  }

  void stopFeedingLocked() {
    done = true;
    playing = false;
    corkLocked(true);
  }

  // The loop lock is held on entry and exit, released around decoder work.
  void seekLocked() {
    const double target = seekTarget;
    // Cleared before the lock is released, so a seek requested during decoder->seek sets it again
    // and feed() comes back here. The error of the outdated seek is then dropped.
    seekPending = false;
    cancelDrainLocked();
    atEnd = drained = done = false;
    pending.clear();
    pendingAt = 0;
    runLocked(pa_stream_flush(stream, nullptr, nullptr));
    basePosition = target;
    baseTime = streamTimeLocked();
    std::string error;
    pa_threaded_mainloop_unlock(loop());
    try {
      decoder->seek(target);
    } catch (const std::exception& e) {
      error = e.what();
    }
    pa_threaded_mainloop_lock(loop());
    if (!error.empty() && !seekPending) failLocked(error);
  }

  void failLocked(const std::string& message) {
    stopFeedingLocked();
    if (events.decodeError) events.decodeError(message);
  }

  void feed() {
    LoopLock lock(loop());
    std::vector<float> decoded;
    while (!quit) {
      if (seekPending) {
        seekLocked();
        continue;
      }
      if (drained) {
        drained = false;
        cancelDrainLocked();
        stopFeedingLocked();
        if (events.finished) events.finished();
        continue;
      }
      // With nothing left to feed, 0 sends the thread to sleep until the next signal; -1 is the
      // library's error value.
      const std::size_t writable = done || atEnd ? 0 : pa_stream_writable_size(stream);
      if (writable == 0 || writable == static_cast<std::size_t>(-1)) {
        pa_threaded_mainloop_wait(loop());
        continue;
      }
      if (pendingAt == pending.size()) {
        decoded.clear();
        bool more = false;
        std::string error;
        pa_threaded_mainloop_unlock(loop());
        try {
          more = decoder->decode(decoded);
        } catch (const std::exception& e) {
          error = e.what();
        }
        pa_threaded_mainloop_lock(loop());
        if (quit || seekPending) continue;  // what was decoded belongs to the old position
        if (!error.empty()) {
          failLocked(error);
          continue;
        }
        // A decode may return false and still deliver samples. Those are written first, and the
        // end is taken on a later, empty decode.
        if (!more && decoded.empty()) {
          atEnd = true;
          drainOp = pa_stream_drain(stream, &State::onDrained, this);
          continue;
        }
        pending.swap(decoded);
        pendingAt = 0;
      }
      // Whole frames only, limited by what is left and by what fits: in stereo, 1024 samples left
      // are 512 frames and 3200 writable bytes are 400, so 400 frames go out and pendingAt grows
      // by 800.
      const std::size_t frames = std::min((pending.size() - pendingAt) / channels, writable / (channels * sizeof(float)));
      if (frames == 0) {
        pa_threaded_mainloop_wait(loop());
        continue;
      }
      // Without a free callback the library copies the samples, so `pending` may change right
      // after.
      pa_stream_write(stream, pending.data() + pendingAt, frames * channels * sizeof(float), nullptr, 0,
                      PA_SEEK_RELATIVE);
      pendingAt += frames * channels;
    }
  }
};

PulsePlayer::PulsePlayer(std::unique_ptr<AudioDecoder> decoder, Events events) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.decoder = std::move(decoder);
  s.events = std::move(events);
  s.duration = s.decoder->duration();
  s.channels = static_cast<std::size_t>(std::clamp(s.decoder->channels(), 1, 2));
  s.pulse = PulseConnection::connect({});

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<std::uint32_t>(s.decoder->sampleRate());
  spec.channels = static_cast<std::uint8_t>(s.channels);
  if (!pa_sample_spec_valid(&spec)) throw PulseError(PulseError::Kind::failed, "unsupported sample format for playback");
  pa_channel_map map;
  pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  LoopLock lock(s.loop());
  s.stream = pa_stream_new(s.pulse->context(), "Mirel playback", &spec, &map);
  if (!s.stream) throw s.pulse->lastErrorLocked("Creating the playback stream failed");
  pa_stream_set_state_callback(s.stream, &State::signalLoop, &s);
  pa_stream_set_write_callback(s.stream, &State::signalLoopWritable, &s);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // At 48 kHz stereo this is 4800 frames of 8 bytes, or 38400 bytes. The fields set to -1 leave
  // the choice to the server.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // Starting corked lets the feeder fill the buffer before play(). The two timing flags keep the
  // stream time moving between server updates.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(s.stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
    throw s.pulse->lastErrorLocked("Connecting the playback stream failed");
  const bool ready = waitLocked(s.loop(), s.pulse->timeout(), [&] {
    const pa_stream_state_t st = pa_stream_get_state(s.stream);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (!ready || pa_stream_get_state(s.stream) != PA_STREAM_READY)
    throw s.pulse->lastErrorLocked("Connecting the playback stream failed");
  // The new thread first blocks on the loop lock, until this constructor lets go of it.
  s.feeder = std::thread([&s] { s.feed(); });
}

PulsePlayer::~PulsePlayer() = default;

void PulsePlayer::play() {
  State& s = *state_;
  LoopLock lock(s.loop());
  // Only seekLocked clears `done`, so after a finish or failure this returns here until a seek has
  // been carried out.
  if (s.done || s.playing) return;
  s.playing = true;
  s.corkLocked(false);
  pa_threaded_mainloop_signal(s.loop(), 0);
}

void PulsePlayer::pause() {
  State& s = *state_;
  LoopLock lock(s.loop());
  if (!s.playing) return;
  s.playing = false;
  s.corkLocked(true);
}

bool PulsePlayer::isPlaying() const {
  LoopLock lock(state_->loop());
  return state_->playing;
}

double PulsePlayer::duration() const { return state_->duration; }

double PulsePlayer::currentTime() const {
  LoopLock lock(state_->loop());
  return state_->positionLocked();
}

void PulsePlayer::setCurrentTime(double seconds) {
  State& s = *state_;
  if (!(seconds > 0)) seconds = 0;  // NaN too
  if (s.duration > 0) seconds = std::min(seconds, s.duration);
  LoopLock lock(s.loop());
  s.seekTarget = seconds;
  s.seekPending = true;
  pa_threaded_mainloop_signal(s.loop(), 0);
}

}  // namespace mirel::platform::audio
