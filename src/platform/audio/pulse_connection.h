#pragma once
// One client connection to the sound server: a threaded main loop and a
// context connected without auto-spawn, so a missing server is an error and
// never a daemon started behind the user's back. Every call here blocks for
// at most the connection's timeout and must be made without any lock of the
// caller held and never from the loop's own thread (a handler).
//
//   auto pulse = PulseConnection::connect({});
//   PulseServerContent content = pulse->content();
//   PulseStreamFormat format = pulse->sourceFormat(content.defaultSinkMonitor);
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

namespace mirel::platform::audio {

class PulseError : public std::runtime_error {
 public:
  // accessDenied: the server refused us; unavailable: no server, no such
  // device or stream; failed: anything else (the message is libpulse's text).
  enum class Kind { accessDenied, unavailable, failed };
  PulseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One stream playing into a sink (a sink input).
struct PulsePlayingStream {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  // application.id, or application.process.binary when there is none.
  std::string applicationId;
  std::string name;
};

struct PulseServerContent {
  std::optional<std::string> defaultSink;  // absent: no sink at all
  std::uint32_t defaultSinkIndex = 0;
  std::string defaultSinkMonitor;          // its monitor source
  std::vector<PulsePlayingStream> streams;
};

struct PulseStreamFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
};

class PulseConnection {
 public:
  struct Options {
    std::optional<std::string> server;  // null: the usual lookup (PULSE_SERVER, ...)
    std::string applicationName = "Mirel";
    std::chrono::milliseconds timeout{5000};
  };

  // Throws PulseError.
  static std::shared_ptr<PulseConnection> connect(const Options& options);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // The default sink, its monitor and the streams playing. Throws PulseError.
  PulseServerContent content();
  // Rate and channels of a source; an empty name is the default source.
  PulseStreamFormat sourceFormat(std::string_view sourceName);
  // The monitor source of the sink with this index.
  std::string sinkMonitor(std::uint32_t sinkIndex);

  // False once the server connection is gone.
  bool isReady() const;

  // For the record stream, which shares the loop.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::chrono::milliseconds timeout() const { return options_.timeout; }
  // The context's last error as a PulseError (call with the loop locked).
  PulseError lastErrorLocked(std::string_view what) const;

 private:
  explicit PulseConnection(Options options);
  void open();

  Options options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Classifies a libpulse error code.
PulseError::Kind pulseErrorKind(int code);

}  // namespace mirel::platform::audio
