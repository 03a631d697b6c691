#pragma once
// What the capture providers record from: a sound-server backend (PulseAudio)
// or a fake in tests. Chunks carry their own format, as the server or the fake
// delivers them; the providers parse, measure and convert them.
//
//   auto backend = makePulseCaptureBackend();
//   StreamFormat format = backend->format(CaptureTarget::defaultSource());
//   auto stream = backend->start(CaptureTarget::defaultSource(), format, handlers);
//   ...
//   stream.reset();  // stopped; no handler runs after this
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirel::audio {

enum class SampleType { floatingPoint, signedInteger };

// One block of captured audio, as it came. `data` holds `byteCount` bytes;
// `frames` is the frame count the chunk claims, which a malformed chunk's
// data may not cover.
struct AudioChunk {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  SampleType sampleType = SampleType::floatingPoint;
  std::uint32_t bitsPerChannel = 32;
  bool interleaved = true;
  const void* data = nullptr;
  std::size_t byteCount = 0;
  std::size_t frames = 0;
};

struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
};

// One stream playing on the default sink; `applicationId` is its
// application.id, or its process binary when it has none.
struct PlayingStream {
  std::uint32_t index = 0;
  std::string applicationId;
};

// What there is to record besides the microphone: no default sink means
// there is nothing.
struct ShareableContent {
  std::optional<std::string> defaultSink;
  std::vector<PlayingStream> streams;
};

struct CaptureTarget {
  enum class Kind { defaultSource, source, defaultSinkMonitor, playingStream };
  Kind kind = Kind::defaultSource;
  std::string source;            // Kind::source
  std::uint32_t streamIndex = 0; // Kind::playingStream

  static CaptureTarget defaultSource() { return {}; }
  static CaptureTarget namedSource(std::string name) { return {Kind::source, std::move(name), 0}; }
  static CaptureTarget defaultSinkMonitor() { return {Kind::defaultSinkMonitor, {}, 0}; }
  static CaptureTarget playingStream(std::uint32_t index) { return {Kind::playingStream, {}, index}; }
};

class CaptureBackendError : public std::runtime_error {
 public:
  // accessDenied: the server refused access; unavailable: no server, sink,
  // source or stream; failed: anything else.
  enum class Kind { accessDenied, unavailable, failed };
  CaptureBackendError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A running capture. Destroying it stops it: no handler runs once the
// destructor has returned. Never destroy it from one of its handlers.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The server's id of this capture, for diagnostics (0 when none).
  virtual std::uint32_t serverIndex() const { return 0; }
};

class CaptureBackend {
 public:
  struct Handlers {
    // On the backend's thread: keep it short, never block, never stop the
    // stream from here.
    std::function<void(const AudioChunk&)> onChunk;
    // The stream ended by itself (killed, server gone); called once.
    std::function<void(const CaptureBackendError&)> onFailure;
  };

  virtual ~CaptureBackend() = default;

  // Each call blocks briefly and throws CaptureBackendError.
  virtual ShareableContent content() = 0;
  virtual StreamFormat format(const CaptureTarget& target) = 0;
  virtual std::unique_ptr<CaptureStream> start(const CaptureTarget& target, StreamFormat format,
                                               Handlers handlers) = 0;
};

struct PulseBackendOptions {
  std::optional<std::string> server;  // null: the usual lookup (PULSE_SERVER, ...)
  std::uint32_t fragmentFrames = 1024;
};

std::unique_ptr<CaptureBackend> makePulseCaptureBackend(PulseBackendOptions options = {});

}  // namespace mirel::audio
