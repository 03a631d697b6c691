#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "audio/audio_preprocessor.h"
#include "base/fftw_planner_lock.h"

namespace mirel::audio {
namespace {

using namespace std::chrono_literals;

// Runs `step` on another thread while this one holds the planner lock: the
// step must wait for the lock, then finish once it is released.
void expectWaitsForThePlannerLock(const std::function<void()>& step, const char* what) {
  std::atomic<bool> done{false};
  std::unique_lock held(base::fftwPlannerMutex());
  std::thread worker([&] {
    step();
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << what << " while the lock was held elsewhere";
  held.unlock();
  worker.join();
  EXPECT_TRUE(done) << what;
}

// Another FFTW user (a model's front end) holding the process-wide planner
// lock keeps the preprocessor from planning or destroying its plans.
TEST(FftwPlannerLock, ThePreprocessorPlansAndDestroysUnderTheSharedLock) {
  std::unique_ptr<AudioPreprocessor> made;
  expectWaitsForThePlannerLock([&] { made = std::make_unique<AudioPreprocessor>(); }, "planned");
  ASSERT_NE(made, nullptr);
  expectWaitsForThePlannerLock([&] { made.reset(); }, "destroyed its plans");
}

}  // namespace
}  // namespace mirel::audio
