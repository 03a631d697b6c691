// The PulseAudio fixture (scripts/ci/start-fixtures) is what the audio tests
// build on: its null sink is the default sink, and recording the default
// source returns exactly the samples written into the pipe-source FIFO.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string requiredEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A connected context on its own main loop. Waits are bounded so a missing
// or stuck daemon fails the test instead of hanging it.
class PulseClient {
 public:
  PulseClient() : loop_(pa_mainloop_new()), api_(pa_mainloop_get_api(loop_)) {
    context_ = pa_context_new(api_, "mirel-smoke");
  }
  ~PulseClient() {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  bool connect() {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
    return runUntil([&] {
      auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  std::string lastError() const { return pa_strerror(pa_context_errno(context_)); }
  pa_context* context() { return context_; }

  // Runs the loop until done() holds or the time limit passes.
  bool runUntil(const std::function<bool()>& done, int seconds = 20) {
    bool expired = false;
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), pa_usec_t(seconds) * PA_USEC_PER_SEC);
    pa_time_event* timer = api_->time_new(
        api_, &tv, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* flag) {
          *static_cast<bool*>(flag) = true;
        },
        &expired);
    while (!done() && !expired) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    api_->time_free(timer);
    return done();
  }

  // Waits for an operation that reports through its callback into `finished`.
  bool finish(pa_operation* op, const bool& finished) {
    if (!op) return false;
    bool ok = runUntil([&] { return finished; });
    pa_operation_unref(op);
    return ok;
  }

  pa_stream* stream_ = nullptr;

 private:
  pa_mainloop* loop_;
  pa_mainloop_api* api_;
  pa_context* context_;
};

struct ServerInfo {
  bool done = false;
  std::string defaultSink, defaultSource;
};

TEST(PulseFixture, NullSinkAndPipeSourceAreTheDefaults) {
  const std::string sinkName = requiredEnv("MIREL_TEST_NULL_SINK");
  const std::string sourceName = requiredEnv("MIREL_TEST_PIPE_SOURCE");
  ASSERT_FALSE(sinkName.empty() || sourceName.empty())
      << "run under scripts/ci/start-fixtures (source its env.sh)";

  PulseClient pulse;
  ASSERT_TRUE(pulse.connect()) << pulse.lastError();

  ServerInfo info;
  ASSERT_TRUE(pulse.finish(
      pa_context_get_server_info(
          pulse.context(),
          [](pa_context*, const pa_server_info* i, void* user) {
            auto* out = static_cast<ServerInfo*>(user);
            if (i) {
              out->defaultSink = i->default_sink_name ? i->default_sink_name : "";
              out->defaultSource = i->default_source_name ? i->default_source_name : "";
            }
            out->done = true;
          },
          &info),
      info.done));
  EXPECT_EQ(info.defaultSink, sinkName);
  EXPECT_EQ(info.defaultSource, sourceName);

  // And that sink really is a null sink, not a device that happens to share the name.
  struct SinkDriver {
    bool done = false;
    std::optional<std::string> driver;
  } sink;
  ASSERT_TRUE(pulse.finish(pa_context_get_sink_info_by_name(
                               pulse.context(), info.defaultSink.c_str(),
                               [](pa_context*, const pa_sink_info* i, int eol, void* user) {
                                 auto* out = static_cast<SinkDriver*>(user);
                                 if (i && i->driver) out->driver = i->driver;
                                 if (eol) out->done = true;
                               },
                               &sink),
                           sink.done));
  ASSERT_TRUE(sink.driver.has_value()) << "no sink named " << info.defaultSink;
  EXPECT_NE(sink.driver->find("module-null-sink"), std::string::npos) << *sink.driver;
}

// The FIFO's sample format as the fixture announces it.
std::optional<pa_sample_spec> pipeSpec() {
  const std::string format = requiredEnv("MIREL_TEST_PIPE_SOURCE_FORMAT");
  pa_sample_spec spec{};
  spec.format = pa_parse_sample_format(format.c_str());
  if (spec.format != PA_SAMPLE_FLOAT32LE && spec.format != PA_SAMPLE_S16LE) return std::nullopt;
  spec.rate = std::atoi(requiredEnv("MIREL_TEST_PIPE_SOURCE_RATE").c_str());
  spec.channels = std::atoi(requiredEnv("MIREL_TEST_PIPE_SOURCE_CHANNELS").c_str());
  if (!pa_sample_spec_valid(&spec)) return std::nullopt;
  return spec;
}

// Random, never-zero samples: no stale data left in the FIFO by an earlier
// run can look like them.
std::vector<uint8_t> distinctivePattern(const pa_sample_spec& spec, size_t frames) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<float> amplitude(0.05f, 0.9f);
  std::bernoulli_distribution negative(0.5);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < frames * spec.channels; ++i) {
    float v = amplitude(rng) * (negative(rng) ? -1.0f : 1.0f);
    if (spec.format == PA_SAMPLE_FLOAT32LE) {
      uint8_t raw[4];
      std::memcpy(raw, &v, 4);
      bytes.insert(bytes.end(), raw, raw + 4);
    } else {
      auto s = static_cast<int16_t>(v * 32767.0f);
      auto u = static_cast<uint16_t>(s);
      bytes.push_back(uint8_t(u & 0xff));
      bytes.push_back(uint8_t(u >> 8));
    }
  }
  return bytes;
}

TEST(PulseFixture, RecordingTheDefaultSourceReturnsThePipeSamplesExactly) {
  const std::string fifo = requiredEnv("MIREL_TEST_PIPE_SOURCE_FIFO");
  ASSERT_FALSE(fifo.empty()) << "run under scripts/ci/start-fixtures (source its env.sh)";
  const auto spec = pipeSpec();
  ASSERT_TRUE(spec.has_value()) << "unsupported pipe-source format in the environment";

  PulseClient pulse;
  ASSERT_TRUE(pulse.connect()) << pulse.lastError();

  pulse.stream_ = pa_stream_new(pulse.context(), "smoke-record", &*spec, nullptr);
  ASSERT_NE(pulse.stream_, nullptr) << pulse.lastError();
  const size_t frameBytes = pa_frame_size(&*spec);
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.fragsize = uint32_t(256 * frameBytes);
  // nullptr: the default source, as the capture code opens it.
  ASSERT_EQ(pa_stream_connect_record(pulse.stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY), 0)
      << pulse.lastError();
  ASSERT_TRUE(pulse.runUntil([&] {
    auto s = pa_stream_get_state(pulse.stream_);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  }));
  ASSERT_EQ(pa_stream_get_state(pulse.stream_), PA_STREAM_READY) << pulse.lastError();

  // Written only once the stream records. Samples written to the FIFO
  // earlier (by another test or run) may still come first, so the pattern
  // is searched for rather than expected at the start.
  const std::vector<uint8_t> pattern = distinctivePattern(*spec, 4000);
  {
    // Non-blocking open fails at once when the daemon is gone instead of
    // waiting for a reader; the write itself may block while the daemon drains.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo << ": " << std::strerror(errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size_t written = 0;
    while (written < pattern.size()) {
      ssize_t n = ::write(fd, pattern.data() + written, pattern.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += size_t(n);
    }
    int err = errno;
    ::close(fd);
    ASSERT_EQ(written, pattern.size()) << std::strerror(err);
  }

  std::vector<uint8_t> recorded;
  auto found = [&]() -> std::optional<size_t> {
    for (size_t at = 0; at + pattern.size() <= recorded.size(); at += frameBytes)
      if (std::memcmp(recorded.data() + at, pattern.data(), frameBytes) == 0) return at;
    return std::nullopt;
  };
  bool readFailed = false;
  pulse.runUntil([&] {
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(pulse.stream_) > 0) {
      if (pa_stream_peek(pulse.stream_, &data, &n) < 0) {
        readFailed = true;
        return true;
      }
      if (n == 0) break;
      if (data) {
        auto* p = static_cast<const uint8_t*>(data);
        recorded.insert(recorded.end(), p, p + n);
      }
      pa_stream_drop(pulse.stream_);
    }
    return found().has_value();
  });
  ASSERT_FALSE(readFailed) << pulse.lastError();
  const auto at = found();
  ASSERT_TRUE(at.has_value()) << "recorded " << recorded.size()
                              << " bytes, none starting with the pattern";
  const std::vector<uint8_t> got(recorded.begin() + *at, recorded.begin() + *at + pattern.size());
  EXPECT_EQ(got, pattern);
}

}  // namespace
