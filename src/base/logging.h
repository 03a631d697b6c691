#pragma once
// Category loggers over spdlog. Messages keep the printf-style texts the
// components are specified with ("%s", "%f", "%{bool}d", "%{public}@"), so a
// log line reads the same as its specification; arguments are type-checked
// at runtime by the formatter, never passed through C varargs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace mirel::base {

inline constexpr std::string_view kLogSubsystem = "com.velkor.mirel";

enum class LogLevel { debug, info, notice, warning, error, fault };

// Text that came from outside (a request's) for a log line or an error reply:
// control characters and bytes that are not UTF-8 escaped (a newline cannot
// start a line of its own, and the log stays valid text) and
// cut after `maxBytes` at a character boundary, saying how long it was.
std::string boundedText(std::string_view text, std::size_t maxBytes = 200);
// True when boundedText would return the text unchanged and it is plain
// ASCII: the common case, which a hot path can take as it is.
bool isPlainText(std::string_view text, std::size_t maxBytes = 200);

std::string_view logLevelName(LogLevel level);

// Warnings and worse that repeat: at most one line per interval for each
// kind (a logger's category and format), the repeats between two lines
// counted and said with the next. Thread-safe.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimiter(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

  struct Verdict {
    bool write = true;
    std::size_t heldBack = 0;  // lines of this kind not written since its last line
  };
  Verdict admit(const std::string& kind, Clock::time_point now);
  // Kinds whose interval has passed with lines held back and no later line
  // to say so: each with its count, reset as they are returned.
  std::vector<std::pair<std::string, std::size_t>> due(Clock::time_point now);
  bool anyHeldBack() const { return heldBackKinds_.load(std::memory_order_relaxed) > 0; }

 private:
  struct Entry {
    Clock::time_point written;
    std::size_t heldBack = 0;
  };
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<int> heldBackKinds_{0};
};

struct LogRecord {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

// One formatter argument. Built implicitly from numbers, Booleans and text.
class LogArg {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  LogArg(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  LogArg(T v) : value_(static_cast<std::uint64_t>(v)) {}
  LogArg(float v) : value_(static_cast<double>(v)) {}
  LogArg(double v) : value_(v) {}
  LogArg(bool v) : value_(v) {}
  LogArg(const char* v) : value_(std::string(v ? v : "(null)")) {}
  LogArg(std::string_view v) : value_(std::string(v)) {}
  LogArg(const std::string& v) : value_(v) {}
  LogArg(const std::filesystem::path& v) : value_(v.string()) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Formats a printf-style text with the given arguments. Supports flags, width,
// precision, length modifiers (ignored), %d %i %u %x %X %o %f %F %e %E %g %G
// %s %@ %c %%, and the annotations {public}, {private} and {bool}.
std::string formatLogMessage(std::string_view format, std::initializer_list<LogArg> args);

class Logger {
 public:
  explicit Logger(std::string category, std::string subsystem = std::string(kLogSubsystem));

  template <class... A>
  void debug(std::string_view fmt, const A&... a) const { log(LogLevel::debug, fmt, {LogArg(a)...}); }
  template <class... A>
  void info(std::string_view fmt, const A&... a) const { log(LogLevel::info, fmt, {LogArg(a)...}); }
  template <class... A>
  void notice(std::string_view fmt, const A&... a) const { log(LogLevel::notice, fmt, {LogArg(a)...}); }
  template <class... A>
  void warning(std::string_view fmt, const A&... a) const { log(LogLevel::warning, fmt, {LogArg(a)...}); }
  template <class... A>
  void error(std::string_view fmt, const A&... a) const { log(LogLevel::error, fmt, {LogArg(a)...}); }
  template <class... A>
  void fault(std::string_view fmt, const A&... a) const { log(LogLevel::fault, fmt, {LogArg(a)...}); }

  void log(LogLevel level, std::string_view fmt, std::initializer_list<LogArg> args) const;

  const std::string& category() const { return category_; }
  const std::string& subsystem() const { return subsystem_; }

 private:
  std::string category_;
  std::string subsystem_;
  std::shared_ptr<spdlog::logger> impl_;
};

// Records every log line written while it is alive (any thread). For tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages(std::string_view category = {}) const;
  // Lines whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  // Lines whose message contains `part`.
  std::size_t countContaining(std::string_view part) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The application's identifier, set by the application at start; library code
// and tests that never set it read nothing.
void setBundleIdentifier(std::optional<std::string> identifier);
std::optional<std::string> bundleIdentifier();

// Minimum level written to stderr (the journal and captures get everything).
// Starts from MIREL_LOG_LEVEL ("debug", "info", ...), default info.
void setStderrLogLevel(LogLevel level);

}  // namespace mirel::base
