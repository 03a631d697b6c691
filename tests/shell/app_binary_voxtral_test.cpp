// The built binary with a fresh configuration, whose default model is
// "voxtral": with the tiny checkpoint in the hub cache it loads at launch and
// shows no alert; with nothing cached and the hub offline the load fails
// with the download's reason and the alert.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"
#include "voxtral_service/tiny_voxtral_cache.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;

class AppBinaryVoxtral : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    std::filesystem::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json", R"({"llmEnabled": false})");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  void launch() { app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log()); }
  std::filesystem::path log() const { return home_.root() / "app.log"; }
  bool logged(const std::string& text) const { return readFile(log()).find(text) != std::string::npos; }

  IsolatedHome home_;
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinaryVoxtral, CachedTinyModelLoadsAtLaunchWithoutAnAlert) {
  cacheTinyVoxtral();
  launch();
  ASSERT_TRUE(eventually([&] { return logged("Voxtral model ready"); }, 60s)) << readFile(log());
  std::this_thread::sleep_for(2s);  // an alert would follow the load at once
  EXPECT_FALSE(logged("Alert shown")) << readFile(log());
  EXPECT_FALSE(logged("Failed to load model")) << readFile(log());
}

TEST_F(AppBinaryVoxtral, NothingCachedFailsTheLoadWithTheReasonAndTheAlert) {
  removeCachedVoxtral();
  launch();
  ASSERT_TRUE(eventually(
      [&] { return logged("Failed to load model: Model download failed: No internet connection and model not cached locally"); },
      60s))
      << readFile(log());
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); })) << readFile(log());
}

}  // namespace
}  // namespace mirel::test
