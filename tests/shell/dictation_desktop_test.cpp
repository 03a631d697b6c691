// Dictation end to end inside the shell: Super+Alt+Space held on the X server
// while the fixture's pipe microphone plays, a scripted engine (known text),
// and the text pasted into the focused field of another window, or into a
// focused xterm with that terminal's own paste chord, and left on the
// clipboard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <atomic>
#include <filesystem>
#include <optional>
#include <cmath>
#include <thread>

#include "app/shell/desktop_shell.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;
using test::NoAlerts;
using test::PipeMicrophone;

class KnownTextEngine : public transcription::TranscriptionEngine {
 public:
  KnownTextEngine() { becomeReady(); }
  void ensureModelLoaded(std::stop_token) override { becomeReady(); }
  void unloadModel() override {}
  std::string transcribe(std::span<const float> samples) override {
    transcribed = samples.size();
    return "hello from the pipe";
  }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}
  std::atomic<std::size_t> transcribed{0};
};

// The shell with a scripted engine, dictation on, over the fixture's pipe
// microphone; each case focuses its own target window, then holds the key.
class DictationDesktop : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    if (!test::PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
    source_.emplace();
    ASSERT_TRUE(source_->loaded()) << source_->error();
    session::SessionStore::Dependencies storeDeps;
    storeDeps.sessionsDirectory = [this] { return std::optional(dir_.path() / "sessions"); };
    storeDeps.bus = &bus_;
    store_.emplace(storeDeps);
    AppDelegate::Dependencies deps;
    deps.settings = &settings_;
    deps.bus = &bus_;
    deps.sessionStore = &*store_;
    deps.alertPresenter = std::make_shared<NoAlerts>();
    deps.engineFactory = [engine = engine_](transcription::TranscriptionEngineType type, const std::optional<std::string>&) {
      return EngineBinding{engine, type, {}, {}};
    };
    deps.registerDefaults = [](base::SettingsStore& s) { common::registerDefaultSettings(s); };
    deps.printLine = [](const std::string&) {};
    settings_.setString(keys::selectedModel, "none");
    settings_.setBool(keys::llmEnabled, false);
    settings_.setBool(keys::dictateEnabled, true);
    settings_.setString(keys::overlayMode, "waveform");
    shell_.emplace(deps);
    shell_->applicationDidFinishLaunching();
    test::spinFor(700ms);  // past the popover's own opening
  }
  void TearDown() override {
    if (!shell_) return;
    shell_->applicationWillTerminate();
    test::spinFor(50ms);
    shell_.reset();
  }

  // Holds the dictation key for about a second of the pipe's tone.
  void dictate() {
    PipeMicrophone microphone(source_->fifo().c_str());
    test::runCommand("xdotool keydown super+alt+space");
    ASSERT_TRUE(test::spinUntil([&] { return shell_->dictation().state() == AppDelegate::DictationState::recording; }));
    test::spinFor(1200ms);
    EXPECT_EQ(settings_.string(keys::overlayMode), "transcription");
    EXPECT_TRUE(shell_->overlay().window() && shell_->overlay().window()->isVisible());
    // While the key is held the hot key's grab has the keyboard; the
    // overlay itself never becomes the active window.
    EXPECT_FALSE(shell_->overlay().window()->isActive());
    test::runCommand("xdotool keyup space keyup alt keyup super");
  }

  std::string selection(const char* which) {
    const auto out = dir_.path() / (std::string("xclip-") + which + ".txt");
    test::ChildProcess reader({"xclip", "-selection", which, "-o"}, out);
    int status = 0;
    EXPECT_TRUE(test::spinUntil([&] { return ::waitpid(reader.pid(), &status, WNOHANG) == reader.pid(); }));
    return test::readFile(out);
  }

  std::optional<test::PipeSource> source_;
  test::TempDir dir_;
  base::SettingsStore settings_{std::nullopt};
  base::EventBus bus_;
  std::optional<session::SessionStore> store_;
  std::shared_ptr<KnownTextEngine> engine_ = std::make_shared<KnownTextEngine>();
  std::optional<DesktopShell> shell_;
};

TEST_F(DictationDesktop, HeldDictationKeyPastesTheTranscriptIntoTheFocusedField) {
  QLineEdit field;
  field.setWindowTitle("paste target");
  field.setGeometry(200, 300, 400, 40);
  field.show();
  field.activateWindow();
  field.setFocus();
  ASSERT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }));
  ASSERT_TRUE(engine_->isReady());

  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }))
      << "the field did not get the focus back";
  ASSERT_TRUE(test::spinUntil([&] { return field.text() == "hello from the pipe"; }))
      << "field: " << field.text().toStdString();
  EXPECT_GT(engine_->transcribed.load(), 8000u) << "about a second of audio reached the batch";
  EXPECT_TRUE(test::spinUntil([&] { return settings_.string(keys::overlayMode) == "waveform"; }));
  EXPECT_EQ(selection("clipboard"), "hello from the pipe");
}

// Control+V would put a literal ^V into xterm: the paste there is its own
// chord, and the dictated words reach the shell that reads the terminal.
TEST_F(DictationDesktop, HeldDictationKeyPastesTheTranscriptIntoAFocusedXterm) {
  const auto heard = dir_.path() / "heard.txt";
  test::ChildProcess xterm({"xterm", "-geometry", "60x5+200+300", "-e", "/bin/sh", "-c",
                            "IFS= read -r line; printf '%s' \"$line\" > " + heard.string()},
                           dir_.path() / "xterm.log");
  std::string window;
  ASSERT_TRUE(test::spinUntil([&] {
    window = test::runCommand("xdotool search --pid " + std::to_string(xterm.pid()) + " 2>/dev/null | head -n1");
    return !window.empty();
  }, 10s)) << test::readFile(dir_.path() / "xterm.log");
  window.pop_back();
  test::spinFor(300ms);  // the shell inside reads from here on
  test::runCommand("xdotool windowfocus --sync " + window);
  ASSERT_EQ(test::runCommand("xdotool getwindowfocus"), window + "\n");

  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(test::spinUntil([&] { return settings_.string(keys::overlayMode) == "waveform"; }));
  // xterm pastes PRIMARY on Shift+Insert: the text is there as well.
  EXPECT_TRUE(test::spinUntil([&] { return selection("primary") == "hello from the pipe"; }));
  EXPECT_EQ(selection("clipboard"), "hello from the pipe");
  test::spinFor(300ms);
  test::runCommand("xdotool windowfocus --sync " + window + " key Return");
  ASSERT_TRUE(test::spinUntil([&] { return std::filesystem::exists(heard); }, 5s)) << "the shell read no line";
  EXPECT_EQ(test::readFile(heard), "hello from the pipe");
}

}  // namespace
}  // namespace mirel::app
