/*
 * Runs whole re-transcription jobs with the engine, diarizer and language model replaced by
 * scripts. A test fills in answers, makes a session with earlier content, starts a job on the
 * service, pumps the main queue with runToEnd and then reads the stored segments back. Each engine
 * shares its script with the fixture, so calls can be inspected after the engine is gone. The
 * service holds plain pointers to the store, catalogue and scripted parts, so replacing one of
 * those objects means building the service again.
 */
#pragma once
// A re-transcription service over a real session store in a private folder,
// the real catalogue, scripted engines built per job, and scripted
// diarization and language-model services.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <variant>

#include "platform/media/aac_file_writer.h"
#include "session/session_store.h"
#include "transcription/transcription_service.h"
#include "whisper_fixture.h"

namespace mirel::transcription::testing_support {

// One scripted chunk answer: a text, or a failure to throw.
using ChunkAnswer = std::variant<std::string, std::exception_ptr>;

// Shared by a test and the engines following it. Engines lock the mutex around each access,
// because they may run on pool threads while the test looks on.
struct EngineScript {
  std::mutex mutex;
  std::deque<ChunkAnswer> answers;  // run out: ""
  std::vector<std::size_t> chunkSizes;
  // Thrown again at each load for as long as it is set; the load is counted first.
  std::exception_ptr loadError;
  int loads = 0;
  int unloads = 0;
  std::vector<std::string> languages;
  std::shared_ptr<Gate> gate;  // transcriptions from number `gateFrom` on pass it when set
  // Counted from 1: with 2, the first chunk is answered at once and the second waits at the gate.
  std::size_t gateFrom = 1;
  std::vector<std::string> modelIds;
};

class ScriptedEngine final : public TranscriptionEngine {
 public:
  ScriptedEngine(std::shared_ptr<EngineScript> s, std::string modelId) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    s_->modelIds.push_back(std::move(modelId));
  }
  void ensureModelLoaded(std::stop_token) override {
    std::lock_guard lock(s_->mutex);
    ++s_->loads;
    if (s_->loadError) std::rethrow_exception(s_->loadError);
  }
  void unloadModel() override {
    std::lock_guard lock(s_->mutex);
    ++s_->unloads;
  }
  std::string transcribe(std::span<const float> samples) override {
    // The gate is copied under the lock but passed outside it; waiting with the lock held would
    // block a test that reads the script or adds answers meanwhile.
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(s_->mutex);
      s_->chunkSizes.push_back(samples.size());
      if (s_->chunkSizes.size() >= s_->gateFrom) gate = s_->gate;
    }
    if (gate) gate->pass();
    std::lock_guard lock(s_->mutex);
    if (s_->answers.empty()) return "";
    auto answer = s_->answers.front();
    // Taken off before a failure is thrown, so a further call gets the next answer and not the
    // same error.
    s_->answers.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
    return std::get<std::string>(answer);
  }
  void setLanguage(const std::string& code) override {
    std::lock_guard lock(s_->mutex);
    s_->languages.push_back(code);
  }
  void setPartialResultCallback(PartialResultCallback) override {}

 private:
  std::shared_ptr<EngineScript> s_;
};

// Apart from the two counters nothing here is guarded, so set the results before a job starts and
// read the records after it ends.
class ScriptedDiarizer final : public SpeakerDiarizer {
 public:
  Result result;
  std::exception_ptr error;
  std::map<std::int64_t, std::string> matches;
  std::vector<KnownVoice> profiles;
  std::atomic<int> diarizeCalls{0};
  std::atomic<int> matchCalls{0};
  std::size_t lastSampleCount = 0;

  Result diarize(std::span<const float> samples) override {
    ++diarizeCalls;
    lastSampleCount = samples.size();
    if (error) std::rethrow_exception(error);
    return result;
  }
  // Each segment gets the speaker of the turn that covers its start.
  std::vector<session::TranscriptSegment> assignSpeakers(
      std::vector<session::TranscriptSegment> segments,
      const std::vector<session::SpeakerSegment>& speakers) override {
    // A turn holds its start but not its end: with turns 0 to 2 and 2 to 5, a segment starting at
    // 2.0 goes to the second. Where turns overlap the last one listed wins, and a segment outside
    // them all keeps the speaker it had.
    for (auto& s : segments) {
      for (const auto& turn : speakers) {
        if (s.startTime >= turn.startTime && s.startTime < turn.endTime) s.speakerId = turn.speakerId;
      }
    }
    return segments;
  }
  std::map<std::int64_t, std::string> matchVoiceProfiles(const std::map<std::int64_t, std::vector<float>>&,
                                                         const std::vector<KnownVoice>&, double threshold) override {
    ++matchCalls;
    // Fails the test if the service asks for another match threshold.
    EXPECT_DOUBLE_EQ(threshold, 0.65);
    return matches;
  }
  std::vector<KnownVoice> voiceProfiles() override { return profiles; }
};

class ScriptedLanguageModel final : public MetadataGenerator {
 public:
  bool available = true;
  Answers answers;
  std::exception_ptr error;
  std::atomic<int> availabilityChecks{0};
  std::atomic<int> requests{0};
  std::string lastTranscript;
  common::Constants::SummaryDetailLevel lastDetail{};
  std::optional<std::string> lastRefinement;

  bool checkAvailability() override {
    ++availabilityChecks;
    return available;
  }
  Answers generateAll(const std::string& transcript, common::Constants::SummaryDetailLevel detail,
                      const std::optional<std::string>& refinement) override {
    // The request is recorded before a scripted error is thrown, so failed requests count as well.
    ++requests;
    lastTranscript = transcript;
    lastDetail = detail;
    lastRefinement = refinement;
    if (error) std::rethrow_exception(error);
    return answers;
  }
};

class RetranscriptionFixture : public WhisperFixture {
 protected:
  // The store and the engine builders come before the service, whose dependencies include the
  // store's pointer.
  RetranscriptionFixture() {
    session::SessionStore::Dependencies d;
    const fs::path folder = sessionsFolder();
    d.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    d.bus = &bus_;
    store_ = std::make_unique<session::SessionStore>(std::move(d));
    engines_.setBuilder(TranscriptionEngineType::whisper, [this](const std::string& id) {
      return std::make_shared<ScriptedEngine>(scriptFor(id), id);
    });
    engines_.setBuilder(TranscriptionEngineType::voxtral, [this](const std::string& id) {
      return std::make_shared<ScriptedEngine>(scriptFor(id), id);
    });
    service_ = std::make_unique<TranscriptionService>(serviceDependencies());
    progressConnection_ = service_->progressStatusChanged.connect([this] {
      progress_.push_back(service_->progressStatus().value_or("<none>"));
    });
  }
  // The order matters: gates open first so that waiting tasks can finish, the pool stops next so
  // that none still runs, and only then is the service destroyed.
  ~RetranscriptionFixture() override {
    // A failed expectation must not leave pool tasks waiting at a gate.
    for (auto& s : used_) {
      if (s->gate) s->gate->open();
    }
    pool_.shutdown();
    progressConnection_.disconnect();
    service_.reset();
  }

  fs::path sessionsFolder() const { return home_.dataHome() / "Mirel" / "sessions"; }

  TranscriptionService::Dependencies serviceDependencies() {
    TranscriptionService::Dependencies d;
    d.mainQueue = &queue_;
    d.taskPool = &pool_;
    d.settings = &settings_;
    d.eventBus = &bus_;
    d.store = store_.get();
    d.models = models_.get();
    d.engines = &engines_;
    d.diarizer = &diarizer_;
    d.languageModel = &languageModel_;
    // Looks the id up at each call, so a test can add or remove sessions after the service is
    // built.
    d.isPostProcessing = [this](const base::Uuid& id) { return postProcessing_.contains(id.toString()); };
    // Decided when the dependencies are made: without injected samples the hook stays unset and
    // the job decodes the file.
    if (injectedSamples_) {
      d.loadAudioSamples = [this](const session::Session&) { return injectedSamples_; };
    }
    return d;
  }
  // The next job's engine for `modelId` follows this script (the last one by default).
  std::shared_ptr<EngineScript> scriptFor(const std::string&) {
    // Waiting scripts are used in order, one per engine built; after that engines share the
    // default script and draw on the same answers.
    auto s = engine_;
    if (!pendingScripts_.empty()) {
      s = pendingScripts_.front();
      pendingScripts_.pop_front();
    }
    // Remembered so that the destructor can open its gate.
    used_.push_back(s);
    return s;
  }
  // Audio given to the job directly instead of decoded from the file.
  void injectSamples(std::optional<std::vector<float>> samples) {
    injectedSamples_ = std::move(samples);
    // A new service is needed because the loading hook is chosen at construction, and the progress
    // observer must follow to the new one.
    service_ = std::make_unique<TranscriptionService>(serviceDependencies());
    progressConnection_ = service_->progressStatusChanged.connect([this] {
      progress_.push_back(service_->progressStatus().value_or("<none>"));
    });
  }

  static std::vector<float> tone(std::size_t count) {
    std::vector<float> v(count);
    // A 440 Hz sine at 16 kHz, so 16000 samples make one second.
    for (std::size_t i = 0; i < count; ++i) v[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
    return v;
  }
  // A stopped session with earlier content and, unless told otherwise, an M4A file.
  base::Uuid makeSession(std::size_t audioSamples = 0, bool withAudio = true) {
    // Summary, tags, sentiment, speaker name and text are all filled in, so a test can tell what a
    // job replaces from what it keeps.
    auto s = store_->createSession("Weekly sync", session::AudioSource::microphone);
    store_->stopRecording(s.id);
    store_->replaceSegments(s.id, {earlierSegment("earlier words")});
    store_->updateSummary(s.id, "old summary");
    store_->updateTags(s.id, {"old"});
    store_->updateSpeakerSentiments(s.id, {{"Speaker 1", "positive"}});
    store_->updateSpeakerName(s.id, 0, "Alice");
    // With the default of 0 samples a file is still written and attached; only withAudio = false
    // gives a session with no audio.
    if (withAudio) {
      const fs::path file = sessionsFolder() / (s.id.toString() + ".m4a");
      platform::media::AacFileWriter writer(file);
      const auto samples = tone(audioSamples);
      writer.write(samples.data(), samples.size());
      writer.finish();
      store_->attachAudio(s.id, file.string());
    }
    return s.id;
  }
  static session::TranscriptSegment earlierSegment(std::string text) {
    return {base::Uuid::random(), std::chrono::system_clock::now(), 0.0, 3.0, std::move(text), std::nullopt,
            std::nullopt};
  }
  // The session must exist, as the result is dereferenced unchecked.
  session::Session sessionOf(const base::Uuid& id) { return *store_->loadSession(id); }
  bool runToEnd() {
    // False means the pump's limit ran out with the job still going.
    return pumpUntil([&] { return !service_->isTranscribing(); });
  }
  std::vector<std::string> texts(const base::Uuid& id) {
    std::vector<std::string> out;
    for (const auto& s : sessionOf(id).segments) out.push_back(s.text);
    return out;
  }
  std::vector<std::pair<double, double>> times(const base::Uuid& id) {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : sessionOf(id).segments) out.emplace_back(s.startTime, s.endTime);
    return out;
  }
  void answer(std::initializer_list<ChunkAnswer> answers) {
    // Replaces whatever answers were left, and only in the default script; scripts queued in
    // pendingScripts_ are filled by the test itself.
    std::lock_guard lock(engine_->mutex);
    engine_->answers.assign(answers.begin(), answers.end());
  }

  std::unique_ptr<session::SessionStore> store_;
  EngineFactory engines_;
  std::shared_ptr<EngineScript> engine_ = std::make_shared<EngineScript>();
  std::deque<std::shared_ptr<EngineScript>> pendingScripts_;
  std::vector<std::shared_ptr<EngineScript>> used_;
  ScriptedDiarizer diarizer_;
  ScriptedLanguageModel languageModel_;
  std::set<std::string> postProcessing_;
  std::optional<std::vector<float>> injectedSamples_;
  std::unique_ptr<TranscriptionService> service_;
  base::Connection progressConnection_;
  std::vector<std::string> progress_;
};

}  // namespace mirel::transcription::testing_support
