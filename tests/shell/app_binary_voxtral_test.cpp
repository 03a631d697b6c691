// The built binary with a fresh configuration, whose default model is
// "voxtral": with the tiny checkpoint in the hub cache it loads at launch and
// shows no alert; with nothing cached and the hub offline the load fails
// with the download's reason and the alert.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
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
  // A machine fast enough for the default engine: it stays Voxtral.
  ScopedEnv fast_{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};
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

// A machine too slow for the default engine (the probe's figures forced to
// 12 GB/s: 750 ms for every 80 ms step, and 20 GFLOP/s): a fresh
// configuration starts on the Whisper fallback with the alert saying why and
// the language-model setting untouched, and gets the smallest chat model; a
// stored Voxtral choice and a stored chat model stay.
class AppBinarySlowMachine : public AppBinaryVoxtral {
 protected:
  ScopedEnv slow_{"MIREL_PROBE_READBANDWIDTHGBPS", "12"};
  ScopedEnv slowProducts_{"MIREL_PROBE_SGEMMGFLOPS", "20"};
  std::string storedSettings() const { return readFile(home_.configHome() / "Mirel/settings.json"); }
  bool stores(const std::string& key, const std::string& value) const {
    return std::regex_search(storedSettings(), std::regex("\"" + key + "\"\\s*:\\s*" + value));
  }
};

TEST_F(AppBinarySlowMachine, AFreshConfigurationStartsOnWhisperAndSaysWhy) {
  cacheTinyVoxtral();
  launch();
  ASSERT_TRUE(eventually([&] { return logged("Alert shown: Transcription Switched to Whisper"); }, 30s))
      << readFile(log());
  EXPECT_TRUE(logged("Default engine check: Voxtral cannot keep up on this machine (12.0 GB/s, 750 ms per 80 ms "
                     "step); switched to Whisper (tiny)"))
      << readFile(log());
  EXPECT_TRUE(eventually([&] { return stores("selectedModel", "\"tiny\""); })) << storedSettings();
  EXPECT_TRUE(stores("llmEnabled", "false")) << "the language-model setting stays as it was: " << storedSettings();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(logged("Voxtral model ready")) << readFile(log());
  EXPECT_FALSE(logged("AI Features Unavailable")) << readFile(log());
  // No chat model was chosen either: the smallest built-in one, and why.
  EXPECT_TRUE(stores("llmModel", "\"llama3.2-1b\"")) << storedSettings();
  EXPECT_TRUE(logged("Default chat model check: no built-in model fits this machine; chose the smallest, Llama 3.2 "
                     "1B (20 GFLOP/s, 12.0 GB/s: the longest request takes about"))
      << readFile(log());
}

TEST_F(AppBinarySlowMachine, AStoredVoxtralChoiceStays) {
  writeFile(home_.configHome() / "Mirel/settings.json",
            R"({"llmEnabled": false, "selectedModel": "voxtral", "llmModel": "qwen3"})");
  cacheTinyVoxtral();
  launch();
  ASSERT_TRUE(eventually([&] { return logged("Voxtral model ready"); }, 60s)) << readFile(log());
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(logged("Alert shown")) << readFile(log());
  EXPECT_FALSE(logged("Default engine check")) << "a stored choice needs no probe";
  EXPECT_TRUE(stores("selectedModel", "\"voxtral\"")) << storedSettings();
  // The stored chat model stays too.
  EXPECT_FALSE(logged("Default chat model check")) << readFile(log());
  EXPECT_TRUE(stores("llmModel", "\"qwen3\"")) << storedSettings();
}

}  // namespace
}  // namespace mirel::test
