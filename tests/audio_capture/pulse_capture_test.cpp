// The providers against the private PulseAudio daemon of scripts/ci: a pipe
// source of our own (s16le, 48 kHz, stereo, fed through its FIFO) as the
// microphone, the null sink's monitor as system audio, paplay as the other
// applications. Without a daemon these fail under CI=true and skip elsewhere.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "audio/audio_capture_service.h"
#include "audio/audio_source_manager.h"
#include "audio/mixed_audio_capture_service.h"
#include "audio/system_audio_capture_service.h"
#include "capture_fakes.h"
#include "platform/audio/audio_converter.h"
#include "support/pipe_source.h"
#include "support/temp_env.h"
#include "support/tone_wav.h"

// POSIX leaves this declaration to the program; Player passes it on so that paplay inherits the
// environment, including whatever leads it to the daemon.
extern char** environ;

namespace mirel::audio::test {
namespace {

using Kind = AudioCaptureProviderError::Kind;
using Mode = SystemAudioCaptureService::CaptureMode;

// Returns stdout and stderr together, so an empty result also means the command printed no error
// message. If the shell cannot be started the result is empty too, and status keeps its old value.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Waits for the command to end. The value is a wait status as from waitpid, not a plain exit
  // code.
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

// |<x, e^{iwt}>| / sqrt(N * sum x^2): about 0.707 for a pure tone at hz, near 0
// for a tone elsewhere.
double toneCorrelation(const float* x, std::size_t n, double hz) {
  // The rate is fixed at 16 kHz, that of the captured samples. For a sine of amplitude A the sum
  // reaches A * N / 2 and the energy A * A * N / 2, so the quotient is 1 / sqrt(2) whatever the
  // loudness.
  std::complex<double> acc = 0;
  double energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += double(x[i]) * std::polar(1.0, -2 * M_PI * hz * double(i) / 16000.0);
    energy += double(x[i]) * x[i];
  }
  // A silent window has no energy and would divide zero by zero; it counts as carrying no tone.
  return energy > 0 ? std::abs(acc) / std::sqrt(double(n) * energy) : 0.0;
}

// True when some window of `window` samples carries every tone above `floor`.
bool someWindowCarries(const std::vector<float>& s, std::initializer_list<double> tones, double floor = 0.2,
                       std::size_t window = 3200) {
  // Windows of 3200 samples (200 ms) overlap by half, so a tone lasting 4800 samples fills at
  // least one of them wherever it begins. Input shorter than one window gives false.
  for (std::size_t start = 0; start + window <= s.size(); start += window / 2) {
    bool all = true;
    // Two equally loud tones share the energy and score about 0.5 each instead of 0.707, which is
    // why the default floor is well below that. A floor of 0.5 asks for a window that one tone
    // dominates.
    for (double hz : tones) all = all && toneCorrelation(s.data() + start, window, hz) > floor;
    if (all) return true;
  }
  return false;
}

// Kills one source output, as `pacmd kill-source-output` would (pactl has no
// such command). True when the server accepted it.
bool killSourceOutput(std::uint32_t index) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "mirel-test-killer");
  int result = -1;  // -1 pending, 0 refused, 1 done
  // NOAUTOSPAWN keeps the client library from launching a daemon of its own when none answers. The
  // connection is only begun here; the loop below carries it through.
  bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pa_operation* op = nullptr;
  // Iterating without blocking and sleeping 1 ms between rounds keeps the deadline effective even
  // when the server never answers.
  while (ok && result < 0 && std::chrono::steady_clock::now() < deadline) {
    if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
    const pa_context_state_t state = pa_context_get_state(context);
    // False once the context has failed or terminated; the states on the way to ready still count
    // as good.
    if (!PA_CONTEXT_IS_GOOD(state)) break;
    // The check on op sends the request once, although the context stays ready in later rounds.
    if (state == PA_CONTEXT_READY && !op) {
      op = pa_context_kill_source_output(
          context, index, [](pa_context*, int success, void* r) { *static_cast<int*>(r) = success ? 1 : 0; },
          &result);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Released from the inside out: the context works through the loop's API, so the loop has to go
  // last.
  if (op) pa_operation_unref(op);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result == 1;
}

// A paplay run, ended (by its pid) when the object goes.
class Player {
 public:
  Player(const std::filesystem::path& file, const std::string& applicationId) {
    std::string property = "--property=application.id=" + applicationId;
    std::string path = file.string();
    // The argument array needs writable char pointers, hence data() on local strings. They only
    // have to live until the spawn returns, because the child gets its own copy.
    char* argv[] = {const_cast<char*>("paplay"), property.data(), path.data(), nullptr};
    // posix_spawnp reports failure through its return value and may leave the pid unspecified, so
    // it is set back to -1 for started() and the destructor.
    if (posix_spawnp(&pid_, "paplay", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Player() {
    // Not just a shortcut: kill with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child. If paplay has already finished, its pid stays reserved until this wait, so
    // the signal above cannot hit an unrelated process.
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class PulseCapture : public MainQueueFixture {
 protected:
  void SetUp() override {
    MainQueueFixture::SetUp();
    // Both FAIL and GTEST_SKIP return from SetUp and keep the test body from running, but TearDown
    // is still called.
    if (!mirel::test::PipeSource::daemonPresent()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "no PulseAudio daemon: run under scripts/ci/start-fixtures";
      GTEST_SKIP() << "no PulseAudio daemon (scripts/ci/start-fixtures starts one)";
    }
    // Our own microphone: 48 kHz stereo 16-bit, so conversion and the
    // first-channel rule run against the real server.
    source_.emplace(mirel::test::PipeSource::Format{"s16le", 48000, 2}, mirel::test::PipeSource::Role::namedOnly);
    ASSERT_TRUE(source_->loaded()) << source_->error();
  }
  void TearDown() override {
    // Harmless on an empty optional, which is the state after a skipped or failed SetUp.
    source_.reset();
    MainQueueFixture::TearDown();
  }

  // Captures the pipe source by name, so the result does not depend on which source the daemon has
  // as its default.
  std::shared_ptr<AudioCaptureService> microphone() {
    return AudioCaptureService::create({nullptr, nullptr, CaptureTarget::namedSource(source_->name())});
  }

  // Writes interleaved stereo floats as s16le into the FIFO.
  void writeMic(const std::vector<float>& interleaved) {
    // Scaling by 32768 turns 0.5 into 16384. The upper clamp is 32767 / 32768 because 1.0 would
    // give 32768, one more than an int16 can hold.
    std::vector<std::int16_t> pcm(interleaved.size());
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(interleaved[i], -1.0f, 32767.0f / 32768) * 32768));
    ASSERT_TRUE(source_->write(pcm.data(), pcm.size() * sizeof(std::int16_t)));
  }

  // 1 s at 48 kHz: a 0.5 sine at 440 Hz on one channel.
  static std::vector<float> oneSecond(int channel) {
    // The other channel stays zero, so a test can tell which of the two the provider reads.
    std::vector<float> out(48000 * 2, 0.0f);
    for (std::size_t f = 0; f < 48000; ++f)
      out[f * 2 + channel] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * double(f) / 48000));
    return out;
  }
  // The stream converter holds back its filter delay, so one second does not simply give 16,000
  // samples. Running the same conversion here yields the exact count a provider should deliver.
  static std::size_t convertedLength(const std::vector<float>& in) {
    // The stream as the server hands it over: 16-bit values as floats.
    std::vector<float> quantised(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      quantised[i] = std::lround(std::clamp(in[i], -1.0f, 32767.0f / 32768) * 32768) / 32768.0f;
    platform::audio::AudioConverter c(48000, 2, platform::audio::AudioConverter::Mode::stream);
    return c.convert(quantised.data(), in.size() / 2).size();
  }

  mirel::test::TempDir dir_;
  // Optional because it can only be created once SetUp has found a daemon.
  std::optional<mirel::test::PipeSource> source_;
};

TEST_F(PulseCapture, MicrophoneLeftChannelGivesBlocksAt440HzWithTheirLevels) {
  auto mic = microphone();
  Recorder rec;
  rec.attach(*mic);
  mic->prepare();
  mic->startCapture();
  const auto signal = oneSecond(0);
  writeMic(signal);
  const std::size_t expected = convertedLength(signal);
  // Waits for at least the expected count; equality is checked after the stop, so surplus samples
  // are noticed as well.
  ASSERT_TRUE(waitFor([&] { return rec.sampleCount() >= expected; })) << rec.sampleCount() << " of " << expected;
  mic->stopCapture();
  // Read before deliver(), so it has to be complete at the stop even while blocks are still queued
  // for the recorder.
  const auto captured = mic->getCapturedSamples();
  deliver();
  EXPECT_EQ(rec.sampleCount(), expected);
  EXPECT_EQ(captured, rec.joined());

  ASSERT_FALSE(rec.order.empty());
  EXPECT_EQ(rec.order.front(), 'L');
  EXPECT_EQ(rec.order.find("LL"), std::string::npos) << "every level is followed by its block(s)";
  std::size_t blockIndex = 0, levelIndex = 0, checked = 0;
  // Walks the event string in groups: one L, then the run of B after it. The inner loop advances
  // i, and the block sizes are added up because one level can cover several blocks.
  for (std::size_t i = 0; i < rec.order.size();) {
    ASSERT_EQ(rec.order[i], 'L');
    const float level = rec.levels[levelIndex++];
    std::size_t samples = 0;
    for (++i; i < rec.order.size() && rec.order[i] == 'B'; ++i) samples += rec.blocks[blockIndex++].size();
    // Long enough chunks hold whole periods: their RMS is the sine's.
    if (samples >= 200) {
      // The RMS of a 0.5 sine is 0.5 / sqrt(2) = 0.354. One period of 440 Hz is about 36 samples
      // at 16 kHz, so shorter chunks could stray from it.
      EXPECT_NEAR(level, 0.354, 0.01);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
  for (const auto& b : rec.blocks) EXPECT_LE(b.size(), 1600u);
  const auto all = rec.joined();
  ASSERT_GE(all.size(), 8000u);
  // The first 2000 samples are left out to get past the onset. The 6000 after them last 375 ms,
  // which is 165 whole periods of 440 Hz and 375 of 1000 Hz, so the absent tone cancels to nearly
  // zero.
  EXPECT_GT(toneCorrelation(all.data() + 2000, 6000, 440), 0.6);
  EXPECT_LT(toneCorrelation(all.data() + 2000, 6000, 1000), 0.05);
}

TEST_F(PulseCapture, MicrophoneRightChannelOnlyIsNearSilence) {
  auto mic = microphone();
  Recorder rec;
  rec.attach(*mic);
  // Started without prepare(), which is therefore optional.
  mic->startCapture();
  const auto signal = oneSecond(1);
  writeMic(signal);
  const std::size_t expected = convertedLength(signal);
  ASSERT_TRUE(waitFor([&] { return rec.sampleCount() >= expected; }));
  mic->stopCapture();
  deliver();
  for (float level : rec.levels) EXPECT_LT(level, 1e-3);
  for (const auto& b : rec.blocks)
    for (float v : b) ASSERT_LT(std::fabs(v), 1e-3);
}

TEST_F(PulseCapture, MicrophoneSampleCountDoesNotDependOnHowTheDataArrives) {
  const auto signal = oneSecond(0);
  const std::size_t expected = convertedLength(signal);
  auto mic = microphone();
  Recorder rec;
  rec.attach(*mic);
  mic->startCapture();
  // 48000 / 960 is exactly 50, so the last slice ends at the end of the signal.
  for (std::size_t f = 0; f < 48000; f += 960)  // 20 ms pieces
    writeMic(std::vector<float>(signal.begin() + f * 2, signal.begin() + (f + 960) * 2));
  ASSERT_TRUE(waitFor([&] { return rec.sampleCount() >= expected; }));
  mic->stopCapture();
  deliver();
  EXPECT_EQ(rec.sampleCount(), expected) << "the same as one write of the whole second";
  EXPECT_EQ(mic->getCapturedSamples(), rec.joined());
}

TEST_F(PulseCapture, SystemAudioCarriesWhatPlays) {
  auto service = SystemAudioCaptureService::create(Mode::systemAudio());
  Recorder rec;
  rec.attach(*service);
  service->prepare();
  service->startCapture();
  // An idle monitor starts late and drops what played before: wait for it.
  ASSERT_TRUE(waitFor([&] { return !rec.blocks.empty(); })) << "no first block from the monitor";
  mirel::test::writeToneWav(dir_.path() / "tone.wav", 1000, 6);
  Player player(dir_.path() / "tone.wav", "b");
  ASSERT_TRUE(player.started());
  // The recorder keeps everything since the start, so windows from before the tone are silent or
  // partial; one that the tone dominates is enough.
  ASSERT_TRUE(waitFor([&] { return someWindowCarries(rec.joined(), {1000}, 0.5); }));
  EXPECT_TRUE(rec.errors.empty());
  service->stopCapture();
}

TEST_F(PulseCapture, OneApplicationIsCapturedWithoutTheOther) {
  mirel::test::writeToneWav(dir_.path() / "a.wav", 440, 6);
  mirel::test::writeToneWav(dir_.path() / "b.wav", 1000, 6);
  Player a(dir_.path() / "a.wav", "a");
  Player b(dir_.path() / "b.wav", "b");
  auto backend = makePulseCaptureBackend();
  // An application is looked up among the streams playing at set-up time, so both players must be
  // known to the server before the capture starts.
  ASSERT_TRUE(waitFor([&] { return backend->content().streams.size() >= 2; }));

  auto service = SystemAudioCaptureService::create(Mode::application("a"));
  Recorder rec;
  rec.attach(*service);
  service->startCapture();
  ASSERT_TRUE(waitFor([&] { return someWindowCarries(rec.joined(), {440}, 0.5); }));
  service->stopCapture();
  deliver();
  const auto all = rec.joined();
  // Highest share of the other application's tone, taken only over windows in which the captured
  // one is clearly present; silent stretches would prove nothing.
  double worst = 0;
  for (std::size_t start = 0; start + 3200 <= all.size(); start += 1600) {
    if (toneCorrelation(all.data() + start, 3200, 440) > 0.5)
      worst = std::max(worst, toneCorrelation(all.data() + start, 3200, 1000));
  }
  EXPECT_LT(worst, 0.1);
}

TEST_F(PulseCapture, AnUnknownApplicationReportsDeviceNotAvailable) {
  auto service = SystemAudioCaptureService::create(Mode::application("no-such-application"));
  Recorder rec;
  rec.attach(*service);
  service->startCapture();
  // startCapture() returns normally here, since the lookup happens during the set-up; the failure
  // arrives later through the error callback.
  ASSERT_TRUE(waitFor([&] { return !rec.errors.empty(); }));
  EXPECT_EQ(rec.errors[0].kind(), Kind::deviceNotAvailable);
  EXPECT_FALSE(service->isCapturing());
}

TEST_F(PulseCapture, AKilledStreamReportsCaptureFailed) {
  auto service = SystemAudioCaptureService::create(Mode::systemAudio());
  Recorder rec;
  rec.attach(*service);
  service->startCapture();
  // The stream exists on the server only when the set-up is over; listing earlier could find
  // nothing to kill.
  ASSERT_TRUE(waitFor([&] { return !service->isSettingUp(); }));
  std::istringstream outputs(run("pactl list short source-outputs"));
  std::string line;
  int killed = 0;
  while (std::getline(outputs, line)) {
    if (line.empty()) continue;
    // Each line begins with the stream's index, and stoul stops at the first character after the
    // digits. Every recording stream on the daemon is killed, which is acceptable only because the
    // daemon is private.
    EXPECT_TRUE(killSourceOutput(static_cast<std::uint32_t>(std::stoul(line)))) << line;
    ++killed;
  }
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(waitFor([&] { return !rec.errors.empty(); }));
  EXPECT_EQ(rec.errors[0].kind(), Kind::captureFailed);
  EXPECT_FALSE(service->isCapturing());
  service->stopCapture();  // nothing left to do
  deliver();
  // The stop after the failure must not add a second error.
  EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(PulseCapture, StartThenImmediateStopLeavesNothingRunning) {
  auto service = SystemAudioCaptureService::create(Mode::systemAudio());
  Recorder rec;
  rec.attach(*service);
  service->startCapture();
  service->stopCapture();
  ASSERT_TRUE(waitFor([&] { return !service->isSettingUp(); }));
  // An error message from pactl would also land in this string and fail the comparison, so an
  // unreachable server cannot pass as an empty list.
  EXPECT_EQ(run("pactl list short source-outputs"), "");
  deliver();
  EXPECT_TRUE(rec.blocks.empty());
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PulseCapture, MixedCaptureCarriesMicrophoneAndSystemAudio) {
  auto mixer = MixedAudioCaptureService::create(
      {microphone(), SystemAudioCaptureService::create(Mode::systemAudio()), nullptr});
  Recorder rec;
  rec.attach(*mixer);
  mixer->prepare();
  mixer->startCapture();
  mirel::test::writeToneWav(dir_.path() / "b.wav", 1000, 6);
  Player player(dir_.path() / "b.wav", "b");
  // A microphone in real time: 20 ms every 20 ms.
  std::atomic<bool> done{false};
  // Fed from a second thread because waitFor occupies this one. Until the join below nothing may
  // return from the test: destroying a thread that is still joinable ends the process, so the
  // outcome is kept in a variable and checked afterwards.
  std::thread speaker([&] {
    const auto second = oneSecond(0);
    // At most 300 pieces of 20 ms, about 6 seconds; done ends it sooner.
    for (int piece = 0; piece < 300 && !done; ++piece) {
      // Starts over after 50 pieces. One second holds 440 whole periods, so the tone continues
      // without a jump.
      const std::size_t f = (piece % 50) * 960;
      writeMic(std::vector<float>(second.begin() + f * 2, second.begin() + (f + 960) * 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool both = waitFor([&] { return someWindowCarries(rec.joined(), {440, 1000}); });
  done = true;
  speaker.join();
  mixer->stopCapture();
  deliver();
  EXPECT_TRUE(both);
  EXPECT_TRUE(rec.errors.empty());
}

// The system-audio permission asks the real sound server: granted while it
// answers with a sink to monitor, denied when no server is there.
TEST_F(PulseCapture, SystemAudioPermissionAsksTheSoundServer) {
  mirel::test::TempDir settingsDir;
  base::SettingsStore store{settingsDir.path() / "settings.json"};
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable);
    AudioSourceManager::Dependencies d;
    d.store = &store;
    if (!reachable) {
      // The socket path lies in the test's own directory, where no server listens. The path is
      // copied into the lambda, so it does not refer back to the fixture.
      d.makeBackend = [dir = dir_.path()] {
        return std::shared_ptr<CaptureBackend>(makePulseCaptureBackend({"unix:" + (dir / "no-server").string()}));
      };
    }
    AudioSourceManager manager(std::move(d));
    EXPECT_EQ(manager.permissionStatus(session::AudioSource::systemAudio),
              reachable ? AudioSourceManager::PermissionStatus::granted : AudioSourceManager::PermissionStatus::denied);
  }
}

}  // namespace
}  // namespace mirel::audio::test

