// Screen recording and screenshots at the display's full size: a full-screen
// animation (a forked X client, so its drawing is not counted) recorded at
// 30 fps; dropped ticks, CPU cores used on average, resident memory over
// time; then the time of one screenshot (grab, JPEG, write).
// Run it through bench/screen/run.sh, which gives it its own 1920x1080 Xvfb,
// or bench/screen/run-wayland.sh, which runs it in the Wayland test bed at
// 1920x1080: the same animation (on XWayland) then comes through the
// ScreenCast portal's PipeWire stream, and no screenshot is timed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/session_type.h"
#include "platform/media/jpeg_writer.h"
#include "platform/screen/frame_grabber.h"
#include "screen/screen_recording_service.h"
#include "x_test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// User plus system time of this process, summed over its threads. RUSAGE_SELF leaves out children,
// which keeps the forked painter out of the figure.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// Finds the VmRSS line and parses from just after its six-character label; strtol skips the
// padding and stops at the unit. Returns 0 if the line can't be read.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 12 seconds, because the code below reads the tenth sample and needs a non-empty range
  // after it. An argument that isn't a number becomes 0 and so also runs for 12.
  const int seconds = argc > 1 ? std::max(12, std::atoi(argv[1])) : 60;
  if (!mirel::platform::screen::x11DisplayAvailable()) {
    std::fprintf(stderr, "screen_bench: no X display (run bench/screen/run.sh)\n");
    return 2;
  }
  // Forked before the recording service exists, so the child starts without its threads or state.
  // The child never leaves this branch: it paints until the parent sends SIGTERM.
  const pid_t painter = fork();
  if (painter == 0) {
    mirel::test::PaintedScreen screen;
    if (!screen.ok()) _exit(1);
    screen.animate(30, true);
    for (;;) pause();
  }
  // Gives the painter time to connect and start drawing before recording begins.
  std::this_thread::sleep_for(500ms);

  const fs::path dir = fs::temp_directory_path() / ("mirel-screen-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int status = 0;
  {
    mirel::screen::ScreenRecordingService service;
    service.configure(30, mirel::screen::ScreenRecordingService::VideoQuality::medium);
    service.startRecording(dir / "recording_001.mp4");
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::vector<long> rss;
    for (int s = 1; s <= seconds; ++s) {
      // Waits for a point counted from t0 rather than for one more second, so the cost of sampling
      // doesn't add up to drift.
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
      rss.push_back(residentKiB());
    }
    // Statistics, wall time and CPU time are taken before stopRecording, so the work of finishing
    // the movie isn't counted. For example, 30 CPU seconds over 60 wall seconds give 0.50 cores.
    const auto stats = service.statistics();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cores = (cpuSeconds() - cpu0) / wall;
    service.stopRecording();
    // The first sample is taken after one second, so index 9 is the one at 10 s. Growth is
    // measured from there, which leaves start-up allocations out.
    const long at10 = rss[9];
    const long peakAfter10 = *std::max_element(rss.begin() + 10, rss.end());
    std::printf("recording %d s at 30 fps, 1920x1080 animation, %s:\n", seconds,
                mirel::platform::desktop::waylandSession() ? "ScreenCast portal stream" : "X11 MIT-SHM");
    std::printf("  ticks %lld, dropped ticks %lld, queued frames %lld, idle frames %lld, dropped frames %lld\n",
                static_cast<long long>(stats.ticks), static_cast<long long>(stats.droppedTicks),
                static_cast<long long>(stats.queuedFrames), static_cast<long long>(stats.idleFrames),
                static_cast<long long>(stats.droppedFrames));
    std::printf("  CPU %.2f cores on average (target <= 1.00)\n", cores);
    std::printf("  resident %ld KiB at 10 s, at most %ld KiB after (growth %ld KiB), %ld KiB at the end\n", at10,
                peakAfter10, peakAfter10 - at10, rss.back());
    std::printf("  movie %.1f MB\n", static_cast<double>(fs::file_size(dir / "recording_001.mp4")) / 1e6);
    // Dropped ticks, dropped frames or more than one core fail the run through the exit status;
    // memory growth is only printed.
    if (stats.droppedTicks > 0 || stats.droppedFrames > 0 || cores > 1.0) status = 1;
  }

  // The Wayland run ends here with its own cleanup, since the grabber below is the X11 one.
  if (mirel::platform::desktop::waylandSession()) {
    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);
    fs::remove_all(dir);
    return status;
  }
  auto grabber = mirel::platform::screen::makeX11FrameGrabber();
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const auto& frame = grabber->grab();
    // Each round overwrites the same file, and the timing covers grab, encoding and write
    // together.
    mirel::platform::media::writeJpeg(frame.pixels, frame.width, frame.height, frame.stride, 80,
                                      dir / "screenshot.jpg");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("screenshot (grab, JPEG, write) at %dx%d: median %.1f ms, worst %.1f ms (target < 30 ms)\n",
              grabber->size().width, grabber->size().height, ms[ms.size() / 2], ms.back());
  // With 20 sorted samples the median is index 10, the upper of the middle two. The worst time is
  // printed but doesn't affect the status.
  if (ms[ms.size() / 2] >= 30) status = 1;

  // The painter loops forever, so it has to be signalled before waitpid, which would otherwise
  // block.
  kill(painter, SIGTERM);
  waitpid(painter, nullptr, 0);
  fs::remove_all(dir);
  return status;
}
