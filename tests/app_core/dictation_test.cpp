// Push-to-talk dictation against a scripted engine, microphone and host: the
// key sequence, what is output, the notices, the overlay mode, and the
// batch-only dictation beside a recording.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app/core/dictation_controller.h"
#include "audio/audio_preprocessor.h"
#include "base/manual_main_queue.h"
#include "common/settings_keys.h"
#include "transcription/hallucination_filter.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;
using State = AppDelegate::DictationState;

// Presses and releases the dictation key on a real DictationController and checks text, notices,
// overlay and engine calls against small recording fakes. The main queue is run by hand while the
// engine may be called from pool threads, so the engine guards its log with a mutex and the tests
// poll with a deadline. A test calls make() first, then press(), delivers audio through the
// microphone the controller asked for, and calls releaseKey(). The engine can be held inside
// transcribe(), which lets a test act while a transcription is under way.
class ScriptedEngine : public transcription::TranscriptionEngine {
 public:
  // Ready from the start, so no test has to load a model before the first key press.
  explicit ScriptedEngine(bool streaming) : streaming_(streaming) { becomeReady(); }
  void ensureModelLoaded(std::stop_token) override {}
  void unloadModel() override {}
  // Logs the call before it waits, so a test can see that a held transcription has begun. The text
  // is read after the wait: a script() call made while the engine is held changes what the pending
  // call returns.
  std::string transcribe(std::span<const float> samples) override {
    std::unique_lock lock(mutex_);
    log_.push_back("transcribe " + std::to_string(samples.size()));
    heard_.assign(samples.begin(), samples.end());
    // Waiting gives up the mutex, so script(), log() and release() can be called from the test's
    // thread in the meantime.
    gate_.wait(lock, [&] { return open_; });
    return text_;
  }
  void setLanguage(const std::string& code) override { record("language " + code); }
  void setPartialResultCallback(PartialResultCallback cb) override { record(cb ? "partial on" : "partial off"); }
  bool supportsStreaming() const override { return streaming_; }
  void startStreamingSession() override {
    record("start streaming");
    live_ = true;
  }
  void feedAudio(std::span<const float>) override { record("feed"); }
  std::string endStreamingSession() override {
    record("end streaming");
    live_ = false;
    // Differs from the batch text on purpose, so live text that leaked into the output would fail
    // the comparison.
    return "live text, never output";
  }
  bool isStreaming() const override { return live_; }

  void script(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  // Affects later transcribe() calls until release(); a test that holds must also release, or the
  // pool thread stays blocked.
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    {
      // The inner scope unlocks before the notification, so the woken thread can take the mutex at
      // once.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  // Returns a copy made under the lock, because a pool thread may append while the test reads.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<float> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // Compares whole entries, so "transcribe 1600" also checks the number of samples.
  std::size_t count(const std::string& entry) {
    auto l = log();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), entry));
  }

 private:
  void record(std::string s) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(s));
  }
  bool streaming_;
  // Atomic because it is written and read outside the mutex.
  std::atomic<bool> live_{false};
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = true;
  std::string text_ = "dictated words";
  std::vector<std::string> log_;
  std::vector<float> heard_;
};

// A microphone that delivers one block as soon as it starts (like the first
// buffer of a real one) and more on request.
class ScriptedMicrophone : public audio::AudioCaptureProvider {
 public:
  bool isCapturing() const override { return capturing_; }
  void startCapture() override {
    // Throws before the flag is set, so a failed microphone does not count as capturing and
    // delivers nothing.
    if (fail) throw audio::AudioCaptureProviderError::configurationFailed("no input device");
    capturing_ = true;
    // Runs inside startCapture(), so the callbacks must be attached before the start or this first
    // block is lost.
    deliver();
  }
  void stopCapture() override { capturing_ = false; }
  void prepare() override {}
  // 1600 samples are 0.1 s at 16 kHz. The sample counts in the tests are multiples of this block.
  void deliver() { deliver(std::vector<float>(1600, 0.1f)); }
  void deliver(std::vector<float> block) {
    // The level goes out before the samples, and a callback that is not set is skipped.
    if (onAudioLevel) onAudioLevel(0.05f);
    if (onAudioBuffer) onAudioBuffer(std::move(block));
  }
  bool fail = false;

 private:
  bool capturing_ = false;
};

// Stands in for the delegate with plain fields. The engine can be null until make() sets it, and
// recording is a switch the tests flip to place the dictation beside a recording.
struct Host : DictationHost {
  std::shared_ptr<transcription::TranscriptionEngine> engineRef;
  session::TranscriptState transcript;
  std::vector<int> icons;
  bool recording = false;
  int levels = 0;
  std::shared_ptr<transcription::TranscriptionEngine> engine() override { return engineRef; }
  session::TranscriptState& transcriptState() override { return transcript; }
  void handleAudioLevel(float, bool) override { ++levels; }
  void updateStatusIcon(StatusIcon icon) override { icons.push_back(static_cast<int>(icon)); }
  void refreshIdleInterface() override {}
  bool isRecording() const override { return recording; }
  void reportDictation(AppDelegate::DictationState, bool) override {}
};

// Records only show and hide, in order, so a test can compare the whole sequence.
struct Panel : OverlayWindow {
  std::vector<std::string> calls;
  void setTranscriptState(std::shared_ptr<session::TranscriptState>) override {}
  void preCreate() override {}
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void addLevel(float) override {}
};

struct Notices : NotificationService {
  std::vector<std::pair<std::string, std::string>> shown;
  void showNotification(const std::string& t, const std::string& b) override { shown.emplace_back(t, b); }
};

class Dictation : public testing::Test {
 protected:
  // Also turns on dictation and the hallucination filter. Settings a test wants to differ are
  // changed after this call and before press().
  void make(bool streaming = false) {
    engine_ = std::make_shared<ScriptedEngine>(streaming);
    host_.engineRef = engine_;
    settings_.setBool(keys::dictateEnabled, true);
    settings_.setBool(keys::hallucinationFilterEnabled, true);
    DictationController::Dependencies d;
    d.host = &host_;
    d.queue = &queue_;
    d.pool = &pool_;
    d.settings = &settings_;
    d.overlay = overlay_;
    d.notices = notices_;
    d.makeMicrophoneCapture = [this] {
      // A new microphone is made for each dictation, and mic_ points to the latest. The failure
      // flag is copied here, so it must be set before the press that should fail.
      mic_ = std::make_shared<ScriptedMicrophone>();
      mic_->fail = micFails_;
      return mic_;
    };
    d.output = [this](const std::string& t) { outputs_.push_back(t); };
    d.printLine = [this](const std::string& l) { trace_.push_back(l); };
    controller_ = DictationController::create(std::move(d));
  }
  // Checks the condition, then runs the main queue, then sleeps briefly so the pool threads can
  // progress. It gives up after five seconds and returns false, so callers assert the result. Work
  // queued after the condition became true is left pending.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      queue_.runPending();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Runs the queued start at once, so tests without streaming can check the state directly after
  // it.
  void press() {
    controller_->handleDictateKeyDown();
    queue_.runPending();
  }
  void releaseKey() {
    controller_->handleDictateKeyUp();
    queue_.runPending();
  }
  // The state alone can read idle while a start is still in progress, so both are asked.
  bool idle() { return controller_->state() == State::idle && !controller_->isStarting(); }

  base::ManualMainQueue queue_;
  base::TaskPool pool_{2};
  base::SettingsStore settings_{std::nullopt};
  Host host_;
  std::shared_ptr<ScriptedEngine> engine_;
  std::shared_ptr<ScriptedMicrophone> mic_;
  bool micFails_ = false;
  std::shared_ptr<Panel> overlay_ = std::make_shared<Panel>();
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  // Declared after the queue, pool, settings and host it was given pointers to, so the fixture
  // lets go of it first.
  std::shared_ptr<DictationController> controller_;
  std::vector<std::string> outputs_, trace_;
};

TEST_F(Dictation, HoldAndReleaseOutputsTheBatchTextWithTheOverlayInTranscriptionMode) {
  make();
  settings_.setString(keys::overlayMode, "waveform");
  press();
  ASSERT_EQ(controller_->state(), State::recording);
  // The switch is written to the stored setting itself, which is why the old mode must be put back
  // after the dictation.
  EXPECT_EQ(settings_.string(keys::overlayMode), "transcription");
  EXPECT_EQ(overlay_->calls, std::vector<std::string>{"show"});
  mic_->deliver();
  // One level came from the block delivered at the start, the other from the extra block above.
  EXPECT_EQ(host_.levels, 2);
  releaseKey();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  EXPECT_EQ(outputs_, std::vector<std::string>{"dictated words"});
  EXPECT_EQ(engine_->count("transcribe 3200"), 1u) << "both blocks, in one batch";
  EXPECT_EQ(settings_.string(keys::overlayMode), "waveform");
  EXPECT_EQ(overlay_->calls, (std::vector<std::string>{"show", "hide"}));
  EXPECT_EQ(host_.icons, (std::vector<int>{2, 3}));
  EXPECT_TRUE(notices_->shown.empty());
}

// Neither key event has run the queue yet, so the release arrives before the start has happened.
// It must not cancel the start: the single block the microphone gives on starting, 1600 samples,
// is still transcribed.
TEST_F(Dictation, AQuickTapIsStillTranscribed) {
  make();
  controller_->handleDictateKeyDown();  // the start task is queued...
  controller_->handleDictateKeyUp();    // ...and the key is already up
  queue_.runPending();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  EXPECT_EQ(outputs_, std::vector<std::string>{"dictated words"});
  EXPECT_EQ(engine_->count("transcribe 1600"), 1u);
}

TEST_F(Dictation, EmptyAndHallucinatedTextsGiveNoSpeechDetectedWithTheirBodies) {
  // Guards the test's own data: if the filter stopped matching this phrase, the second case would
  // no longer test what it should.
  ASSERT_TRUE(transcription::HallucinationFilter::isHallucination("Thanks for watching!"));
  struct Case {
    const char* text;
    const char* body;
  };
  const Case cases[] = {
      {"", "Could not detect any speech in the recording. Try speaking louder or closer to the microphone."},
      {"Thanks for watching!",
       "The transcription appeared to be noise artifacts. Try speaking louder or closer to the microphone."},
  };
  make();
  // Both cases use one controller, so the second also shows that a dictation works after one that
  // ended without text.
  for (const auto& c : cases) {
    notices_->shown.clear();
    engine_->script(c.text);
    press();
    releaseKey();
    // Idle is also true before the dictation, so the notice is awaited with it.
    ASSERT_TRUE(runUntil([&] { return idle() && !notices_->shown.empty(); })) << c.text;
    EXPECT_EQ(notices_->shown.front(), std::make_pair(std::string("No Speech Detected"), std::string(c.body)));
    EXPECT_TRUE(outputs_.empty());
  }
}

TEST_F(Dictation, APressWhileTranscribingDropsTheOldResult) {
  make();
  engine_->hold();
  press();
  releaseKey();
  // Waits until the engine is really inside transcribe(); pressing earlier would test another
  // path.
  ASSERT_TRUE(runUntil([&] { return engine_->count("transcribe 1600") == 1; }));
  EXPECT_EQ(controller_->state(), State::transcribing);
  press();  // cancels and starts anew
  EXPECT_EQ(controller_->state(), State::recording);
  // The held first call reads its text only after release, so it returns "second take" as well.
  // The proof is therefore the number of outputs: a result not dropped would appear as a second
  // entry.
  engine_->script("second take");
  engine_->release();
  releaseKey();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  // Gives a late first result time to reach the queue and be run before the outputs are counted.
  std::this_thread::sleep_for(50ms);
  queue_.runPending();
  EXPECT_EQ(outputs_, std::vector<std::string>{"second take"}) << "the first result must not be output";
}

TEST_F(Dictation, StealthShowsNoOverlayAndAFailedMicrophoneGivesItsNotice) {
  make();
  settings_.setBool(keys::stealthModeEnabled, true);
  press();
  releaseKey();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  // Hide is still called in stealth mode; what must be absent is the show.
  EXPECT_EQ(overlay_->calls, std::vector<std::string>{"hide"});

  micFails_ = true;
  press();
  // No polling here: the failure has to be handled within the one queue run that press() does.
  EXPECT_TRUE(idle());
  ASSERT_EQ(notices_->shown.size(), 1u);
  EXPECT_EQ(notices_->shown[0].first, "Dictation Failed");
  EXPECT_EQ(host_.icons.back(), 4);
  // This test does not store a mode, so "waveform" is the value in place by default.
  EXPECT_EQ(settings_.string(keys::overlayMode), "waveform") << "the overlay mode is restored";
}

TEST_F(Dictation, BesideARecordingItRunsBatchOnlyAndLeavesTheRecordingsStateAlone) {
  // The engine can stream on purpose. With one that cannot, the checks for untouched streaming
  // calls would pass for the wrong reason.
  make(/*streaming*/ true);
  host_.recording = true;
  settings_.setString(keys::overlayMode, "waveform");
  // Marks the recording's live state with known values, so that any write by the dictation shows
  // afterwards.
  host_.transcript.overlayText.set("the recording's live text");
  host_.transcript.isStreaming.set(true);
  press();
  ASSERT_EQ(controller_->state(), State::recording);
  releaseKey();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  EXPECT_EQ(outputs_, std::vector<std::string>{"dictated words"});
  EXPECT_EQ(host_.transcript.overlayText.get(), "the recording's live text");
  EXPECT_TRUE(host_.transcript.isStreaming.get());
  EXPECT_EQ(settings_.string(keys::overlayMode), "waveform");
  EXPECT_TRUE(overlay_->calls.empty());
  EXPECT_TRUE(host_.icons.empty());
  // The microphone did report a level at its start; it must not reach the host, where it would mix
  // with the recording's own.
  EXPECT_EQ(host_.levels, 0);
  for (const char* untouched : {"start streaming", "end streaming", "feed", "partial on", "partial off"}) {
    EXPECT_EQ(engine_->count(untouched), 0u) << untouched;
  }
}

// In large-room mode the engine hears the take cleaned in one go: as long
// as what was recorded and lined up with it, its first and last 32 ms
// (the suppressor's delay) included.
TEST_F(Dictation, LargeRoomModeTranscribesExactlyTheRecordedSamples) {
  make();
  settings_.setBool(keys::largeRoomModeEnabled, true);
  press();
  ASSERT_EQ(controller_->state(), State::recording);
  // Mirrors what ScriptedMicrophone delivers on starting. With the twelve noise blocks the take is
  // 1600 + 12 * 1600 = 20,800 samples.
  std::vector<float> recorded(1600, 0.1f);  // the block the microphone gives at its start
  std::uint32_t state = 7;
  for (int b = 0; b < 12; ++b) {
    std::vector<float> noise(1600);
    for (float& v : noise) {
      // A fixed seed and unsigned wrap-around give the same noise in each run, so the thresholds
      // below do not depend on chance.
      state = state * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float holds exactly. Dividing gives 0 up to but not
      // including 1, so samples lie between -0.1 and 0.1; a shifted value of 8388608 gives 0.
      v = 0.2f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    // Copied before the block is moved into the microphone on the next line.
    recorded.insert(recorded.end(), noise.begin(), noise.end());
    mic_->deliver(std::move(noise));
  }
  releaseKey();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  const std::vector<float> heard = engine_->heard();
  ASSERT_EQ(heard.size(), recorded.size());

  // The same stages by hand, high-pass only: what the engine heard is that,
  // scaled by the gain, at no delay.
  audio::AudioPreprocessor reference;
  const std::vector<float> filtered = reference.applyHighPassFilter(recorded);
  const std::size_t n = audio::AudioPreprocessor::kNoiseSuppressionDelay;
  // Normalised correlation over n samples from the given index, which must leave n samples to the
  // end. A constant gain cancels out: doubling heard doubles both xy and the root. The tiny
  // constant keeps silence from dividing by zero and gives 0 instead.
  auto correlation = [&](std::size_t at) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      xy += double(heard[i]) * filtered[i];
      xx += double(heard[i]) * heard[i];
      yy += double(filtered[i]) * filtered[i];
    }
    return xy / std::sqrt(xx * yy + 1e-30);
  };
  // Index 1600 is where the noise begins. The constant block before it is mostly removed by the
  // high-pass filter and would say little about alignment. Noise shifted by even a short delay
  // would correlate poorly.
  EXPECT_GT(correlation(1600), 0.9) << "the first noise block";
  // The last window is the part that would be cut off if the suppressor's delayed output were not
  // flushed.
  EXPECT_GT(correlation(heard.size() - n), 0.9) << "the last 32 ms";
  double first = 0;
  for (std::size_t i = 0; i < n; ++i) first += std::abs(heard[i]);
  // An uncompensated delay would put zeros here, with an average of 0.
  EXPECT_GT(first / n, 1e-3) << "the first 32 ms are not the delay's silence";
}

TEST_F(Dictation, AStreamingEngineFeedsTheOverlayButOnlyTheBatchTextIsOutput) {
  make(/*streaming*/ true);
  press();
  ASSERT_TRUE(runUntil([&] { return controller_->state() == State::recording; }));
  mic_->deliver();
  // The feed is awaited before the key is released, so the streaming session has surely received
  // audio when it ends.
  ASSERT_TRUE(runUntil([&] { return engine_->count("feed") >= 1; }));
  releaseKey();
  ASSERT_TRUE(runUntil([&] { return idle() && !outputs_.empty(); }));
  EXPECT_EQ(outputs_, std::vector<std::string>{"dictated words"});
  // Polled separately, since the session's end may be logged after the batch text is out. It must
  // happen once.
  EXPECT_TRUE(runUntil([&] { return engine_->count("end streaming") == 1; }));
}

}  // namespace
}  // namespace mirel::app
