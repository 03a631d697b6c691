/*
 * Captures float samples from a PulseAudio record stream and passes them to the caller's handlers.
 * The constructor holds the loop lock while it creates and connects the stream, and sets running_
 * only once the stream is ready. From then on the library calls onRead and onState on the loop's
 * thread with that lock held. The destructor takes the same lock before it clears the callbacks.
 */
#include "platform/audio/pulse_record_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/audio/pulse_loop_wait.h"

namespace mirel::platform::audio {

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, const PulseRecordTarget& target,
                                     PulseStreamFormat format, std::uint32_t fragmentFrames, Handlers handlers)
    : connection_(std::move(connection)), format_(format), handlers_(std::move(handlers)) {
  // Written as a negation so that a NaN rate is refused too.
  if (!(format.sampleRate > 0) || format.channels == 0 || format.channels > PA_CHANNELS_MAX)
    throw PulseError(PulseError::Kind::failed, "Unsupported record format");
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(format.sampleRate);
  spec.channels = static_cast<std::uint8_t>(format.channels);
  frameBytes_ = pa_frame_size(&spec);

  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  LoopLock lock(connection_->loop());
  stream_ = pa_stream_new(connection_->context(), "Mirel capture", &spec, &map);
  if (!stream_) throw connection_->lastErrorLocked("Could not create the record stream");
  pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);
  if (target.monitorStream && pa_stream_set_monitor_stream(stream_, *target.monitorStream) < 0) {
    // A constructor that throws runs no destructor, so each failure once the stream exists has to
    // release it by hand. The error is read first, before the disconnect can change it.
    PulseError error = connection_->lastErrorLocked("Could not follow the playing stream");
    disconnectLocked();
    throw error;
  }

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"
  // With stereo floats frameBytes_ is 8, so 480 frames ask for fragments of 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(fragmentFrames * frameBytes_);
  const char* device = target.source.empty() ? nullptr : target.source.c_str();
  if (pa_stream_connect_record(stream_, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    PulseError error = connection_->lastErrorLocked("Could not connect the record stream");
    disconnectLocked();
    throw error;
  }
  const bool settled = waitLocked(connection_->loop(), connection_->timeout(), [&] {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    PulseError error = settled ? connection_->lastErrorLocked("Could not start the record stream")
                               : PulseError(PulseError::Kind::failed, "Timed out starting the record stream");
    disconnectLocked();
    throw error;
  }
  index_ = pa_stream_get_index(stream_);
  // Until this point onState reports no failure and onRead drops what it gets; setup errors are
  // thrown instead.
  running_ = true;
}

PulseRecordStream::~PulseRecordStream() {
  LoopLock lock(connection_->loop());
  disconnectLocked();
}

// May be called again: a null stream_ ends the second call. The callbacks are cleared first so
// that the disconnect does not call back into this object. A stream that was not yet connected, or
// has already failed, is only unreferenced.
void PulseRecordStream::disconnectLocked() {
  running_ = false;
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseRecordStream::onState(pa_stream* stream, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  // Signalled before the checks below, since the constructor waits for state changes while
  // running_ is still false.
  pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (!self->running_ || self->failed_ || PA_STREAM_IS_GOOD(state)) return;
  self->failed_ = true;
  self->running_ = false;
  if (self->handlers_.onFailure) self->handlers_.onFailure(self->connection_->lastErrorLocked("The record stream stopped"));
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return;
    if (bytes == 0) return;  // nothing queued; there is nothing to drop either
    const std::size_t frames = bytes / self->frameBytes_;
    if (self->running_ && frames > 0 && self->handlers_.onData) {
      if (!data) {
        // A hole: the time passed, so it counts as silence.
        const std::size_t samples = frames * self->format_.channels;
        // The buffer only grows: holes of 480, 960 and 240 frames allocate twice.
        if (self->silenceFrames_ < frames) {
          self->silence_ = std::make_unique<float[]>(samples);
          self->silenceFrames_ = frames;
        }
        std::fill_n(self->silence_.get(), samples, 0.0f);
        self->handlers_.onData(self->silence_.get(), frames);
      } else if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
        self->handlers_.onData(static_cast<const float*>(data), frames);
      } else {
        // Reading floats through a misaligned address is undefined behaviour, so these samples go
        // through an aligned copy.
        auto copy = std::make_unique<float[]>(frames * self->format_.channels);
        std::memcpy(copy.get(), data, frames * self->frameBytes_);
        self->handlers_.onData(copy.get(), frames);
      }
    }
    // A fragment that was peeked has to be dropped even if no handler took it, or the next peek
    // returns the same one.
    pa_stream_drop(stream);
  }
}

}  // namespace mirel::platform::audio
