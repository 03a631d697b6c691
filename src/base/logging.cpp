/*
 * Formats printf-style messages, limits repeated warnings and sends the result to spdlog sinks and
 * to in-memory captures. A Logger fetches its category's spdlog logger from a process-wide
 * registry. Each log call first checks whether a sink or capture wants the line, then formats it,
 * asks the repeat limiter about warnings and worse, writes to the sinks, and lastly hands the
 * message to live captures. The registry and the limiter are shared by all threads and guard their
 * state with mutexes, with atomic counters as cheap early checks.
 */
#include "base/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/systemd_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace mirel::base {

// Has its own mutex because any thread may append while the capture's owner reads. LogCapture owns
// the state; the registry keeps only a weak reference.
struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

// spdlog has no notice level, so notice is written as info; fault becomes critical.
spdlog::level::level_enum toSpd(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::notice: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::fault: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// The match is exact and lower-case; an unset or unrecognised value means info.
LogLevel levelFromEnv() {
  const char* v = std::getenv("MIREL_LOG_LEVEL");
  if (!v) return LogLevel::info;
  std::string s(v);
  if (s == "debug") return LogLevel::debug;
  if (s == "notice") return LogLevel::notice;
  if (s == "warning") return LogLevel::warning;
  if (s == "error") return LogLevel::error;
  if (s == "fault") return LogLevel::fault;
  return LogLevel::info;
}

// Process-wide sinks, shared by every category logger.
struct Registry {
  // Guards the logger map; captures and the bundle identifier have mutexes of their own.
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderrSink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::mutex captureMutex;
  std::vector<std::weak_ptr<LogCapture::State>> captures;
  std::atomic<int> captureCount{0};  // live captures, read without the lock
  std::mutex bundleMutex;
  std::optional<std::string> bundleId;

  Registry() {
    stderrSink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderrSink->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ [%n] %v");
    stderrSink->set_level(toSpd(levelFromEnv()));
    sinks.push_back(stderrSink);
    struct stat st {};
    // The journal sink is added only when journald's socket exists at the first use of the
    // registry.
    if (::stat("/run/systemd/journal/socket", &st) == 0) {
      auto journal = std::make_shared<spdlog::sinks::systemd_sink_mt>(std::string(kLogSubsystem), false);
      journal->set_level(spdlog::level::debug);
      sinks.push_back(journal);
    }
  }

  std::shared_ptr<spdlog::logger> get(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = loggers.find(name);
    if (it != loggers.end()) return it->second;
    // The logger copies the sink list when it is created, so a sink added to the registry later
    // would not reach it.
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // The logger lets every level through, leaving the filtering to each sink's own level.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
    loggers.emplace(name, logger);
    return logger;
  }

  // Appends the record to each live capture and drops expired ones on the way. The lock order is
  // captureMutex, then the capture's own mutex.
  void capture(const LogRecord& record) {
    std::lock_guard lock(captureMutex);
    for (auto it = captures.begin(); it != captures.end();) {
      if (auto state = it->lock()) {
        std::lock_guard l(state->mutex);
        state->records.push_back(record);
        ++it;
      } else {
        it = captures.erase(it);
      }
    }
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives static destructors that still log
  return *r;
}

std::string argToString(const LogArg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else
          return std::to_string(v);
      },
      arg.value());
}

// Builds a format with a single conversion and casts the stored value to the type that conversion
// expects, so a mismatched argument is converted rather than misread. Text given to a numeric
// conversion is returned as it is, without width or precision.
std::string formatNumber(const std::string& spec, char conv, const LogArg& arg) {
  char buf[128];
  const auto& v = arg.value();
  bool floating = conv == 'f' || conv == 'F' || conv == 'e' || conv == 'E' || conv == 'g' || conv == 'G';
  if (floating) {
    double d = 0;
    if (auto p = std::get_if<double>(&v)) d = *p;
    else if (auto p = std::get_if<std::int64_t>(&v)) d = static_cast<double>(*p);
    else if (auto p = std::get_if<std::uint64_t>(&v)) d = static_cast<double>(*p);
    else if (auto p = std::get_if<bool>(&v)) d = *p ? 1 : 0;
    else return std::get<std::string>(v);
    std::string f = "%" + spec + conv;
    std::snprintf(buf, sizeof buf, f.c_str(), d);
    return buf;
  }
  if (conv == 'c') {
    if (auto p = std::get_if<std::string>(&v)) return *p;
    std::int64_t c = 0;
    if (auto p = std::get_if<std::int64_t>(&v)) c = *p;
    else if (auto p = std::get_if<std::uint64_t>(&v)) c = static_cast<std::int64_t>(*p);
    return std::string(1, static_cast<char>(c));
  }
  // Integer conversions.
  std::string f = "%" + spec + "ll" + conv;
  // Arguments are stored as 64-bit integers, hence the "ll" in the format: "%5d" is run as
  // "%5lld". The cast below must match the signedness of the conversion.
  bool isUnsigned = conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
  if (auto p = std::get_if<std::int64_t>(&v)) {
    if (isUnsigned)
      std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(*p));
    else
      std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(*p));
  } else if (auto p = std::get_if<std::uint64_t>(&v)) {
    if (isUnsigned)
      std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(*p));
    else
      std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(*p));
  } else if (auto p = std::get_if<bool>(&v)) {
    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(*p ? 1 : 0));
  } else if (auto p = std::get_if<double>(&v)) {
    // The fraction is dropped: 2.9 under "%d" prints 2.
    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(*p));
  } else {
    return std::get<std::string>(v);
  }
  return buf;
}

}  // namespace

bool isPlainText(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A backslash is refused although it is printable, because boundedText doubles it.
    if (c < 0x20 || c >= 0x7F || c == '\\') return false;
  }
  return true;
}

namespace {

// The length of the well-formed UTF-8 sequence `text` starts with (its first
// byte at or above 0x80), or 0 when it starts with none.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(0);
  std::size_t n = 0;
  // Limits for the second byte, narrowed below for some lead bytes; later bytes may use the full
  // continuation range.
  unsigned char low = 0x80, high = 0xBF;
  // Starts at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in overlong form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // A smaller second byte would be overlong; after 0xF4 a larger one would pass U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string boundedText(std::string_view text, std::size_t maxBytes) {
  std::size_t end = std::min(text.size(), maxBytes);
  // Steps back while the first byte left out is a continuation byte. With "é" (C3 A9) and a limit
  // of 1, end goes from 1 to 0 rather than splitting the character. The limit counts input bytes,
  // so escapes can make the output longer.
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string out;
  out.reserve(end + 32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubled so that a backslash and "n" in the input cannot be mistaken for an escaped
      // newline.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (NEL among them) as escapes too.
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 0xF];
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (const std::size_t n = utf8SequenceLength(text.substr(i, end - i)); n > 0) {
      out.append(text.substr(i, n));
      // The loop's own increment steps over the last byte of the sequence.
      i += n - 1;
    } else {
      // Only this one byte is escaped; decoding resumes at the next, so a valid character after a
      // bad byte survives.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (end < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

// Copies plain text and expands each directive from the next argument in order. Malformed or
// unknown directives are copied as written, missing arguments are marked in the output, and
// surplus arguments are ignored.
std::string formatLogMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    char ch = format[i];
    if (ch != '%') {
      out.push_back(ch);
      ++i;
      continue;
    }
    // Remembers the percent sign, so that a directive which turns out unusable can be copied
    // whole.
    std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool boolAnnotation = false;
    if (i < format.size() && format[i] == '{') {
      std::size_t close = format.find('}', i);
      if (close == std::string_view::npos) {
        out.append(format.substr(start));
        break;
      }
      std::string_view annotation = format.substr(i + 1, close - i - 1);
      // Only the bool annotation affects the output; others, such as public and private, are
      // skipped.
      boolAnnotation = annotation == "bool" || annotation == "BOOL";
      i = close + 1;
    }
    // Collects flags, width and precision for snprintf. Length modifiers are left out because the
    // stored argument type decides the size.
    std::string spec;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      spec.push_back(format[i++]);
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) spec.push_back(format[i++]);
    if (i < format.size() && format[i] == '.') {
      spec.push_back(format[i++]);
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) spec.push_back(format[i++]);
    }
    while (i < format.size() && std::string_view("hlqLzjt").find(format[i]) != std::string_view::npos) ++i;
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char conv = format[i++];
    // An unknown conversion consumes no argument, so the directives after it keep theirs.
    if (std::string_view("diuxXofFeEgGs@cp").find(conv) == std::string_view::npos) {
      out.append(format.substr(start, i - start));
      continue;
    }
    if (next == args.end()) {
      out.append("<missing>");
      continue;
    }
    const LogArg& arg = *next++;
    if (boolAnnotation) {
      bool b = false;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Any non-empty text counts as true, even "false"; a number is true when it is not
            // zero.
            if constexpr (std::is_same_v<T, std::string>) b = !v.empty();
            else b = v != 0;
          },
          arg.value());
      out.append(b ? "true" : "false");
    } else if (conv == 's' || conv == '@' || conv == 'p') {
      std::string s = argToString(arg);
      if (!spec.empty()) {
        char buf[512];
        std::string f = "%" + spec + "s";
        std::snprintf(buf, sizeof buf, f.c_str(), s.c_str());
        // Text of 511 bytes or more is kept in full instead of being cut to the buffer. Shorter
        // text takes the padding: "%-4s" with "ab" gives "ab" and two spaces.
        if (s.size() < sizeof buf - 1) s = buf;
      }
      out.append(s);
    } else {
      out.append(formatNumber(spec, conv, arg));
    }
  }
  return out;
}

// With a one-second interval, a line at 0.0 s is written, those at 0.3 and 0.6 s are held back,
// and one at 1.2 s is written with a count of 2.
RepeatLimiter::Verdict RepeatLimiter::admit(const std::string& kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(kind);
  Entry& e = it->second;
  // A fresh entry has no meaningful write time yet, so it is admitted without looking at the
  // interval.
  if (fresh || now - e.written >= interval_) {
    const std::size_t heldBack = std::exchange(e.heldBack, 0);
    if (heldBack > 0) heldBackKinds_.fetch_sub(1, std::memory_order_relaxed);
    e.written = now;
    return {true, heldBack};
  }
  // The atomic counts kinds, not lines, so it changes only when a kind's count leaves zero or
  // returns to it.
  if (e.heldBack++ == 0) heldBackKinds_.fetch_add(1, std::memory_order_relaxed);
  return {false, 0};
}

std::vector<std::pair<std::string, std::size_t>> RepeatLimiter::due(Clock::time_point now) {
  std::vector<std::pair<std::string, std::size_t>> out;
  std::lock_guard lock(mutex_);
  for (auto& [kind, e] : entries_) {
    if (e.heldBack == 0 || now - e.written < interval_) continue;
    out.emplace_back(kind, std::exchange(e.heldBack, 0));
    heldBackKinds_.fetch_sub(1, std::memory_order_relaxed);
    // The caller's summary counts as this kind's line, so a new interval starts here.
    e.written = now;
  }
  return out;
}

namespace {

RepeatLimiter& repeatLimiter() {
  static RepeatLimiter* limiter = new RepeatLimiter();  // outlives static destructors that still log
  return *limiter;
}

std::string heldBackNote(std::size_t count) {
  return " (" + std::to_string(count) + (count == 1 ? " more line" : " more lines") +
         " like this in the last second not shown)";
}

// Says the counts of kinds that went quiet while lines were held back.
void reportQuietKinds(Registry& r) {
  auto& limiter = repeatLimiter();
  // Spares the usual log call the limiter's mutex. No timer runs here, so counts wait until a
  // later log call gets this far.
  if (!limiter.anyHeldBack()) return;
  for (const auto& [kind, count] : limiter.due(RepeatLimiter::Clock::now())) {
    // Splits at the separator that Logger::log puts between category and format.
    const auto split = kind.find('\x1f');
    const std::string category = kind.substr(0, split);
    const std::string format = split == std::string::npos ? std::string() : kind.substr(split + 1);
    // Goes straight to the spdlog logger, so the summary is neither limited itself nor seen by
    // captures. It is a warning even when the lines held back were errors.
    r.get(category)->log(spdlog::level::warn, "{} more lines like \"{}\" in the last second were not shown", count,
                         boundedText(format));
  }
}

}  // namespace

// The lookup uses the member category_ because the parameter has been moved from by then; this
// relies on category_ being declared before impl_.
Logger::Logger(std::string category, std::string subsystem)
    : category_(std::move(category)), subsystem_(std::move(subsystem)), impl_(registry().get(category_)) {}

void Logger::log(LogLevel level, std::string_view fmt, std::initializer_list<LogArg> args) const {
  // A line no sink takes and no capture records costs nothing: a server
  // logs a debug line per request that usually goes nowhere.
  auto& r = registry();
  bool wanted = r.captureCount.load(std::memory_order_acquire) > 0;
  for (const auto& sink : impl_->sinks()) wanted = wanted || sink->should_log(toSpd(level));
  if (!wanted) return;
  std::string message = formatLogMessage(fmt, args);
  // Captures see every line; the sinks see repeats of a warning summarised.
  RepeatLimiter::Verdict verdict;
  // Relies on the order of the enumerators. Lower levels keep the default verdict, which is to
  // write.
  if (level >= LogLevel::warning) {
    std::string kind = category_;
    kind += '\x1f';
    // The key uses the format, not the finished message, so lines that differ only in their
    // arguments share one limit.
    kind.append(fmt);
    verdict = repeatLimiter().admit(kind, RepeatLimiter::Clock::now());
  }
  if (!verdict.write) {
  } else if (verdict.heldBack > 0) {
    impl_->log(toSpd(level), "{}{}", message, heldBackNote(verdict.heldBack));
  } else {
    // The message is passed as an argument, never as the format, so braces in it stay plain text.
    impl_->log(toSpd(level), "{}", message);
  }
  reportQuietKinds(r);
  // Comes after the sinks because the message is moved into the record. A held-back line is
  // recorded too, without any note about repeats.
  if (r.captureCount.load(std::memory_order_acquire) > 0) {
    r.capture(LogRecord{level, subsystem_, category_, std::move(message)});
  }
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto& r = registry();
  std::lock_guard lock(r.captureMutex);
  r.captures.push_back(state_);
  // Raised under the same lock as the list, so a logger that sees the new count and takes the lock
  // finds the capture.
  ++r.captureCount;
}

LogCapture::~LogCapture() {
  auto& r = registry();
  std::lock_guard lock(r.captureMutex);
  // Removes this capture's state and any expired entries. Since capture() holds the same mutex,
  // nothing is appended once the destructor has the lock.
  std::erase_if(r.captures, [&](const std::weak_ptr<State>& w) {
    auto s = w.lock();
    return !s || s == state_;
  });
  --r.captureCount;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can go through it while other threads keep logging.
  return state_->records;
}

// An empty category selects the messages of every category.
std::vector<std::string> LogCapture::messages(std::string_view category) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->records)
    if (category.empty() || r.category == category) out.push_back(r.message);
  return out;
}

std::size_t LogCapture::count(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                [&](const LogRecord& r) { return r.message == message; }));
}

std::size_t LogCapture::countContaining(std::string_view part) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->records.begin(), state_->records.end(),
                    [&](const LogRecord& r) { return r.message.find(part) != std::string::npos; }));
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

void setBundleIdentifier(std::optional<std::string> identifier) {
  auto& r = registry();
  std::lock_guard lock(r.bundleMutex);
  r.bundleId = std::move(identifier);
}

std::optional<std::string> bundleIdentifier() {
  auto& r = registry();
  std::lock_guard lock(r.bundleMutex);
  return r.bundleId;
}

// Changes the one shared stderr sink, so it takes effect at once for loggers that already exist.
void setStderrLogLevel(LogLevel level) { registry().stderrSink->set_level(toSpd(level)); }

}  // namespace mirel::base
