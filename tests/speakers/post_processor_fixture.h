/*
 * Runs post-processing jobs from start to end under a test's control. A test calls build(),
 * creates a session with makeSession(), passes a job() to the processor and then calls pump() or
 * runToEnd(), because the manual main queue moves only when the test thread runs it. The scripted
 * parts note a call, wait at their latch if one is set, and then answer or throw. Meanwhile
 * observers collect the posted session ids and the watched session's states, and printMutex guards
 * the printed lines and notices. Teardown opens the latches before it stops the pool.
 */
#pragma once
// The post-processor over a real session store and voice-profile store in a
// private home, a manual main queue, a small pool, and scripted engine,
// diarization and language model that record their calls and can be held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "speakers/background_post_processor.h"
#include "support/temp_env.h"

namespace mirel::speakers::test {

namespace fs = std::filesystem;
namespace keys = common::keys;
using namespace std::chrono_literals;
using session::Session;
using session::SpeakerSegment;
using session::TranscriptSegment;
using State = Session::ProcessingState;

// Holds callers until opened.
class Latch {
 public:
  // Opening is final: there is no way to close a latch again, so a second hold needs a new one.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Counts the caller before it waits, so arrived() can tell a test that a worker is held. A
  // caller that comes after open() is counted too but does not wait.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.wait(lock, [&] { return open_; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// A non-Whisper engine: answers "n=<sample count>" unless told otherwise.
class ScriptedEngine final : public transcription::TranscriptionEngine {
 public:
  std::mutex mutex;
  // Used up from the front, one for each transcribe() call, and an exception_ptr is thrown instead
  // of returned. With none left, 8,000 samples give "n=8000".
  std::deque<std::variant<std::string, std::exception_ptr>> answers;
  std::vector<std::string> calls;
  std::shared_ptr<Latch> latch;

  void ensureModelLoaded(std::stop_token) override {}
  void unloadModel() override {}
  // The call is logged before the wait and the answer chosen after it, so a test can see the call
  // and still queue its answer while the engine is held. The mutex is free during the wait,
  // otherwise log() and setLanguage() would block.
  std::string transcribe(std::span<const float> samples) override {
    std::shared_ptr<Latch> held;
    {
      std::lock_guard lock(mutex);
      calls.push_back("transcribe " + std::to_string(samples.size()));
      held = latch;
    }
    if (held) held->pass();
    std::lock_guard lock(mutex);
    if (answers.empty()) return "n=" + std::to_string(samples.size());
    auto answer = answers.front();
    answers.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
    return std::get<std::string>(answer);
  }
  void setLanguage(const std::string& code) override {
    std::lock_guard lock(mutex);
    // Goes into the same list as the transcriptions, so a test can check that the language was set
    // before the audio was sent.
    calls.push_back("setLanguage " + code);
  }
  void setPartialResultCallback(PartialResultCallback) override {}
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The service's pure assignment and matching, with a scripted offline pass.
class ScriptedDiarization final : public SpeakerDiarizationService {
 public:
  // Returned by every pass and not used up, unlike the engine's answers. result, error and latch
  // have no lock, so set them before the run starts.
  DiarizationResult result;
  std::exception_ptr error;
  std::shared_ptr<Latch> latch;
  std::atomic<int> calls{0};
  std::atomic<std::size_t> lastCount{0};
  State stateValue;

  State state() const override { return stateValue; }
  void prepareModels() override {}
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override {
    return std::nullopt;
  }
  // The counters are updated before the wait, so they can be read while the pass is held. An error
  // wins over the result.
  DiarizationResult diarize(std::span<const float> samples) override {
    ++calls;
    lastCount = samples.size();
    if (latch) latch->pass();
    if (error) std::rethrow_exception(error);
    return result;
  }
};

// Availability and the answer come from the fields. Checks and requests are counted apart, so a
// test can tell a model that was only asked whether it is there from one that was given a
// transcript.
class ScriptedLanguageModel final : public transcription::MetadataGenerator {
 public:
  std::atomic<bool> available{true};
  Answers answers;
  std::exception_ptr error;
  std::shared_ptr<Latch> latch;
  std::atomic<int> checks{0};
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::string lastTranscript;
  common::Constants::SummaryDetailLevel lastDetail{};
  std::optional<std::string> lastRefinement;

  bool checkAvailability() override {
    ++checks;
    return available;
  }
  Answers generateAll(const std::string& transcript, common::Constants::SummaryDetailLevel detail,
                      const std::optional<std::string>& refinement) override {
    ++requests;
    {
      // The arguments are stored before the latch, so a test can read them under the mutex while
      // the request is still held.
      std::lock_guard lock(mutex);
      lastTranscript = transcript;
      lastDetail = detail;
      lastRefinement = refinement;
    }
    if (latch) latch->pass();
    if (error) std::rethrow_exception(error);
    return answers;
  }
};

class PostProcessorFixture : public ::testing::Test {
 protected:
  PostProcessorFixture() {
    session::SessionStore::Dependencies d;
    // Copied into the lambda below, so the store's callback does not depend on the fixture.
    const fs::path folder = sessionsFolder();
    d.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    d.bus = &bus;
    d.loadThreads = 1;
    store = std::make_unique<session::SessionStore>(std::move(d));
    profiles = std::make_unique<VoiceProfileStore>(home.dataHome() / "Mirel" / "voice_profiles");
    updates = bus.addObserver(common::Constants::sessionDidUpdate, [this](const base::Event& e) {
      if (auto* id = e.objectAs<base::Uuid>()) posted.push_back(*id);
    });
    // Looks only at the session in watched. Several changes can leave state and status as they
    // were, so an entry is added only when it differs from the last one.
    stateWatch = store->sessionsChanged.connect([this] {
      for (const auto& s : store->sessions()) {
        if (s.id != watched) continue;
        const std::string state = std::string(Session::processingStateName(s.processingState)) + " " +
                                  s.processingStatus.value_or("<none>");
        if (states.empty() || states.back() != state) states.push_back(state);
      }
    });
    // Off by default, so a test that wants the language model has to turn it on itself.
    settings.setBool(keys::llmEnabled, false);
  }
  ~PostProcessorFixture() override {
    // Comes first because a worker held at a latch would keep the pool from shutting down. The
    // null checks matter: a derived test may have reset one of the scripted parts.
    for (auto* latch : {engine ? engine->latch.get() : nullptr, diarization ? diarization->latch.get() : nullptr,
                        languageModel ? languageModel->latch.get() : nullptr}) {
      if (latch) latch->open();
    }
    pool.shutdown();
    // Both callbacks capture this, so they are disconnected while the lists they append to still
    // exist.
    bus.removeObserver(updates);
    stateWatch.disconnect();
    processor.reset();
  }

  fs::path sessionsFolder() const { return home.dataHome() / "Mirel" / "sessions"; }

  // Reads the members at the time of the call, so replace a scripted part before calling this or
  // build(). The store and the voice profiles go in as raw pointers and stay owned by the fixture.
  BackgroundPostProcessor::Dependencies dependencies() {
    BackgroundPostProcessor::Dependencies d;
    d.mainQueue = &queue;
    d.taskPool = &pool;
    d.settings = &settings;
    d.bus = &bus;
    d.store = store.get();
    d.diarization = diarization;
    d.voiceProfiles = profiles.get();
    d.languageModel = languageModel.get();
    d.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(printMutex);
      notices.emplace_back(title, body);
    };
    d.print = [this](std::string_view line) {
      std::lock_guard lock(printMutex);
      printed.emplace_back(line);
    };
    return d;
  }
  BackgroundPostProcessor& build() {
    processor = BackgroundPostProcessor::create(dependencies());
    return *processor;
  }

  // A stopped session holding these segments.
  base::Uuid makeSession(std::vector<TranscriptSegment> segments = {}) {
    auto s = store->createSession("Weekly sync", session::AudioSource::microphone);
    store->stopRecording(s.id);
    if (!segments.empty()) store->replaceSegments(s.id, std::move(segments));
    // Set after the session is created and stopped, and states is cleared as well, so the list
    // starts with the first change the run makes. Only the newest session is watched.
    watched = s.id;
    states.clear();
    return s.id;
  }
  static TranscriptSegment segment(double start, double end, std::string text,
                                   std::optional<common::SpeakerId> speaker = std::nullopt) {
    return {base::Uuid::random(), std::chrono::system_clock::now(), start, end, std::move(text), std::nullopt,
            speaker};
  }
  // `words` words in one segment.
  static TranscriptSegment wordy(std::size_t words) {
    std::string text;
    // The space goes before each word but the first: three words give "w0 w1 w2".
    for (std::size_t i = 0; i < words; ++i) text += (i ? " w" : "w") + std::to_string(i);
    return segment(0, 5, text);
  }

  SessionPostProcessor::Job job(const base::Uuid& id, std::vector<float> tail = {},
                                std::optional<std::vector<float>> diarizationAudio = std::nullopt,
                                double tailStart = 0) {
    SessionPostProcessor::Job j;
    j.sessionId = id;
    j.tail = std::move(tail);
    // Without audio the pointer stays null, which is not the same as a pointer to an empty vector.
    if (diarizationAudio) j.diarizationAudio = std::make_shared<const std::vector<float>>(std::move(*diarizationAudio));
    j.engine = engine;
    j.tailStartTime = tailStart;
    return j;
  }

  // Work posted to the main queue runs on the test's own thread in here. A timeout records a
  // failure and returns false, but the test goes on unless the caller asserts.
  bool pump(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      queue.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "timed out";
    return false;
  }
  // Until every run alive now has ended.
  bool runToEnd() {
    bool idle = false;
    // Needs a processor, so build() or an assignment to processor has to come first.
    processor->whenIdle([&] { idle = true; });
    return pump([&] { return idle; });
  }
  Session sessionOf(const base::Uuid& id) { return *store->loadSession(id); }
  std::vector<std::string> lines() {
    std::lock_guard lock(printMutex);
    return printed;
  }
  bool printedLine(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t postsFor(const base::Uuid& id) const { return std::count(posted.begin(), posted.end(), id); }

  // Declared first and so destroyed last: the store and the profiles keep their files in it.
  mirel::test::IsolatedHome home;
  base::ManualMainQueue queue;
  // With two workers, one held at a latch still leaves one for other work.
  base::TaskPool pool{2};
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  std::unique_ptr<session::SessionStore> store;
  std::unique_ptr<VoiceProfileStore> profiles;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedDiarization> diarization = std::make_shared<ScriptedDiarization>();
  std::shared_ptr<ScriptedLanguageModel> languageModel = std::make_shared<ScriptedLanguageModel>();
  std::shared_ptr<BackgroundPostProcessor> processor;
  base::LogCapture logs;

  std::mutex printMutex;
  std::vector<std::string> printed;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<base::Uuid> posted;
  base::ObserverToken updates;
  base::Connection stateWatch;
  base::Uuid watched;
  std::vector<std::string> states;  // "<state> <status>" as the store saw them, repeats merged
};

}  // namespace mirel::speakers::test
