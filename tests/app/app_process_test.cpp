// Runs the real application binary as a child process, offscreen, in a
// private home, and drives it with signals like a desktop session would.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_client.h"
#include "support_hub/fake_hub.h"
#include "support/temp_env.h"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int errFd = -1;
  std::string err;

  // Reads stderr until `needle` shows up or the deadline passes.
  bool waitFor(const std::string& needle, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (err.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{errFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n <= 0) return err.find(needle) != std::string::npos;
      err.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errFd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  }

  // The exit status, or nullopt when the process still runs after `limit`.
  std::optional<int> waitExitWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      waitFor("\x01", std::chrono::seconds(0));  // keeps the pipe from filling
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    drain();
    ::close(errFd);
    return status;
  }

  int waitExit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    drain();
    ::close(errFd);
    return status;
  }
};

Child spawnApp() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {MIREL_APP_BINARY, nullptr};
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, MIREL_APP_BINARY, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.errFd = fds[0];
  return c;
}

class AppProcess : public ::testing::Test {
 protected:
  mirel::test::IsolatedHome home;
  mirel::test::ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
  mirel::test::ScopedEnv level{"MIREL_LOG_LEVEL", "debug"};
  // The embedded server of each run listens on a port of its own.
  mirel::test::ScopedEnv serverPort{"MIREL_LLM_PORT", std::to_string(mirel::test::freeLoopbackPort())};
  // A machine fast enough for the default engine, so the first start keeps it.
  mirel::test::ScopedEnv fastMachine{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};
};

}  // namespace

TEST_F(AppProcess, StartsRegistersDefaultsAndQuitsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child app = spawnApp();
    ASSERT_TRUE(app.waitFor("Registered default settings", std::chrono::seconds(30))) << app.err;
    EXPECT_TRUE(app.waitFor("Current llmEnabled value: true", std::chrono::seconds(5))) << app.err;
    EXPECT_NE(app.err.find("App bundle identifier: com.velkor.mirel"), std::string::npos) << app.err;
    ASSERT_EQ(::kill(app.pid, sig), 0);
    int status = app.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed the process\n" << app.err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << app.err;
    EXPECT_NE(app.err.find("Application will terminate"), std::string::npos) << app.err;
  }
  // The migration ran once and left its flag; registered defaults are never
  // written. The only other values a first start stores are the audio source
  // the source manager picked for a missing setting and the chat model the
  // machine's probe chose.
  std::string settings = mirel::test::readFile(home.configHome() / "Mirel" / "settings.json");
  auto json = nlohmann::json::parse(settings, nullptr, false);
  ASSERT_TRUE(json.is_object()) << settings;
  EXPECT_EQ(json.value("silenceGateMigrated_v1", false), true) << settings;
  for (const auto& [key, value] : json.items())
    EXPECT_TRUE(key == "silenceGateMigrated_v1" || key == "audioSource" || key == "llmModel")
        << "unexpected stored key " << key;
  EXPECT_EQ(json.value("audioSource", std::string("systemAudioAndMicrophone")), "systemAudioAndMicrophone");
}

// Linux has no Core ML runtime, so the catalogue hides "embedding-gemma": a
// stored selection of it is an unlisted id and loads the default (Voxtral)
// family rather than the EmbeddingGemma engine.
TEST_F(AppProcess, AStoredEmbeddingGemmaSelectionLoadsTheVoxtralFamily) {
  mirel::test::writeFile(home.configHome() / "Mirel" / "settings.json",
                         R"({"selectedModel": "embedding-gemma", "llmEnabled": false})");
  Child app = spawnApp();
  ASSERT_TRUE(app.waitFor("Failed to load model: ", std::chrono::seconds(60))) << app.err;
  EXPECT_EQ(app.err.find("Embedding Gemma"), std::string::npos) << app.err;
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  const int status = app.waitExit();
  EXPECT_TRUE(WIFEXITED(status)) << app.err;
  // The selection itself is left as the user made it.
  const auto json = nlohmann::json::parse(mirel::test::readFile(home.configHome() / "Mirel" / "settings.json"));
  EXPECT_EQ(json.value("selectedModel", std::string()), "embedding-gemma");
}

TEST_F(AppProcess, LoadsTheVoiceProfilesAndKeepsAnUnreadableFile) {
  const auto folder = home.dataHome() / "Mirel" / "voice_profiles";
  const std::string good =
      R"([{"audioDuration":3.5,"createdAt":"2026-12-14T20:37:32Z","embedding":[0.5,1],)"
      R"("id":"6F1C2B7E-3A41-4C2B-9D0E-1A2B3C4D5E6F","name":"Alice","updatedAt":"2026-12-14T20:37:32Z"}])";
  struct Case {
    std::string file;
    std::string line;
  };
  for (const auto& c : {Case{good, "Loaded 1 voice profiles"}, Case{"[{\"name\":", "Failed to load voice profiles: "}}) {
    mirel::test::writeFile(folder / "profiles.json", c.file);
    Child app = spawnApp();
    ASSERT_TRUE(app.waitFor(c.line, std::chrono::seconds(30))) << app.err;
    ASSERT_TRUE(app.waitFor("Registered default settings", std::chrono::seconds(30))) << app.err;
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    const int status = app.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << app.err;
    // Nothing was changed, so nothing was written.
    EXPECT_EQ(mirel::test::readFile(folder / "profiles.json"), c.file);
  }
}

// Quitting while the first start's Whisper model download is held by the hub:
// the load waiting for that download gives up at the quit, and the process
// ends instead of hanging.
TEST_F(AppProcess, QuitsWhileTheModelDownloadIsHeld) {
  mirel::test::FakeHub hub;
  hub.addRepo("mlx-community/whisper-base-mlx", {{"config.json", "{}"}, {"weights.safetensors", "weights"}});
  hub.addRepo("openai/whisper-base", {{"tokenizer.json", "{}"}});
  hub.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", mirel::test::FakeHub::Behaviour::hold);
  mirel::test::ScopedEnv endpoint{"HF_ENDPOINT", hub.url()};
  mirel::test::writeFile(home.configHome() / "Mirel" / "settings.json",
                         R"({"selectedModel": "base", "llmEnabled": false})");
  Child app = spawnApp();
  const auto held = [&] {
    for (const auto& r : hub.fileRequests())
      if (r.ends_with("/weights.safetensors")) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held() && std::chrono::steady_clock::now() < deadline) app.waitFor("\x01", std::chrono::seconds(1));
  ASSERT_TRUE(held()) << app.err;
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  const auto status = app.waitExitWithin(std::chrono::seconds(10));
  if (!status) {
    ::kill(app.pid, SIGKILL);
    hub.release();
    app.waitExit();
  }
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << app.err;
  EXPECT_TRUE(WIFEXITED(*status)) << app.err;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << app.err;
  hub.release();
}
