#pragma once
// A record stream on a PulseConnection: float32 interleaved at the format it
// is given, from a source, a sink's monitor, or (with monitorStream) one
// playing stream through that sink's monitor. Data arrives on the loop's
// thread; a hole in the stream arrives as silence of its length, so sample
// counts stay true. Destroying the stream disconnects it: no handler runs
// after the destructor returns. Never destroy it from a handler.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/pulse_connection.h"

struct pa_stream;

namespace mirel::platform::audio {

struct PulseRecordTarget {
  std::string source;                         // empty: the default source
  std::optional<std::uint32_t> monitorStream; // a sink input's index
};

class PulseRecordStream {
 public:
  struct Handlers {
    // `frames` interleaved frames of the stream's channel count.
    std::function<void(const float* samples, std::size_t frames)> onData;
    // The stream failed or was killed while running; called once.
    std::function<void(const PulseError&)> onFailure;
  };

  // Connects and waits until the stream runs. Throws PulseError.
  PulseRecordStream(std::shared_ptr<PulseConnection> connection, const PulseRecordTarget& target,
                    PulseStreamFormat format, std::uint32_t fragmentFrames, Handlers handlers);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  PulseStreamFormat format() const { return format_; }
  // The server's index of our source output (for tests and diagnostics).
  std::uint32_t index() const { return index_; }

 private:
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  void disconnectLocked();

  std::shared_ptr<PulseConnection> connection_;
  PulseStreamFormat format_;
  Handlers handlers_;
  pa_stream* stream_ = nullptr;
  std::uint32_t index_ = 0;
  bool running_ = false;   // under the loop lock
  bool failed_ = false;    // under the loop lock
  std::size_t frameBytes_ = 0;
  std::unique_ptr<float[]> silence_;
  std::size_t silenceFrames_ = 0;
};

}  // namespace mirel::platform::audio
