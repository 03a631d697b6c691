// Screen movies and screenshots of the fixtures' Xvfb (1280 x 800) with the
// sound of the fixtures' PulseAudio null sink; ffprobe, ffmpeg and identify
// read what we wrote.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/logging.h"
#include "base/settings_store.h"
#include "base/thread_main_queue.h"
#include "platform/screen/frame_grabber.h"
#include "screen/screen_movie_recorder.h"
#include "screen/screen_recording_error.h"
#include "screen/screen_recording_service.h"
#include "screen/screenshot_series.h"
#include "platform/media/jpeg_writer.h"
#include "screen_test_support.h"
#include "support/temp_env.h"
#include "support/tone_wav.h"
#include "x_test_client.h"

extern char** environ;

namespace mirel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, ended (by its pid) when the object goes.
class Child {
 public:
  // Taken by value because argv points into these strings, which have to live and stay in place
  // until the spawn returns. The list must end with a null pointer. A failed spawn leaves pid_ at
  // -1, which started() reports and end() ignores.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { end(SIGTERM); }
  // Signals the child, then waits until it is gone, so no zombie stays behind. Clearing pid_ makes
  // a later call, such as the destructor's after an explicit end, do nothing instead of signalling
  // a pid that may have been reused.
  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Counts the recording streams of every client on the sound server, so it only means something
// when compared with an earlier count.
int sourceOutputs() {
  const std::string out = test::commandOutput("pactl list short source-outputs 2>/dev/null | wc -l");
  return std::atoi(out.c_str());
}

// Linux keeps one entry per thread of the process in this directory.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double meanVolumeDb(const fs::path& file) {
  const std::string out = test::commandOutput("ffmpeg -v info -i '" + file.string() +
                                              "' -map 0:a -af volumedetect -f null - 2>&1 | grep mean_volume");
  const auto colon = out.find("mean_volume:");
  // "mean_volume:" is 12 characters long, so the number is read from just behind it. -200 stands
  // for no reading and fails a lower bound such as -30.
  return colon == std::string::npos ? -200 : std::atof(out.c_str() + colon + 12);
}

class ScreenDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !platform::screen::x11DisplayAvailable() || !std::getenv("PULSE_SERVER")) {
      // In CI missing fixtures are a failure, since a skip there would let the run pass with none
      // of these tests done. Elsewhere the test is skipped.
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "no X display or sound server: run under scripts/ci/start-fixtures";
      GTEST_SKIP() << "no X display or sound server (scripts/ci/start-fixtures starts them)";
    }
    // The painter is a member, built before SetUp runs, so a display it could not use only comes
    // to light here.
    ASSERT_TRUE(painted_.ok());
  }

  // A movie of `seconds`, the screen changing at `hz` for `changing` seconds first.
  fs::path record(int fps, platform::media::VideoQuality quality, double seconds, double changing, int hz = 120,
                  bool busy = false) {
    screen::ScreenRecordingService service;
    service.configure(fps, quality);
    // The counter gives each movie of a test its own name in the shared folder.
    const fs::path file = dir_.path() / ("movie_" + std::to_string(++movies_) + ".mp4");
    painted_.animate(hz, busy);
    // Taken before the start call, so the measured time includes the start-up and can serve as an
    // upper bound for the movie's length.
    const auto began = std::chrono::steady_clock::now();
    service.startRecording(file);
    std::this_thread::sleep_for(std::chrono::duration<double>(changing));
    painted_.stopAnimation();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - changing));
    EXPECT_EQ(service.stopRecording(), file);
    lastWallSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Read after the stop, when the figures are final, and before the service goes with this
    // scope.
    lastStatistics_ = service.statistics();
    return file;
  }

  test::TempDir dir_;
  test::PaintedScreen painted_;
  int movies_ = 0;
  screen::ScreenRecordingService::Statistics lastStatistics_;
  double lastWallSeconds_ = 0;  // from the start call to the stop's return
};

TEST_F(ScreenDesktop, AMovieOfTheScreenCarriesTheDesktopSound) {
  const fs::path wav = dir_.path() / "tone.wav";
  mirel::test::writeToneWav(wav, 440, 20, 12000);
  Child player({"paplay", wav.string()});
  ASSERT_TRUE(player.started());
  // Gives paplay time to connect, so the tone is already sounding when the recording begins.
  std::this_thread::sleep_for(300ms);
  // Changing for a second, then still for the last two: the movie still
  // lasts until the stop.
  const fs::path movie = record(30, platform::media::VideoQuality::medium, 3.0, 1.0);
  const std::string brand = test::commandOutput("ffprobe -v error -show_entries format_tags=major_brand -of csv=p=0 '" +
                                                movie.string() + "'");
  EXPECT_EQ(brand.substr(0, 2), "qt");
  EXPECT_EQ(test::probe(movie, "-select_streams v:0", "stream=codec_name,width,height,pix_fmt"),
            "h264\n1280\n800\nyuv420p");
  EXPECT_EQ(test::probe(movie, "-select_streams v:0", "stream=color_space,color_transfer,color_primaries"),
            "bt709\nbt709\nbt709");
  EXPECT_EQ(test::probe(movie, "-select_streams a:0", "stream=codec_name,sample_rate,channels"), "aac\n48000\n2");
  // 3 s asked; a loaded machine may wake the stop late, never early, so the
  // upper bound is the time the calls really took.
  const double upper = std::max(3.3, lastWallSeconds_ + 0.05);
  // The container and the picture stream are measured separately: sound could carry the container
  // to the full length even if the pictures ended when the screen went still.
  for (const char* select : {"", "-select_streams v:0"}) {
    const double seconds = test::probeNumber(movie, select, std::string(*select ? "stream" : "format") + "=duration");
    EXPECT_GE(seconds, 2.7) << select;
    EXPECT_LE(seconds, upper) << select;
  }
  EXPECT_GT(meanVolumeDb(movie), -30.0) << "the tone is in the movie";
  // The screen is still for two of the three seconds, about 60 ticks at 30 fps. Half of them is
  // enough here, which leaves room for a slow machine.
  EXPECT_GT(lastStatistics_.idleFrames, 30) << "the still screen adds no pictures";
}

TEST_F(ScreenDesktop, FrameRatesAndQualitiesShapeTheMovie) {
  // A machine too busy to encode drops pictures at 60 fps; that is the
  // recorder coping, not a wrong frame rate. Measure again a few times, and
  // if it stays busy, count the pictures it had to drop as asked for.
  long at15 = 0, at60 = 0;
  screen::ScreenRecordingService::Statistics stats15, stats60;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The screen changes at the default 120 Hz, faster than both frame rates, so each tick should
    // find something new: about 30 pictures in 2 s at 15 fps and 120 at 60 fps.
    at15 = test::countVideoFrames(record(15, platform::media::VideoQuality::medium, 2.0, 2.0));
    stats15 = lastStatistics_;
    at60 = test::countVideoFrames(record(60, platform::media::VideoQuality::medium, 2.0, 2.0));
    stats60 = lastStatistics_;
    // Only a pair without any drops ends the loop early. Otherwise the counts and statistics of
    // the last attempt are the ones used below.
    if (stats15.droppedFrames + stats15.droppedTicks + stats60.droppedFrames + stats60.droppedTicks == 0) break;
  }
  // Also keeps the ratio below from dividing by zero.
  ASSERT_GT(at15, 0);
  const double asked15 = static_cast<double>(at15 + stats15.droppedFrames + stats15.droppedTicks);
  // Dropped pictures and ticks count as asked for: 100 pictures with 20 dropped still make 120,
  // and 120 / 30 gives the expected 4.
  const double asked60 = static_cast<double>(at60 + stats60.droppedFrames + stats60.droppedTicks);
  const double ratio = asked60 / asked15;
  EXPECT_NEAR(ratio, 4.0, 0.8) << at15 << " and " << at60 << " pictures; ticks " << stats15.ticks << "/"
                                << stats60.ticks << ", dropped ticks " << stats15.droppedTicks << "/"
                                << stats60.droppedTicks << ", dropped pictures " << stats15.droppedFrames << "/"
                                << stats60.droppedFrames << ", idle " << stats15.idleFrames << "/" << stats60.idleFrames;

  std::vector<double> rates;
  for (auto q : {platform::media::VideoQuality::low, platform::media::VideoQuality::medium,
                 platform::media::VideoQuality::high})
    rates.push_back(test::probeNumber(record(30, q, 2.0, 2.0, 30, true), "-select_streams v:0", "stream=bit_rate"));
  // The rates are in the order low, medium, high, and come from the picture stream, so the sound
  // does not blur the comparison.
  EXPECT_LT(rates[0], rates[1]);
  EXPECT_LT(rates[1], rates[2]);
}

TEST_F(ScreenDesktop, AStopDuringAPendingStartLeavesNoCaptureBehind) {
  auto queue = std::make_shared<base::ThreadMainQueue>();
  base::SettingsStore settings(std::nullopt);
  screen::ScreenMovieRecorder::Deps deps;
  // The recorder gets a plain pointer, so settings is declared before it and therefore destroyed
  // after it.
  deps.settings = &settings;
  deps.queue = queue;
  deps.sessionsDirectory = [this] { return std::optional<fs::path>(dir_.path() / "sessions"); };
  screen::ScreenMovieRecorder recorder(deps);
  // Both counts are taken once the queue and the recorder exist but before anything records, so
  // what they run all the time is in the baseline. The animation starts after this and stops
  // before the second count, which keeps it out of the comparison.
  const int outputs = sourceOutputs();
  const int threads = threadCount();
  const auto id = base::Uuid::random();
  painted_.animate(60);
  auto start = std::async(std::launch::async, [&] { return recorder.startRecording(id, true); });
  while (!recorder.isRecording()) std::this_thread::yield();
  // isRecording() turns true while the start call may still be at work on the other thread, so
  // this stop can meet a start that is only half done. Both calls must then name the same movie.
  const auto stopped = recorder.stopRecording();
  const fs::path movie = start.get();
  painted_.stopAnimation();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->movie, movie);
  EXPECT_TRUE(fs::exists(movie));
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_EQ(sourceOutputs(), outputs) << "no sound capture of ours left";
  EXPECT_EQ(threadCount(), threads) << "no grab, writer or sound thread left";
}

TEST_F(ScreenDesktop, AScreenshotHoldsTheScreensPixels) {
  painted_.fill(0xc86432);  // r 200, g 100, b 50
  const screen::ScreenImage image = screen::ScreenshotSeries::captureX11();
  ASSERT_EQ(image.width, 1280);
  ASSERT_EQ(image.height, 800);
  const fs::path file = dir_.path() / "screenshot_001.jpg";
  platform::media::writeJpeg(image.pixels.data(), image.width, image.height, image.stride, 85, file);
  EXPECT_EQ(test::commandOutput("identify -format '%m %w %h' '" + file.string() + "'"), "JPEG 1280 800");
  // The average colour, away from the pointer drawn in at the centre.
  const std::string mean = test::commandOutput("convert '" + file.string() +
                                               "' -crop 400x300+0+0 -resize 1x1! -depth 8 -format "
                                               "'%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:");
  // The crop reaches to 400,300, short of the screen's centre at 640,400. Shrinking it to one
  // pixel averages it, so mean holds three whole numbers such as "200 100 50".
  int r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(mean.c_str(), "%d %d %d", &r, &g, &b), 3) << mean;
  // JPEG is lossy, so the colours only have to come within 6 of 255 levels.
  EXPECT_NEAR(r, 200, 6);
  EXPECT_NEAR(g, 100, 6);
  EXPECT_NEAR(b, 50, 6);
}

// A display of our own that goes away mid-recording: the movie so far stays.
TEST_F(ScreenDesktop, AKilledDisplayLeavesAPlayableMovie) {
  const fs::path displayFile = dir_.path() / "display";
  // exec replaces the shell with Xvfb, so the pid held by Child is the server's own and the later
  // SIGKILL hits it, not a shell around it. With -displayfd the server picks a free display and
  // writes its number to descriptor 3, here the file.
  Child xvfb({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>'" + displayFile.string() + "'"});
  ASSERT_TRUE(xvfb.started());
  std::string number;
  // Waits up to 200 x 50 ms = 10 s. The file is opened afresh each round, as it may be missing or
  // still empty at first.
  for (int i = 0; i < 200 && number.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(displayFile);
    std::getline(in, number);
  }
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;
  // The service is given no display name, so this has to be set before it starts for it to record
  // the private server and not the fixture's.
  test::ScopedEnv env("DISPLAY", display);
  test::PaintedScreen privatePainted(display.c_str());
  ASSERT_TRUE(privatePainted.ok());

  base::LogCapture logs;
  screen::ScreenRecordingService service;
  const fs::path movie = dir_.path() / "recording_001.mp4";
  privatePainted.animate(60);
  service.startRecording(movie);
  std::this_thread::sleep_for(1500ms);
  // SIGKILL gives the server no chance to say goodbye to its clients; the capture only sees its
  // connection break.
  xvfb.end(SIGKILL);
  privatePainted.stopAnimation();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The capture ends by itself, apart from this thread, so the log is the sign that the movie has
  // been closed. Asking for the stop earlier could meet a capture that is still running.
  while (logs.countContaining("Unfinished screen recording kept") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.countContaining("Stream stopped with error"), 1u);
  try {
    service.stopRecording();
    FAIL() << "the stop of an ended capture succeeded";
  } catch (const screen::ScreenRecordingError& e) {
    EXPECT_EQ(e.code(), screen::ScreenRecordingError::Code::notRecording);
  }
  ASSERT_TRUE(fs::exists(movie));
  EXPECT_EQ(test::probe(movie, "-select_streams v:0", "stream=codec_name,width,height"), "h264\n640\n480");
  // About 1.5 s passed before the kill. The bounds allow for a slow start on one side and a late
  // wake-up on the other.
  const double duration = test::probeNumber(movie, "-select_streams v:0", "stream=duration");
  EXPECT_GT(duration, 1.0);
  EXPECT_LT(duration, 2.5);
}

}  // namespace
}  // namespace mirel
