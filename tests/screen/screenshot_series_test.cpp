// The screenshot series on an injected clock (a manual main queue), with a
// fake picture source and the real JPEG writer (or one that fails).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "platform/media/jpeg_writer.h"
#include "screen/numbered_files.h"
#include "screen/screen_recording_error.h"
#include "screen/screenshot_series.h"
#include "support/temp_env.h"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using screen::ScreenImage;
using screen::ScreenshotSeries;

// Runs a series on a queue whose time moves only through advance(), while the pictures of later
// ticks are taken on another thread. The tests therefore steer two things: the clock, through
// tick(), and the capture, through the hold and fail flags. The counters are atomic because both
// threads touch them.
class ScreenshotSeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::MainQueue::setShared(queue_);
    settings_.setInteger(common::keys::screenshotInterval, 0);  // reads as 30 s
    ScreenshotSeries::Deps deps;
    deps.settings = &settings_;
    deps.queue = queue_;
    deps.sessionsDirectory = [this] { return std::optional<fs::path>(home_.dataHome() / "Mirel" / "sessions"); };
    deps.capture = [this] { return capture(); };
    // The series gives quality as a fraction and the writer takes a percentage, so 0.85 is checked
    // here and 85 is passed on. Writes count from 1, so failWrite_ = 3 makes the third save throw.
    deps.saveJPEG = [this](const ScreenImage& image, const fs::path& file, double quality) {
      EXPECT_DOUBLE_EQ(quality, 0.85);
      if (++writes_ == failWrite_) throw std::runtime_error("disk full");
      platform::media::writeJpeg(image.pixels.data(), image.width, image.height, image.stride, 85, file);
    };
    series_ = std::make_unique<ScreenshotSeries>(deps);
  }
  void TearDown() override {
    // The series goes first, while the shared queue it was set up with is still in place.
    series_.reset();
    base::MainQueue::setShared(nullptr);
  }

  // Stands in for the screen. The call is counted and announced before the wait, so a test can
  // tell that a capture has begun while it is still being held.
  ScreenImage capture() {
    {
      std::unique_lock lock(mutex_);
      ++captureCalls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdCaptures_; });
    }
    // Counted before the possible throw, so a failed capture counts as done as well.
    ++capturesDone_;
    if (failCaptures_) throw std::runtime_error("no display");
    ScreenImage image;
    image.width = 16;
    image.height = 8;
    image.stride = 64;
    // The shade follows the call count (40, 80, 120), so a file that was overwritten by a later
    // picture would differ in content.
    image.pixels.assign(16 * 8 * 4, static_cast<std::uint8_t>(40 * captureCalls_));
    return image;
  }

  // One timer interval, then whatever the pool sends back.
  void tick(int expectedCaptures) {
    // expectedCaptures is the total since the fixture was made, not the number for this tick. The
    // first picture of a series takes one, so its first tick passes 2.
    queue_->advance(30s);
    settle([&] { return captureCalls_ >= expectedCaptures; });
  }
  // Runs the queue in real time until the condition holds, for at most 10 seconds. Running out of
  // time is not reported here; the caller's own checks then fail.
  void settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      queue_->runPending();
      if (done()) break;
      std::this_thread::sleep_for(2ms);
    }
    // The pool's answer may still be on its way to the queue.
    for (int i = 0; i < 50; ++i) {
      // Fifty rounds of 2 ms give a result about 100 ms to arrive. A capture is counted before its
      // file is written, so the condition alone would be too early for files().
      std::this_thread::sleep_for(2ms);
      queue_->runPending();
    }
  }
  std::vector<std::string> files() const {
    auto names = screen::folderNames(folder());
    // Sorted so that the comparisons do not depend on the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path folder() const { return home_.dataHome() / "Mirel" / "sessions" / id_.toString() / "screenshots"; }

  test::IsolatedHome home_;
  std::shared_ptr<base::ManualMainQueue> queue_ = std::make_shared<base::ManualMainQueue>();
  base::SettingsStore settings_{std::nullopt};
  std::unique_ptr<ScreenshotSeries> series_;
  base::Uuid id_ = base::Uuid::random();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holdCaptures_ = false;
  std::atomic<int> captureCalls_{0};
  std::atomic<int> capturesDone_{0};
  std::atomic<bool> failCaptures_{false};
  std::atomic<int> writes_{0};
  // -1 never equals the write count, so no write fails unless a test sets this.
  int failWrite_ = -1;
};

TEST_F(ScreenshotSeriesTest, TheStartWritesTheFirstAndEachTickOneMore) {
  base::LogCapture logs;
  series_->startCapture(id_);
  EXPECT_TRUE(series_->isCapturing());
  // No tick has run yet: the first picture is written before startCapture returns.
  EXPECT_EQ(files(), std::vector<std::string>{"screenshot_001.jpg"});
  EXPECT_EQ(logs.count("Screenshot capture started (interval: 30s)"), 1u);
  tick(2);
  tick(3);
  EXPECT_EQ(files(), (std::vector<std::string>{"screenshot_001.jpg", "screenshot_002.jpg", "screenshot_003.jpg"}));
  try {
    series_->startCapture(id_);
    FAIL() << "a second series started";
  } catch (const screen::ScreenshotManagerError& e) {
    EXPECT_EQ(std::string(e.what()), "Screenshot capture is already in progress");
  }
  EXPECT_EQ(series_->stopCapture(), folder());
  EXPECT_FALSE(series_->isCapturing());
  // A timer left on the queue would go on taking pictures after the stop.
  EXPECT_EQ(queue_->timerCount(), 0u);
  EXPECT_EQ(logs.count("Screenshot capture stopped (3 screenshots saved)"), 1u);
}

// A number is used up even when its write fails, so the third picture leaves 003 free and the next
// becomes 004. The closing log counts all four attempts.
TEST_F(ScreenshotSeriesTest, AFailedWriteLeavesAGapAndStillCounts) {
  base::LogCapture logs;
  failWrite_ = 3;
  series_->startCapture(id_);
  for (int n = 2; n <= 4; ++n) tick(n);
  EXPECT_EQ(files(), (std::vector<std::string>{"screenshot_001.jpg", "screenshot_002.jpg", "screenshot_004.jpg"}));
  EXPECT_EQ(series_->stopCapture(), folder());
  EXPECT_EQ(logs.count("Screenshot capture stopped (4 screenshots saved)"), 1u);
  EXPECT_EQ(logs.count("Failed to capture screenshot: disk full"), 1u);
}

TEST_F(ScreenshotSeriesTest, OnlyFailedCapturesRemoveTheFolder) {
  failCaptures_ = true;
  series_->startCapture(id_);
  tick(2);
  // The folder exists while the series runs, even without a picture; it is the stop that removes
  // it.
  EXPECT_TRUE(fs::exists(folder()));
  EXPECT_FALSE(series_->stopCapture());
  EXPECT_FALSE(fs::exists(folder()));
  // Capturing begins after the first stop, so the count covers only the stop that finds nothing
  // running.
  base::LogCapture logs;
  EXPECT_FALSE(series_->stopCapture());
  EXPECT_EQ(logs.count("No active screenshot capture to stop"), 1u);
}

TEST_F(ScreenshotSeriesTest, ASeriesAfterAnotherNumbersOnAndAnEmptyOneKeepsTheFolder) {
  series_->startCapture(id_);
  tick(2);
  ASSERT_EQ(series_->stopCapture(), folder());
  // Kept to prove that the second series did not write over the first file.
  const std::string first = test::readFile(folder() / "screenshot_001.jpg");

  base::LogCapture logs;
  series_->startCapture(id_);
  // Captures 1 and 2 belong to the first series and 3 to the second start, so this tick waits for
  // 4.
  tick(4);
  EXPECT_EQ(series_->stopCapture(), folder());
  EXPECT_EQ(files(), (std::vector<std::string>{"screenshot_001.jpg", "screenshot_002.jpg", "screenshot_003.jpg",
                                               "screenshot_004.jpg"}));
  // The count starts anew with each series: two here, although the folder holds four files.
  EXPECT_EQ(logs.count("Screenshot capture stopped (2 screenshots saved)"), 1u);
  EXPECT_EQ(test::readFile(folder() / "screenshot_001.jpg"), first);

  failCaptures_ = true;
  series_->startCapture(id_);
  EXPECT_FALSE(series_->stopCapture());
  EXPECT_EQ(files().size(), 4u) << "an empty series never removes earlier screenshots";
}

TEST_F(ScreenshotSeriesTest, AStopWhileAPictureIsAwaitedWritesNothing) {
  series_->startCapture(id_);
  holdCaptures_ = true;
  // The timer fires and hands the capture to another thread, which blocks in capture(); this call
  // still returns.
  queue_->advance(30s);
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return captureCalls_ == 2; });
  }
  // The stop does not wait for the held picture. It returns the folder because the first one was
  // saved.
  EXPECT_EQ(series_->stopCapture(), folder());
  {
    std::lock_guard lock(mutex_);
    holdCaptures_ = false;
  }
  cv_.notify_all();
  // The late picture is allowed to finish, so that the check below proves it was dropped and not
  // merely delayed.
  settle([&] { return capturesDone_ == 2; });
  EXPECT_EQ(files(), std::vector<std::string>{"screenshot_001.jpg"});
  EXPECT_EQ(queue_->timerCount(), 0u);
}

TEST_F(ScreenshotSeriesTest, AStartStoppedDuringItsFirstPictureLeavesNoTimer) {
  holdCaptures_ = true;
  // startCapture blocks until its first picture is there, so it needs its own thread for the stop
  // to overtake it.
  auto start = std::async(std::launch::async, [&] { series_->startCapture(id_); });
  settle([&] { return captureCalls_ == 1; });
  ASSERT_EQ(captureCalls_, 1);
  EXPECT_FALSE(series_->stopCapture());
  {
    std::lock_guard lock(mutex_);
    holdCaptures_ = false;
  }
  cv_.notify_all();
  settle([&] { return start.wait_for(0ms) == std::future_status::ready; });
  // get() would rethrow an exception from startCapture: a start that is stopped midway must return
  // normally.
  start.get();
  EXPECT_EQ(queue_->timerCount(), 0u);
  EXPECT_FALSE(series_->isCapturing());
  EXPECT_FALSE(fs::exists(folder() / "screenshot_001.jpg"));
}

}  // namespace
}  // namespace mirel
