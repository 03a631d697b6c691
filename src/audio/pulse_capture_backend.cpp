// The capture backend on the sound server: one connection per backend, made
// on first use and made again after the server went away.
#include <mutex>
#include <utility>

#include "audio/capture_backend.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_record_stream.h"

namespace mirel::audio {

namespace {

namespace pulse = platform::audio;

// The error's kind is mapped and its text is passed on unchanged, so callers of this backend meet
// only CaptureBackendError. The failed kind leaves the switch and shares the last return, which
// also catches a value outside the enumerators.
CaptureBackendError translate(const pulse::PulseError& error) {
  switch (error.kind()) {
    case pulse::PulseError::Kind::accessDenied:
      return {CaptureBackendError::Kind::accessDenied, error.what()};
    case pulse::PulseError::Kind::unavailable:
      return {CaptureBackendError::Kind::unavailable, error.what()};
    case pulse::PulseError::Kind::failed:
      break;
  }
  return {CaptureBackendError::Kind::failed, error.what()};
}

// Sole owner of the record stream: destroying this object destroys the stream with it.
class PulseStream final : public CaptureStream {
 public:
  explicit PulseStream(std::unique_ptr<pulse::PulseRecordStream> stream) : stream_(std::move(stream)) {}
  std::uint32_t serverIndex() const override { return stream_->index(); }

 private:
  std::unique_ptr<pulse::PulseRecordStream> stream_;
};

class PulseCaptureBackend final : public CaptureBackend {
 public:
  explicit PulseCaptureBackend(PulseBackendOptions options) : options_(std::move(options)) {}

  // Asks the server anew on every call. With the default sink at index 3, a stream playing on sink
  // 5 is left out; without a default sink the list stays empty, whatever is playing.
  ShareableContent content() override {
    return guarded([&] {
      const pulse::PulseServerContent raw = connection()->content();
      ShareableContent content;
      content.defaultSink = raw.defaultSink;
      for (const auto& stream : raw.streams) {
        // Only what plays on the default sink is part of the system's sound.
        if (raw.defaultSink && stream.sink == raw.defaultSinkIndex) {
          content.streams.push_back({stream.index, stream.applicationId});
        }
      }
      return content;
    });
  }

  // Resolves the target first, because the format belongs to the source behind it: for a playing
  // stream that is the monitor of the sink it plays on.
  StreamFormat format(const CaptureTarget& target) override {
    return guarded([&] {
      auto pulseConnection = connection();
      const pulse::PulseRecordTarget resolved = resolve(*pulseConnection, target);
      const pulse::PulseStreamFormat f = pulseConnection->sourceFormat(resolved.source);
      return StreamFormat{f.sampleRate, f.channels};
    });
  }

  // Resolves the target again rather than reusing what format() found, so a stream that ended
  // between the two calls is reported as unavailable here.
  std::unique_ptr<CaptureStream> start(const CaptureTarget& target, StreamFormat format,
                                       Handlers handlers) override {
    return guarded([&]() -> std::unique_ptr<CaptureStream> {
      auto pulseConnection = connection();
      const pulse::PulseRecordTarget resolved = resolve(*pulseConnection, target);
      pulse::PulseRecordStream::Handlers raw;
      const std::uint32_t channels = format.channels;
      const double rate = format.sampleRate;
      // The chunk points at the samples handed in and copies nothing. Its byte count follows from
      // the float layout: 480 stereo frames give 480 * 2 * 4 = 3,840 bytes. Fields not set here
      // keep the defaults of AudioChunk.
      raw.onData = [onChunk = handlers.onChunk, channels, rate](const float* samples, std::size_t frames) {
        if (!onChunk) return;
        AudioChunk chunk;
        chunk.sampleRate = rate;
        chunk.channels = channels;
        chunk.data = samples;
        chunk.frames = frames;
        chunk.byteCount = frames * channels * sizeof(float);
        onChunk(chunk);
      };
      // This runs after start() has returned, outside guarded(), so the error has to be translated
      // here as well.
      raw.onFailure = [onFailure = handlers.onFailure](const pulse::PulseError& error) {
        if (onFailure) onFailure(translate(error));
      };
      return std::make_unique<PulseStream>(std::make_unique<pulse::PulseRecordStream>(
          pulseConnection, resolved, pulse::PulseStreamFormat{format.sampleRate, format.channels},
          options_.fragmentFrames, std::move(raw)));
    });
  }

 private:
  // Streams keep their connection alive; a backend whose connection died
  // (server restarted) connects anew.
  std::shared_ptr<pulse::PulseConnection> connection() {
    // Held while connecting, so two callers arriving together share one new connection instead of
    // making two. If connecting throws, connection_ keeps its old value and the next call tries
    // again.
    std::lock_guard lock(mutex_);
    if (!connection_ || !connection_->isReady()) {
      pulse::PulseConnection::Options options;
      options.server = options_.server;
      connection_ = pulse::PulseConnection::connect(options);
    }
    return connection_;
  }

  // Turns a target into a source name and, for a single playing stream, that stream's index. An
  // empty result stands for the default source.
  static pulse::PulseRecordTarget resolve(pulse::PulseConnection& connection, const CaptureTarget& target) {
    switch (target.kind) {
      case CaptureTarget::Kind::defaultSource:
        return {};
      case CaptureTarget::Kind::source:
        return {target.source, std::nullopt};
      case CaptureTarget::Kind::defaultSinkMonitor: {
        // Looked up at each call, so a default sink changed since the last capture is followed.
        const pulse::PulseServerContent content = connection.content();
        if (!content.defaultSink)
          throw pulse::PulseError(pulse::PulseError::Kind::unavailable, "There is no default sink");
        return {content.defaultSinkMonitor, std::nullopt};
      }
      case CaptureTarget::Kind::playingStream: {
        const pulse::PulseServerContent content = connection.content();
        // A stream is recorded through the monitor of the sink it is on now, narrowed to its
        // index; the index alone would not tell which source to open.
        for (const auto& stream : content.streams) {
          if (stream.index == target.streamIndex) return {connection.sinkMonitor(stream.sink), stream.index};
        }
        throw pulse::PulseError(pulse::PulseError::Kind::unavailable,
                                "The playing stream " + std::to_string(target.streamIndex) + " is gone");
      }
    }
    return {};
  }

  // Runs a piece of work and rethrows a PulseError as a CaptureBackendError. Other exceptions pass
  // through untouched. The methods that override CaptureBackend wrap their whole body in it, so
  // connection() and resolve() can throw freely.
  template <class F>
  static auto guarded(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const pulse::PulseError& error) {
      throw translate(error);
    }
  }

  PulseBackendOptions options_;
  std::mutex mutex_;
  std::shared_ptr<pulse::PulseConnection> connection_;
};

}  // namespace

// Does not contact the server: a server that is down shows up as an error from the first
// content(), format() or start().
std::unique_ptr<CaptureBackend> makePulseCaptureBackend(PulseBackendOptions options) {
  return std::make_unique<PulseCaptureBackend>(std::move(options));
}

}  // namespace mirel::audio
