// The delegate with the real screen managers on the fixtures' Xvfb and
// PulseAudio: a recording with both screen settings on leaves a movie and
// screenshots in the session's folder, attached to the session and deleted
// with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app_core_fakes.h"
#include "common/settings_keys.h"
#include "platform/screen/frame_grabber.h"
#include "screen/screen_movie_recorder.h"
#include "screen/screenshot_series.h"

namespace mirel::app::test {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;

// Drives one recording through the delegate from start to deletion and checks what it leaves on
// disk and in the store. Two factories hand over real managers while the test keeps a shared_ptr
// to each, so it can watch their state from outside. Starting, saving and deleting are each waited
// for with pump() before their results are checked.
class ScreenRecordingDelegateTest : public AppCoreTest {};

TEST_F(ScreenRecordingDelegateTest, BothScreenSeriesAreAttachedAndDeletedWithTheSession) {
  // Without a display or sound server the test is skipped, but with CI set to "true" it fails, so
  // missing fixtures there cannot pass unnoticed.
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || !platform::screen::x11DisplayAvailable()) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "no X display or sound server";
    GTEST_SKIP() << "no X display or sound server (scripts/ci/start-fixtures starts them)";
  }
  settings.setBool(keys::screenRecordingEnabled, true);
  settings.setBool(keys::screenshotSeriesEnabled, true);
  std::shared_ptr<screen::ScreenMovieRecorder> movies;
  std::shared_ptr<screen::ScreenshotSeries> screenshots;
  realScreenRecording = [&] {
    screen::ScreenMovieRecorder::Deps d;
    d.settings = &settings;
    d.queue = queue;
    // Stored in the outer variable as well as returned, because the later waits and checks reach
    // the manager through it.
    movies = std::make_shared<screen::ScreenMovieRecorder>(d);
    return movies;
  };
  realScreenshots = [&] {
    screen::ScreenshotSeries::Deps d;
    d.settings = &settings;
    d.queue = queue;
    screenshots = std::make_shared<screen::ScreenshotSeries>(d);
    return screenshots;
  };
  build();
  delegate->applicationDidFinishLaunching();
  pump([&] { return engine() && engine()->isReady(); });
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  ASSERT_TRUE(movies && screenshots);
  ASSERT_TRUE(pump([&] { return movies->directoryURL().has_value() && screenshots->isCapturing(); }));
  // Lets the recording run for 1.5 s. The predicate is only a clock, so the result of pump() is
  // ignored.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  pump([&] { return std::chrono::steady_clock::now() > until; });

  delegate->stopRecordingAndFinalize();
  // Both paths must be set before going on, since the optionals are dereferenced below.
  ASSERT_TRUE(pump([&] {
    auto s = store->loadSession(id);
    return s && s->videoFolderPath && s->screenshotFolderPath;
  }));
  const auto session = *store->loadSession(id);
  const fs::path folder = home.dataHome() / "Mirel" / "sessions" / id.toString();
  EXPECT_EQ(fs::path(*session.videoFolderPath), folder / "videos");
  EXPECT_EQ(fs::path(*session.screenshotFolderPath), folder / "screenshots");
  EXPECT_TRUE(fs::exists(folder / "videos" / "recording_001.mp4"));
  EXPECT_TRUE(fs::exists(folder / "screenshots" / "screenshot_001.jpg"));
  EXPECT_FALSE(movies->isRecording());
  EXPECT_FALSE(screenshots->isCapturing());

  store->deleteSession(id);
  // The result is dropped because the two checks below tell which folder stayed behind.
  pump([&] { return !fs::exists(folder / "videos") && !fs::exists(folder / "screenshots"); });
  EXPECT_FALSE(fs::exists(folder / "videos"));
  EXPECT_FALSE(fs::exists(folder / "screenshots"));
}

}  // namespace
}  // namespace mirel::app::test
