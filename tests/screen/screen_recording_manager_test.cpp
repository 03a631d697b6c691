// The screen recording manager over a fake screen and the real movie writer,
// with its state on a real main-queue thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/logging.h"
#include "base/settings_store.h"
#include "base/thread_main_queue.h"
#include "common/settings_keys.h"
#include "screen/numbered_files.h"
#include "screen/screen_movie_recorder.h"
#include "screen/screen_recording_error.h"
#include "screen_test_support.h"
#include "support/temp_env.h"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using screen::ScreenMovieRecorder;
using screen::ScreenRecordingError;
using screen::ScreenRecordingManagerError;

// Puts the recorder under test on a real queue thread with a temporary home, a fake screen and,
// unless a test asks for failure, the real movie writer. The lambdas given to the recorder capture
// the fixture, so the recorder must not outlive it.
class ScreenRecordingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::MainQueue::setShared(queue_);
    ScreenMovieRecorder::Deps deps;
    deps.settings = &settings_;
    deps.queue = queue_;
    deps.sessionsDirectory = [this] { return std::optional<fs::path>(sessions()); };
    deps.makeService = [this] {
      auto serviceDeps = test::fakeServiceDeps(screen_);
      // Read whenever a service is made, not once in SetUp, so a test can make one start fail and
      // let the next succeed.
      if (failWriterStart_) {
        serviceDeps.makeWriter = [](const fs::path&, platform::media::MovieSettings) -> std::unique_ptr<platform::media::MovieWriter> {
          // This text is for the log only; callers of the start see "Cannot start asset writer"
          // instead.
          throw platform::media::MovieWriterError(platform::media::MovieWriterError::Step::header, "disk says no");
        };
      }
      return std::make_unique<screen::ScreenRecordingService>(serviceDeps);
    };
    recorder_ = std::make_unique<ScreenMovieRecorder>(deps);
  }
  void TearDown() override {
    // The recorder goes first, because it works on the queue that the next line withdraws.
    recorder_.reset();
    base::MainQueue::setShared(nullptr);
  }

  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }
  fs::path videos() const { return sessions() / id_.toString() / "videos"; }

  test::IsolatedHome home_;
  std::shared_ptr<base::ThreadMainQueue> queue_ = std::make_shared<base::ThreadMainQueue>();
  base::SettingsStore settings_{std::nullopt};
  std::shared_ptr<test::FakeScreen> screen_ = std::make_shared<test::FakeScreen>();
  bool failWriterStart_ = false;
  std::unique_ptr<ScreenMovieRecorder> recorder_;
  base::Uuid id_ = base::Uuid::random();
};

TEST_F(ScreenRecordingManagerTest, TheSettingGuardsAStartUnlessForced) {
  try {
    recorder_->startRecording(id_, false);
    FAIL() << "started with the setting off";
  } catch (const ScreenRecordingManagerError& e) {
    EXPECT_EQ(std::string(e.what()), "Screen recording is not enabled in settings");
  }
  EXPECT_FALSE(recorder_->isRecording());
  // A refused start must not even create the session's folder.
  EXPECT_FALSE(fs::exists(sessions() / id_.toString()));

  const fs::path movie = recorder_->startRecording(id_, true);
  EXPECT_EQ(movie, videos() / "recording_001.mp4");
  EXPECT_TRUE(recorder_->isRecording());
  std::this_thread::sleep_for(200ms);
  const auto stopped = recorder_->stopRecording();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->movie, movie);
  EXPECT_TRUE(fs::exists(movie));
  EXPECT_FALSE(recorder_->isRecording());

  // With the setting on, the unforced start that was refused above has to go through.
  settings_.setBool(common::keys::screenRecordingEnabled, true);
  recorder_->startRecording(id_, false);
  EXPECT_TRUE(recorder_->stopRecording());
}

TEST_F(ScreenRecordingManagerTest, ASecondStartIsRefusedWhilePendingAndWhileRecording) {
  int changes = 0;
  auto connection = recorder_->changed.connect([&] { ++changes; });
  screen_->hold();
  auto first = std::async(std::launch::async, [&] { return recorder_->startRecording(id_, true); });
  // The fake screen blocks the start on the other thread. Only once it is known to be held there
  // do the checks below surely meet a pending start and not one that has yet to begin or has
  // already finished.
  screen_->waitUntilHeld();
  EXPECT_TRUE(recorder_->isRecording()) << "a pending start counts as recording";
  for (bool force : {true, false}) {
    // With the setting on, the unforced attempt cannot be refused for the setting, so the code
    // must be alreadyRecording in both rounds.
    settings_.setBool(common::keys::screenRecordingEnabled, true);
    try {
      recorder_->startRecording(id_, force);
      FAIL() << "a second start went through";
    } catch (const ScreenRecordingManagerError& e) {
      EXPECT_EQ(e.code(), ScreenRecordingManagerError::Code::alreadyRecording);
    }
  }
  screen_->release();
  EXPECT_EQ(first.get(), videos() / "recording_001.mp4");
  // The same refusal again, now that the first start has returned and the recording really runs.
  EXPECT_THROW(recorder_->startRecording(id_, true), ScreenRecordingManagerError);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(recorder_->stopRecording());
  // The three refused starts used up no number and left no file.
  EXPECT_EQ(screen::folderNames(videos()), std::vector<std::string>{"recording_001.mp4"});
  EXPECT_EQ(changes, 2) << "on at the start's request, off at the stop";
}

TEST_F(ScreenRecordingManagerTest, ThreeTogglesGiveThreeMoviesInOneFolder) {
  for (int i = 1; i <= 3; ++i) {
    recorder_->startRecording(id_, true);
    // The folder is reported only between a start and its stop; after the stop the same call gives
    // nothing.
    EXPECT_EQ(recorder_->directoryURL(), videos());
    std::this_thread::sleep_for(150ms);
    const auto stopped = recorder_->stopRecording();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->folder, videos());
    EXPECT_EQ(stopped->movie.filename(), screen::numberedName("recording_", i, ".mp4"));
    EXPECT_FALSE(recorder_->directoryURL());
  }
  auto names = screen::folderNames(videos());
  // Sorted here so that the comparison does not depend on the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"recording_001.mp4", "recording_002.mp4", "recording_003.mp4"}));
}

TEST_F(ScreenRecordingManagerTest, AStopWithNothingRunningReturnsNothing) {
  base::LogCapture logs;
  EXPECT_FALSE(recorder_->stopRecording());
  recorder_->startRecording(id_, true);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(recorder_->stopRecording());
  EXPECT_FALSE(recorder_->stopRecording());
  // One line each for the stop before and the stop after the recording; the stop that returned a
  // movie adds none.
  EXPECT_EQ(logs.count("No active screen recording to stop"), 2u);
}

TEST_F(ScreenRecordingManagerTest, AStopDuringAPendingStartStopsItOnceItRuns) {
  screen_->hold();
  auto start = std::async(std::launch::async, [&] { return recorder_->startRecording(id_, true); });
  screen_->waitUntilHeld();
  auto stop = std::async(std::launch::async, [&] { return recorder_->stopRecording(); });
  // Lets the other thread's stop get in first. If the stop below came first, it would be the one
  // to wait for the held start, and this thread would never reach the release.
  std::this_thread::sleep_for(100ms);
  // A stop during that stop gets nothing, never the same movie twice.
  EXPECT_FALSE(recorder_->stopRecording());
  screen_->release();
  EXPECT_EQ(start.get(), videos() / "recording_001.mp4");
  const auto stopped = stop.get();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->movie, videos() / "recording_001.mp4");
  EXPECT_FALSE(recorder_->isRecording());
  EXPECT_EQ(screen_->liveGrabbers.load(), 0) << "no grab thread left behind";
  // The count must stand still for 100 ms, several frames' worth, to show that nothing is grabbing
  // the screen any more.
  const long grabs = screen_->grabs.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(screen_->grabs.load(), grabs);
}

TEST_F(ScreenRecordingManagerTest, AStopDuringAStartThatFailsReturnsNothing) {
  // Set before the start, because the flag is read when the service is made.
  failWriterStart_ = true;
  screen_->hold();
  auto start = std::async(std::launch::async, [&] { return recorder_->startRecording(id_, true); });
  screen_->waitUntilHeld();
  auto stop = std::async(std::launch::async, [&] { return recorder_->stopRecording(); });
  std::this_thread::sleep_for(50ms);
  screen_->release();
  // The error goes to the caller of the start alone. The stop that was waiting on it gets an empty
  // result, not an exception.
  EXPECT_THROW(start.get(), ScreenRecordingError);
  EXPECT_FALSE(stop.get());
  EXPECT_FALSE(recorder_->isRecording());
}

TEST_F(ScreenRecordingManagerTest, APictureThatNeverComesFailsTheStopAndLeavesNoFile) {
  screen_->refuseAll = true;
  // The start itself succeeds without a picture; only the stop can tell that none ever came.
  recorder_->startRecording(id_, true);
  std::this_thread::sleep_for(150ms);
  try {
    recorder_->stopRecording();
    FAIL() << "a movie without pictures was reported";
  } catch (const ScreenRecordingError& e) {
    EXPECT_EQ(std::string(e.what()), "Video encoding failed");
  }
  // The folder exists by now, but neither the movie nor its temporary may be left in it.
  EXPECT_EQ(screen::folderNames(videos()), std::vector<std::string>{});
  EXPECT_FALSE(recorder_->isRecording());
}

TEST_F(ScreenRecordingManagerTest, ALostDisplayKeepsThePlayableMovieAndTheNextStopSaysNotRecording) {
  base::LogCapture logs;
  // The fake connection breaks after twelve grabs, so the movie must hold exactly twelve pictures.
  screen_->loseConnectionAfter = 12;
  recorder_->startRecording(id_, true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loss is handled away from this thread, so the test waits for the log line written once the
  // movie has been kept, for 10 s at most.
  while (logs.countContaining("Unfinished screen recording kept") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.count("Stream stopped with error: The X display connection was lost"), 1u);
  EXPECT_TRUE(recorder_->isRecording()) << "the manager hears of it at the next stop";
  EXPECT_EQ(recorder_->directoryURL(), videos());
  try {
    recorder_->stopRecording();
    FAIL() << "the stop of an ended capture succeeded";
  } catch (const ScreenRecordingError& e) {
    EXPECT_EQ(e.code(), ScreenRecordingError::Code::notRecording);
  }
  // The stop threw, yet it has to clear the recorder's state, or no later start could go through.
  EXPECT_FALSE(recorder_->isRecording());
  const fs::path movie = videos() / "recording_001.mp4";
  ASSERT_TRUE(fs::exists(movie));
  EXPECT_EQ(test::countVideoFrames(movie), 12);
  // Twelve pictures at 30 per second, the last one counted whole. A busy
  // machine may skip a late tick, which leaves a gap and makes it longer.
  const double seconds = test::probeNumber(movie, "-select_streams v:0", "stream=duration");
  // 12 / 30.0 is 0.4 s, and 0.02 is allowed for rounding in the file's time base.
  EXPECT_GE(seconds, 12 / 30.0 - 0.02);
  EXPECT_LT(seconds, 1.0);
}

TEST_F(ScreenRecordingManagerTest, AWriterThatCannotStartLeavesTheManagerIdle) {
  base::LogCapture logs;
  failWriterStart_ = true;
  try {
    recorder_->startRecording(id_, true);
    FAIL() << "started without a writer";
  } catch (const ScreenRecordingError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot start asset writer");
  }
  EXPECT_EQ(logs.count("Failed to start writing: disk says no"), 1u);
  EXPECT_FALSE(recorder_->isRecording());
  failWriterStart_ = false;
  // Getting number 001 shows that the failed start left no file behind to occupy it.
  EXPECT_EQ(recorder_->startRecording(id_, true), videos() / "recording_001.mp4");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(recorder_->stopRecording());
}

}  // namespace
}  // namespace mirel
