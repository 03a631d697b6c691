// Dictation end to end inside the shell: Ctrl+Space held on the X server
// while the fixture's pipe microphone plays, a scripted engine (known text),
// and the text pasted into the focused field of another window and left on
// the clipboard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <atomic>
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

TEST(DictationDesktop, HeldCtrlSpacePastesTheTranscriptIntoTheFocusedField) {
  MIREL_REQUIRE_DISPLAY();
  if (!test::PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  const test::PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  test::TempDir dir;
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  storeDeps.sessionsDirectory = [&] { return std::optional(dir.path() / "sessions"); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  auto engine = std::make_shared<KnownTextEngine>();
  AppDelegate::Dependencies deps;
  deps.settings = &settings;
  deps.bus = &bus;
  deps.sessionStore = &store;
  deps.alertPresenter = std::make_shared<NoAlerts>();
  deps.engineFactory = [engine](transcription::TranscriptionEngineType type, const std::optional<std::string>&) {
    return EngineBinding{engine, type, {}, {}};
  };
  deps.registerDefaults = [](base::SettingsStore& s) { common::registerDefaultSettings(s); };
  deps.printLine = [](const std::string&) {};
  settings.setString(keys::selectedModel, "none");
  settings.setBool(keys::llmEnabled, false);
  settings.setBool(keys::dictateEnabled, true);
  settings.setString(keys::overlayMode, "waveform");
  DesktopShell shell(deps);
  shell.applicationDidFinishLaunching();
  test::spinFor(700ms);  // past the popover's own opening

  QLineEdit field;
  field.setWindowTitle("paste target");
  field.setGeometry(200, 300, 400, 40);
  field.show();
  field.activateWindow();
  field.setFocus();
  ASSERT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }));
  ASSERT_TRUE(engine->isReady());

  {
    PipeMicrophone microphone(source.fifo().c_str());
    test::runCommand("xdotool keydown ctrl+space");
    ASSERT_TRUE(test::spinUntil([&] { return shell.dictation().state() == AppDelegate::DictationState::recording; }));
    test::spinFor(1200ms);
    EXPECT_EQ(settings.string(keys::overlayMode), "transcription");
    EXPECT_TRUE(shell.overlay().window() && shell.overlay().window()->isVisible());
    // While the key is held the hot key's grab has the keyboard; the
    // overlay itself never becomes the active window.
    EXPECT_FALSE(shell.overlay().window()->isActive());
    test::runCommand("xdotool keyup space keyup ctrl");
  }
  EXPECT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }))
      << "the field did not get the focus back";
  ASSERT_TRUE(test::spinUntil([&] { return field.text() == "hello from the pipe"; }))
      << "field: " << field.text().toStdString();
  EXPECT_GT(engine->transcribed.load(), 8000u) << "about a second of audio reached the batch";
  EXPECT_TRUE(test::spinUntil([&] { return settings.string(keys::overlayMode) == "waveform"; }));

  const auto out = dir.path() / "xclip.txt";
  test::ChildProcess reader({"xclip", "-selection", "clipboard", "-o"}, out);
  int status = 0;
  ASSERT_TRUE(test::spinUntil([&] { return ::waitpid(reader.pid(), &status, WNOHANG) == reader.pid(); }));
  EXPECT_EQ(test::readFile(out), "hello from the pipe");

  shell.applicationWillTerminate();
  test::spinFor(50ms);
}

}  // namespace
}  // namespace mirel::app
