#pragma once
// Fakes for the application core: a scripted engine, a scripted capture,
// recording shell parts and neighbours, and a fixture that builds the
// delegate over a manual main queue, an in-memory settings store and the
// real session store in a temp folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app_delegate.h"
#include "audio/audio_capture_provider.h"
#include "base/event_bus.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "support/temp_env.h"
#include "transcription/model_manager.h"

namespace mirel::app::test {

using llm::LLMServerManager;
using screen::ScreenRecordingManager;
using screen::ScreenshotManager;
using speakers::DiarizationDownloadState;
using speakers::SessionPostProcessor;
using speakers::SpeakerDiarizationService;

// Everything the fakes were asked to do, in order, from any thread.
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Index of the first `entry`, or -1.
  long indexOf(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i] == entry) return static_cast<long>(i);
    }
    return -1;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A gate a fake blocks on until the test opens it.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An engine whose answers the test scripts: chunk texts first in, first out
// (an exception_ptr entry fails that call), load failures, streaming.
class FakeEngine : public transcription::TranscriptionEngine {
 public:
  FakeEngine(std::string name, std::shared_ptr<CallLog> log) : name_(std::move(name)), log_(std::move(log)) {}

  std::shared_ptr<Latch> loadGate;           // when set, loads wait for it
  std::optional<std::string> loadError;      // loads throw this
  bool streams = false;
  bool failStreamingStart = false;
  std::string streamingFlush;                // what endStreamingSession returns
  std::shared_ptr<Latch> endStreamingGate;   // when set, ending waits for it
  std::shared_ptr<Latch> transcribeGate;     // when set, transcriptions wait for it

  void scriptText(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back({std::move(text), nullptr});
  }
  void scriptFailure(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    texts_.push_back({{}, std::move(error)});
  }
  void markReady() { becomeReady(); }

  void ensureModelLoaded(std::stop_token stop) override {
    log_->add(name_ + ".load");
    announceLoading();
    if (loadGate) loadGate->wait();
    if (stop.stop_requested()) throw base::TaskCancelled();
    if (loadError) {
      announceLoadFailure(*loadError);
      throw std::runtime_error(*loadError);
    }
    becomeReady();
  }
  void unloadModel() override {
    log_->add(name_ + ".unload");
    becomeNotReady();
  }
  std::string transcribe(std::span<const float> samples) override {
    log_->add(name_ + ".transcribe");
    if (transcribeGate) transcribeGate->wait();
    std::lock_guard lock(mutex_);
    transcribed_.push_back(samples.size());
    if (texts_.empty()) return {};
    auto [text, error] = texts_.front();
    texts_.pop_front();
    if (error) std::rethrow_exception(error);
    return text;
  }
  void setLanguage(const std::string& code) override {
    std::lock_guard lock(mutex_);
    languages_.push_back(code);
  }
  void setPartialResultCallback(PartialResultCallback callback) override {
    std::lock_guard lock(mutex_);
    log_->add(name_ + (callback ? ".handler.set" : ".handler.cleared"));
    partial_ = std::move(callback);
  }
  bool supportsStreaming() const override { return streams; }
  void startStreamingSession() override {
    log_->add(name_ + ".stream.start");
    if (failStreamingStart) throw std::runtime_error("streaming refused");
    std::lock_guard lock(mutex_);
    streaming_ = true;
  }
  void feedAudio(std::span<const float> samples) override {
    std::lock_guard lock(mutex_);
    fed_ += samples.size();
  }
  std::string endStreamingSession() override {
    log_->add(name_ + ".stream.end");
    if (endStreamingGate) endStreamingGate->wait();
    std::lock_guard lock(mutex_);
    streaming_ = false;
    return streamingFlush;
  }
  bool isStreaming() const override {
    std::lock_guard lock(mutex_);
    return streaming_;
  }

  bool hasPartialHandler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(partial_);
  }
  void emitPartial(const std::string& text) {
    PartialResultCallback callback;
    {
      std::lock_guard lock(mutex_);
      callback = partial_;
    }
    if (callback) callback(text);
  }
  std::vector<std::string> languages() const {
    std::lock_guard lock(mutex_);
    return languages_;
  }
  std::vector<std::size_t> transcribed() const {
    std::lock_guard lock(mutex_);
    return transcribed_;
  }
  std::size_t fed() const {
    std::lock_guard lock(mutex_);
    return fed_;
  }

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::exception_ptr>> texts_;
  std::vector<std::string> languages_;
  std::vector<std::size_t> transcribed_;
  std::size_t fed_ = 0;
  bool streaming_ = false;
  PartialResultCallback partial_;
};

// A capture the test drives: blocks and errors are delivered on the test's
// (main) thread when it says so.
class ScriptedCapture : public audio::AudioCaptureProvider {
 public:
  explicit ScriptedCapture(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::optional<audio::AudioCaptureProviderError> startError;

  bool isCapturing() const override { return capturing_; }
  void startCapture() override {
    log_->add("capture.start");
    if (startError) throw *startError;
    capturing_ = true;
  }
  void stopCapture() override {
    if (capturing_) log_->add("capture.stop");
    capturing_ = false;
  }
  void prepare() override { log_->add("capture.prepare"); }

  void deliver(std::vector<float> block) {
    const float level = block.empty() ? 0.0f : std::abs(block[0]);
    if (onAudioLevel) onAudioLevel(level);
    if (onAudioBuffer) onAudioBuffer(std::move(block));
  }
  void fail(const audio::AudioCaptureProviderError& error) {
    if (onError) onError(error);
  }

 private:
  std::shared_ptr<CallLog> log_;
  bool capturing_ = false;
};

struct FakeStatusItem : StatusItem {
  std::shared_ptr<CallLog> log;
  bool ready = false;
  std::vector<std::string> symbols;
  void setUp() override {
    log->add("statusItem.setUp");
    ready = true;
  }
  bool hasButton() const override { return ready; }
  void setImage(std::string_view symbol, std::string_view description) override {
    symbols.emplace_back(symbol);
    EXPECT_EQ(description, "Mirel");
  }
  std::string last() const { return symbols.empty() ? "" : symbols.back(); }
};

struct FakePopover : PopoverController {
  std::shared_ptr<CallLog> log;
  int toggles = 0;
  void togglePopover() override {
    log->add("popover.toggle");
    ++toggles;
  }
  void showPopover() override { log->add("popover.show"); }
};

struct FakeOverlay : OverlayWindow {
  std::shared_ptr<CallLog> log;
  std::vector<float> levels;
  bool shown = false;
  void setTranscriptState(std::shared_ptr<session::TranscriptState>) override { log->add("overlay.transcriptState"); }
  void preCreate() override { log->add("overlay.preCreate"); }
  void show() override { shown = true; }
  void hide() override { shown = false; }
  void addLevel(float level) override { levels.push_back(level); }
};

struct FakeDownloadOverlay : DownloadOverlayWindow {
  bool shown = false;
  double progress = -1;
  std::string status;
  std::optional<bool> indeterminate;
  void show() override { shown = true; }
  void update(double p, const std::string& s, bool i) override {
    progress = p;
    status = s;
    indeterminate = i;
  }
  void hide() override { shown = false; }
};

struct FakeNotifications : NotificationService {
  std::vector<std::pair<std::string, std::string>> shown;
  void showNotification(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
};

struct FakeHotkeys : HotkeyManager {
  std::shared_ptr<CallLog> log;
  Actions actions;
  std::vector<bool> dictate;
  void setupHotkeys(Actions a, bool dictateEnabled) override {
    log->add("hotkeys.setup");
    actions = std::move(a);
    dictate.push_back(dictateEnabled);
  }
  void updateDictateHotkey(bool enabled) override { dictate.push_back(enabled); }
};

struct FakeUpdater : UpdaterController {
  std::shared_ptr<CallLog> log;
  void scheduleLaunchCheck() override { log->add("updater.launchCheck"); }
};

// Answers with scripted button indexes (0 when none are left).
struct ScriptedAlerts : audio::AlertPresenter {
  std::vector<audio::AlertRequest> requests;
  std::deque<std::size_t> answers;
  std::size_t present(const audio::AlertRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return request.buttons.size() > 1 ? 1 : 0;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

struct FakeServer : LLMServerManager {
  std::shared_ptr<CallLog> log;
  bool failStart = false;
  std::atomic<bool> running{false};
  void start() override {
    log->add("server.start");
    if (failStart) throw std::runtime_error("port taken");
    running = true;
  }
  int port() const override { return 28100; }
  bool isRunning() const override { return running; }
  void preloadSelectedModel() override { log->add("server.preload"); }
  void adoptModel(const std::string& id) override { log->add("server.adopt " + id); }
  void stop() override {
    log->add("server.stop");
    running = false;
  }
};

struct FakeDiarization : SpeakerDiarizationService {
  std::optional<std::int64_t> speaker;
  void prepareModels() override {}
  void prepareRealtimeSession() override {}
  std::optional<std::int64_t> diarizeRealtimeChunk(std::span<const float>, double) override { return speaker; }
};

// Records jobs; a job "runs" until the test finishes it.
struct FakePostProcessor : SessionPostProcessor {
  std::shared_ptr<CallLog> log;
  base::MainQueue* queue = nullptr;
  std::vector<Job> jobs;
  std::vector<base::Uuid> cancelled;
  std::map<base::Uuid, bool> running;
  std::vector<std::function<void()>> idleWaiters;

  void process(Job job) override {
    log->add("post.process");
    running[job.sessionId] = true;
    jobs.push_back(std::move(job));
  }
  void cancelProcessing(const base::Uuid& id) override {
    log->add("post.cancel");
    cancelled.push_back(id);
    running.erase(id);
  }
  bool isProcessing(const base::Uuid& id) const override { return running.count(id) > 0; }
  void whenIdle(std::function<void()> done) override {
    if (running.empty()) {
      queue->post(std::move(done));
    } else {
      idleWaiters.push_back(std::move(done));
    }
  }
  void finishAll() {
    log->add("post.finished");
    running.clear();
    for (auto& w : idleWaiters) queue->post(std::move(w));
    idleWaiters.clear();
  }
};

struct FakeScreenRecorder : ScreenRecordingManager {
  bool recording = false;
  std::filesystem::path folder;
  bool isRecording() const override { return recording; }
  std::filesystem::path startRecording(const base::Uuid&, bool) override {
    recording = true;
    return folder / "movie.mov";
  }
  std::optional<Stopped> stopRecording() override {
    if (!recording) return std::nullopt;
    recording = false;
    return Stopped{folder / "movie.mov", folder};
  }
};

struct FakeMicrophoneAuthorization : audio::MicrophoneAuthorization {
  audio::MicrophoneAuthorizationStatus value = audio::MicrophoneAuthorizationStatus::authorized;
  std::optional<bool> answer;  // what a request answers
  int requests = 0;
  audio::MicrophoneAuthorizationStatus status() const override { return value; }
  void requestAccess(std::function<void(bool)> completion) override {
    ++requests;
    if (!answer) return;
    value = *answer ? audio::MicrophoneAuthorizationStatus::authorized : audio::MicrophoneAuthorizationStatus::denied;
    completion(*answer);
  }
};

// The delegate with fakes around it. Settings are in memory with the
// registered defaults; the session store writes under a temp data folder.
class AppCoreTest : public ::testing::Test {
 protected:
  AppCoreTest();
  ~AppCoreTest() override;

  // Builds the delegate (call after changing settings or fakes).
  void build();
  // What build() hands the delegate: the fakes below.
  AppDelegate::Dependencies fakeDependencies();
  // Runs the main queue until `done` holds (pool tasks finish meanwhile).
  // Fails the test when it does not within a generous limit.
  bool pump(const std::function<bool()>& done);
  // Lets everything queued settle, chunk tasks included.
  void settle();
  // Runs the main queue for a moment without waiting for chunk tasks.
  void drain();

  // A new recording that has started, with a ready engine.
  void startRecordingReady();
  std::vector<float> block(float value, std::size_t n = 1600) const { return std::vector<float>(n, value); }
  void deliver(const std::vector<float>& b) { capture()->deliver(b); }
  ScriptedCapture* capture() const { return captures.empty() ? nullptr : captures.back().get(); }
  FakeEngine* engine() const { return dynamic_cast<FakeEngine*>(delegate->transcriptionEngine().get()); }
  std::optional<session::Session> storedSession() const;

  mirel::test::IsolatedHome home;
  std::shared_ptr<base::ManualMainQueue> queue = std::make_shared<base::ManualMainQueue>();
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::unique_ptr<session::SessionStore> store;
  std::unique_ptr<transcription::ModelManager> models;
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::shared_ptr<FakeMicrophoneAuthorization> microphone = std::make_shared<FakeMicrophoneAuthorization>();

  std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>();
  std::shared_ptr<FakePopover> popover = std::make_shared<FakePopover>();
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  std::shared_ptr<FakeDownloadOverlay> downloadOverlay = std::make_shared<FakeDownloadOverlay>();
  std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
  std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeDiarization> diarization = std::make_shared<FakeDiarization>();
  std::shared_ptr<FakePostProcessor> postProcessor = std::make_shared<FakePostProcessor>();
  std::shared_ptr<FakeScreenRecorder> screenRecorder = std::make_shared<FakeScreenRecorder>();

  GpuProbeResult probe{GpuProbeResult::Outcome::usable, "cpu:0", ""};
  // Set before build(): the machine's read bandwidth in GB/s; empty: not checked.
  std::function<double()> readBandwidth;
  // Likewise the product rate in GFLOP/s; empty: the chat model is not checked.
  std::function<double()> sgemmRate;
  // Set before build(): how each engine family is made.
  std::function<void(FakeEngine&, transcription::TranscriptionEngineType)> configureEngine;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::vector<transcription::TranscriptionEngineType> engineTypes;
  std::vector<std::optional<std::string>> engineModels;  // absent: the live engine
  std::vector<VoxtralSettings> voxtralApplied;
  std::vector<transcription::VocabularySettings> vocabularyApplied;
  std::vector<std::shared_ptr<ScriptedCapture>> captures;
  std::function<void(ScriptedCapture&)> configureCapture;
  // When set, engines come from here instead of FakeEngine.
  EngineFactory realEngines;
  // When set, the microphone is the real capture on the default source.
  bool realCapture = false;
  // When set, the real screen managers instead of the fakes.
  std::function<std::shared_ptr<screen::ScreenRecordingManager>()> realScreenRecording;
  std::function<std::shared_ptr<screen::ScreenshotManager>()> realScreenshots;
  std::vector<std::string> printed;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point{} + std::chrono::hours(480000);

  std::shared_ptr<AppDelegate> delegate;
};

}  // namespace mirel::app::test
