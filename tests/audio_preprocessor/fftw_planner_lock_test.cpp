#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "audio/audio_preprocessor.h"
#include "base/fftw_planner_lock.h"

namespace mirel::audio {
namespace {

using namespace std::chrono_literals;

// Another FFTW user (a model's front end) holding the process-wide planner
// lock keeps the preprocessor from planning or destroying its plans.
TEST(FftwPlannerLock, ThePreprocessorPlansAndDestroysUnderTheSharedLock) {
  std::unique_ptr<AudioPreprocessor> made;
  std::atomic<bool> built{false};
  {
    std::unique_lock held(base::fftwPlannerMutex());
    std::thread maker([&] {
      made = std::make_unique<AudioPreprocessor>();
      built = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(built) << "planned while the lock was held elsewhere";
    held.unlock();
    maker.join();
  }
  ASSERT_TRUE(built);

  std::atomic<bool> destroyed{false};
  std::unique_lock held(base::fftwPlannerMutex());
  std::thread destroyer([&] {
    made.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(destroyed) << "destroyed its plans while the lock was held elsewhere";
  held.unlock();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace mirel::audio
