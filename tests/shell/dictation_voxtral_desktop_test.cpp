// Dictation inside the shell with the real Voxtral engine (the default
// factory's, on the tiny checkpoint cached for the offline hub): Super+Alt+Space
// held while the fixture's pipe microphone plays, live text in the overlay,
// and the batch transcript pasted into the focused field.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <mutex>
#include <thread>

#include "app/core/null_services.h"
#include "app/shell/desktop_shell.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "desktop_test_support.h"
#include "qt_test_app.h"
#include "support/temp_env.h"
#include "voxtral/voxtral_service.h"
#include "voxtral_service/tiny_voxtral_cache.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;
using test::NoAlerts;
using test::PipeMicrophone;

// The real engine, keeping its last batch text.
class KeepingEngine final : public transcription::TranscriptionEngine {
 public:
  // Takes over the inner engine's single state callback, so the application must observe this
  // wrapper and not the inner engine.
  explicit KeepingEngine(std::shared_ptr<transcription::TranscriptionEngine> inner) : inner_(std::move(inner)) {
    inner_->setStateCallback([this](const transcription::TranscriptionEngineState& s) {
      // Readiness is copied before the notification goes out, so an observer that asks this
      // wrapper from inside its callback already sees the new value.
      stateObserver().setReady(inner_->isReady());
      stateObserver().notify(s);
    });
  }
  void ensureModelLoaded(std::stop_token stop) override { inner_->ensureModelLoaded(stop); }
  void unloadModel() override { inner_->unloadModel(); }
  std::string transcribe(std::span<const float> samples) override {
    // Inference runs outside the lock, so the test thread can go on polling last() during a long
    // transcription; the lock covers just the copy.
    std::string text = inner_->transcribe(samples);
    std::lock_guard lock(mutex_);
    last_ = text;
    return text;
  }
  void setLanguage(const std::string& code) override { inner_->setLanguage(code); }
  // Partial results go from the inner engine straight to the caller's callback and are not kept
  // here.
  void setPartialResultCallback(PartialResultCallback c) override { inner_->setPartialResultCallback(std::move(c)); }
  bool supportsStreaming() const override { return inner_->supportsStreaming(); }
  void startStreamingSession() override { inner_->startStreamingSession(); }
  void feedAudio(std::span<const float> samples) override { inner_->feedAudio(samples); }
  // The streaming session's text is passed on without touching last_, so last() can only hold a
  // result of transcribe().
  std::string endStreamingSession() override { return inner_->endStreamingSession(); }
  bool isStreaming() const override { return inner_->isStreaming(); }
  // Empty until the first transcribe() has returned; an empty string inside it means that a batch
  // pass ran and found no text.
  std::optional<std::string> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<transcription::TranscriptionEngine> inner_;
  std::mutex mutex_;
  std::optional<std::string> last_;
};

TEST(DictationVoxtralDesktop, LiveTextInTheOverlayAndTheBatchTextPasted) {
  MIREL_REQUIRE_DISPLAY();
  if (!test::PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  const test::PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  test::ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
  test::cacheTinyVoxtral();
  test::TempDir dir;
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  storeDeps.sessionsDirectory = [&] { return std::optional(dir.path() / "sessions"); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  // Null until the factory below is asked for a voxtral engine, which happens after this
  // declaration; the waits on it check for that.
  std::shared_ptr<KeepingEngine> engine;
  AppDelegate::Dependencies deps;
  deps.settings = &settings;
  deps.bus = &bus;
  deps.sessionStore = &store;
  deps.alertPresenter = std::make_shared<NoAlerts>();
  deps.engineFactory = [&](transcription::TranscriptionEngineType type, const std::optional<std::string>& model) {
    // The default binding is built in full and only its engine is swapped, so the rest of it stays
    // as the application would get it.
    EngineBinding binding = defaultEngineFactory(&settings)(type, model);
    if (type == transcription::TranscriptionEngineType::voxtral) {
      engine = std::make_shared<KeepingEngine>(binding.engine);
      binding.engine = engine;
    }
    return binding;
  };
  deps.registerDefaults = [](base::SettingsStore& s) { common::registerDefaultSettings(s); };
  deps.printLine = [](const std::string&) {};
  settings.setString(keys::selectedModel, "voxtral");
  // The last check compares the field with the engine's text character for character, so the steps
  // that could rewrite or drop text in between are off.
  settings.setBool(keys::llmEnabled, false);
  settings.setBool(keys::dictateEnabled, true);
  settings.setBool(keys::hallucinationFilterEnabled, false);
  // Random weights decode greedily into streaming pads; drawn tokens show.
  settings.setDouble(keys::voxtralTemperature, 0.5);
  settings.setString(keys::overlayMode, "waveform");
  DesktopShell shell(deps);
  shell.applicationDidFinishLaunching();
  ASSERT_TRUE(test::spinUntil([&] { return engine && engine->isReady(); }, 60s));
  // Outlasts the popover's own opening half a second after launch, which could otherwise take the
  // focus back from the field below.
  test::spinFor(700ms);

  QLineEdit field;
  field.setWindowTitle("paste target");
  field.setGeometry(200, 300, 400, 40);
  field.show();
  field.activateWindow();
  field.setFocus();
  ASSERT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }));

  std::string live;
  {
    PipeMicrophone microphone(source.fifo().c_str());
    test::runCommand("xdotool keydown super+alt+space");
    ASSERT_TRUE(test::spinUntil([&] { return shell.dictation().state() == AppDelegate::DictationState::recording; }));
    // The result is not asserted here: returning now would leave the keys held down on the X
    // server. A timeout leaves live empty, which is reported after the release.
    test::spinUntil(
        [&] {
          live = shell.delegate()->transcriptState()->overlayText.get();
          return !live.empty();
        },
        10s);
    test::runCommand("xdotool keyup space keyup alt keyup super");
  }
  EXPECT_FALSE(live.empty()) << "no live text reached the overlay";
  ASSERT_TRUE(test::spinUntil([&] { return engine->last().has_value(); }, 30s));
  const std::string batch = *engine->last();
  // Random weights may yield no text at all; then there is nothing to paste and nothing to
  // compare.
  if (!batch.empty()) {
    EXPECT_TRUE(test::spinUntil([&] { return field.text().toStdString() == batch; }))
        << "field: " << field.text().toStdString() << " batch: " << batch;
  }
  // The shell works on the settings, bus and store above, so it is ended while they still exist,
  // and the short spin lets events queued by the shutdown run.
  shell.applicationWillTerminate();
  test::spinFor(50ms);
}

}  // namespace
}  // namespace mirel::app
