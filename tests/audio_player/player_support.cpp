/*
 * Makes the media files for the player tests, records what the sink plays, and runs the player's
 * main queue by hand. Sound goes from the player to the sink, and a parec child process sends the
 * sink's monitor through a pipe to a reader thread, which appends it to a buffer under a mutex.
 * Tests cut ranges out of that buffer and measure them for a tone or for silence. The fixture
 * installs a manual queue before it creates the service, so queued work and timers run only when a
 * test pumps them.
 */
#include "player_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>

extern char** environ;

namespace mirel::audio::test {

using namespace std::chrono_literals;

namespace {

void makeTone(const std::filesystem::path& out, double seconds) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=" +
                          std::to_string(seconds) + " -ac 1 -c:a aac '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
}

// 44-byte header of 16-bit mono 16 kHz PCM with an empty data chunk.
void makeZeroFrameWav(const std::filesystem::path& out) {
  // Little-endian bytes, lowest first: 36 becomes 24 00 00 00 in hex. The braces build the string
  // from a list of characters, so zero bytes are kept and don't end it.
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size of 36 counts what follows that field: 4 for "WAVE", 8 + 16 for the format chunk
  // and 8 for the data chunk's header. The byte rate is 16000 samples of 2 bytes, 32000.
  std::string h = "RIFF" + le32(36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) +
                  le16(2) + le16(16) + "data" + le32(0);
  mirel::test::writeFile(out, h);
}

}  // namespace

const MediaFiles& MediaFiles::get() {
  // Declared before the files so that the directory exists when they are made. Both statics are
  // set up once and last until the program ends.
  static mirel::test::TempDir dir;
  static const MediaFiles files = [] {
    MediaFiles f;
    f.tone2s = dir.path() / "tone.m4a";
    f.tone12_5s = dir.path() / "long.m4a";
    f.short03s = dir.path() / "short.m4a";
    f.zeroFrames = dir.path() / "empty.wav";
    f.notAudio = dir.path() / "notes.txt";
    f.missing = dir.path() / "missing.m4a";
    makeTone(f.tone2s, 2.0);
    makeTone(f.tone12_5s, 12.5);
    makeTone(f.short03s, 0.3);
    makeZeroFrameWav(f.zeroFrames);
    mirel::test::writeFile(f.notAudio, "These are meeting notes, not sound.\n");
    return f;
  }();
  return files;
}

std::filesystem::path MediaFiles::copyOf(const std::filesystem::path& file, const std::string& name) {
  // The copy lands beside the original in the shared directory and overwrites a file of the same
  // name, so the name must not be that of another media file.
  const auto target = file.parent_path() / name;
  std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

MonitorRecorder::MonitorRecorder() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const char* sink = std::getenv("MIREL_TEST_NULL_SINK");
  const std::string device = std::string("--device=") + (sink ? std::string(sink) + ".monitor" : "@DEFAULT_MONITOR@");
  std::vector<std::string> args{"parec", device, "--format=float32le", "--rate=16000", "--channels=1", "--raw",
                                "--latency-msec=20"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and stay
  // unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const int rc = posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the write end. If the parent kept this one open, read would not
  // see the end of the stream when parec exits, and the destructor would hang in join.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot start parec");
  }
  // Set before the thread starts, because the thread reads fd_ without a lock.
  fd_ = pipeFds[0];
  reader_ = std::jthread([this] {
    std::vector<char> carry;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      carry.insert(carry.end(), buf, buf + n);
      // A read may end inside a float. With 4095 bytes, 1023 floats are taken and the last 3 bytes
      // stay in carry for the next round.
      const std::size_t whole = carry.size() / sizeof(float);
      std::vector<float> got(whole);
      std::memcpy(got.data(), carry.data(), whole * sizeof(float));
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), got.begin(), got.end());
    }
  });
}

MonitorRecorder::~MonitorRecorder() {
  // The order matters: the signal ends parec, which closes the pipe, so the reader's read returns
  // 0 and join can finish. Only then is the descriptor closed, as the reader was using it, and the
  // child reaped.
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::size_t MonitorRecorder::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::vector<float> MonitorRecorder::samples(std::size_t from, std::size_t to) const {
  std::lock_guard lock(mutex_);
  // A range past the end is cut to what has arrived, and an empty or reversed one gives an empty
  // vector. The caller gets a copy and needs no lock.
  to = std::min(to, samples_.size());
  if (from >= to) return {};
  return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.begin() + static_cast<std::ptrdiff_t>(to)};
}

bool MonitorRecorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Correlates x with a cosine and a sine of the given frequency. The hypotenuse of both sums
// doesn't depend on the phase, and the factor 2 / N turns it into an amplitude: a sine of 0.1 over
// whole periods gives 0.1. If the tone fills only half of x, the result is about half as large.
double toneAmplitude(const std::vector<float>& x, double hz) {
  if (x.empty()) return 0;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

float peak(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::abs(v));
  return p;
}

void PlayerTest::SetUp() {
  // A skip leaves both pointers null and the test body doesn't run. TearDown still does, and must
  // cope with that.
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio daemon (scripts/ci/start-fixtures starts one)";
  MediaFiles::get();
  queue_ = std::make_shared<base::ManualMainQueue>();
  base::MainQueue::setShared(queue_);
  player_ = AudioPlayerService::create();
}

void PlayerTest::TearDown() {
  // The reverse of SetUp: the test's hold on the service is dropped while the queue is still
  // installed.
  player_.reset();
  base::MainQueue::setShared(nullptr);
}

bool PlayerTest::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    queue_->runPending();
    // Checked right after the queue has run and before the deadline, so the condition is tested at
    // least once, even with a timeout of zero.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
    // The queue's clock moves 100 ms for about 20 ms of real sleep, so timers fire more often than
    // in real time, while the audio itself keeps its real pace.
    queue_->advance(100ms);
  }
}

}  // namespace mirel::audio::test
