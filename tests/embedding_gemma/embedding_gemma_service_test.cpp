/*
 * Tests the service around the pipeline: loading and unloading with their announced states, the
 * checks on language and samples, and the path from audio to text. Most engines come from make(),
 * with a stub download and a runtime that plays scripted tokens; gate_, downloadError_ and script_
 * steer them and must be set before the call that reads them. Windows are stitched into timed
 * words, grouped into segments and joined. Tests of overlapping calls use std::async and hold the
 * download at the gate.
 */
#include "transcription/embedding_gemma/embedding_gemma_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "base/manual_main_queue.h"
#include "base/task_pool.h"
#include "eg_fixtures.h"
#include "transcription/model_manager.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using namespace eg_test;
using State = TranscriptionEngineState;

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// Holds the download until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Called on the loading thread. The wait gives up the mutex while it sleeps, which lets
  // waitEntered and release take it. Once open, the gate stays open, so a later pass returns at
  // once.
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // The flag makes this work even if the download entered before the call.
  void waitEntered() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::set<int> used{kNasaId, kParisId};
    for (int id = 100; id < 140; ++id) used.insert(id);
    writeModelFolder(folder(), {}, used);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path folder() { return dir_->path() / "model"; }

  void SetUp() override { installScriptedModels(*runtime_, script_); }

  // The callbacks capture the fixture, so the engine must not outlive it. They read gate_ and
  // downloadError_ when a download runs, so a test may set them after make(), but no lock guards
  // them and it has to be done before the load starts.
  std::shared_ptr<EmbeddingGemmaService> make() {
    EmbeddingGemmaService::Dependencies deps;
    deps.runtime = runtime_;
    deps.ensureModels = [this](std::stop_token) {
      ++downloads_;
      if (auto gate = gate_) gate->pass();
      if (downloadError_) std::rethrow_exception(downloadError_);
      return folder();
    };
    // Cuts the service's waits to one millisecond, whatever duration it asks for.
    deps.sleep = [](EmbeddingGemmaService::Clock::duration, std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto engine = std::make_shared<EmbeddingGemmaService>(deps);
    // Loads may run on another thread, so the list is guarded and states() hands out a copy.
    engine->setStateCallback([this](const State& s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s);
    });
    return engine;
  }
  std::vector<State> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  void clearStates() {
    std::lock_guard lock(mutex_);
    states_.clear();
  }
  // Samples of `seconds` that carry audio in every frame.
  static std::vector<float> audio(std::size_t samples) { return std::vector<float>(samples, 0.01f); }
  // A window of `frames` tokens, -1 except the given frames.
  static std::vector<int> frames(std::size_t count, std::map<std::size_t, int> words) {
    std::vector<int> t(count, -1);
    for (auto [at, id] : words) t[at] = id;
    return t;
  }
  static std::vector<std::string> texts(const std::vector<session::TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
  }

  static test::TempDir* dir_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<TokenScript> script_ = std::make_shared<TokenScript>();
  std::atomic<int> downloads_{0};
  std::shared_ptr<Gate> gate_;
  std::exception_ptr downloadError_;
  std::mutex mutex_;
  std::vector<State> states_;
};
test::TempDir* ServiceTest::dir_ = nullptr;

// A load on a ready engine does not download again but still announces ready: the list grows by
// one entry while the count stays at 1.
TEST_F(ServiceTest, ALoadAnnouncesLoadingThenReadyAndALaterOneReadyOnly) {
  auto engine = make();
  engine->ensureModelLoaded();
  EXPECT_TRUE(engine->isReady());
  EXPECT_EQ(states(), (std::vector<State>{State::loading(), State::ready()}));
  engine->ensureModelLoaded();
  EXPECT_EQ(states(), (std::vector<State>{State::loading(), State::ready(), State::ready()}));
  EXPECT_EQ(downloads_.load(), 1);
  engine->unloadModel();
  EXPECT_FALSE(engine->isReady());
  EXPECT_EQ(states().back(), State::notReady());
}

// The announced error has the same text as the thrown one. After a failure the engine can try
// again, and the second attempt begins with loading once more before it fails in the pipeline.
TEST_F(ServiceTest, AFailedLoadAnnouncesItsErrorAndLeavesTheEngineNotReady) {
  auto engine = make();
  downloadError_ = std::make_exception_ptr(TranscriptionEngineError::downloadFailed("Unable to fetch EG2 manifest"));
  EXPECT_EQ(failure([&] { engine->ensureModelLoaded(); }), "Model download failed: Unable to fetch EG2 manifest");
  EXPECT_FALSE(engine->isReady());
  EXPECT_EQ(states(), (std::vector<State>{State::loading(),
                                          State::error("Model download failed: Unable to fetch EG2 manifest")}));
  // A model folder that does not load: the pipeline's error, announced too.
  downloadError_ = nullptr;
  runtime_->loadErrors[kReader] = std::make_exception_ptr(std::runtime_error("reader broken"));
  clearStates();
  EXPECT_EQ(failure([&] { engine->ensureModelLoaded(); }), "reader broken");
  EXPECT_EQ(states(), (std::vector<State>{State::loading(), State::error("reader broken")}));
  EXPECT_FALSE(engine->isReady());
}

TEST_F(ServiceTest, ByDefaultTheLoadGoesThroughTheSharedDownload) {
  // A runtime exists, but this build names no download host.
  EmbeddingGemmaService::Dependencies deps;
  // With ensureModels left unset, the service takes its own download path.
  deps.runtime = runtime_;
  EmbeddingGemmaService engine(deps);
  std::vector<State> seen;
  engine.setStateCallback([&](const State& s) { seen.push_back(s); });
  const std::string expected = "Model download failed: No EmbeddingGemma download host is configured in this build";
  EXPECT_EQ(failure([&] { engine.ensureModelLoaded(); }), expected);
  EXPECT_EQ(seen, (std::vector<State>{State::loading(), State::error(expected)}));
  EXPECT_FALSE(engine.isReady());
}

TEST_F(ServiceTest, WithoutACoreMLRuntimeTheLoadFailsAtOnceAnnouncingNothing) {
  // The runtime is asked before anything else: neither a state nor a download is recorded, whether
  // the caller loads or transcribes.
  runtime_->isAvailable = false;
  auto engine = make();
  EXPECT_EQ(failure([&] { engine->ensureModelLoaded(); }),
            "Transcription failed: Embedding Gemma requires a Core ML runtime, which this system does not provide");
  EXPECT_EQ(failure([&] { engine->transcribe(audio(16000)); }),
            "Transcription failed: Embedding Gemma requires a Core ML runtime, which this system does not provide");
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(downloads_.load(), 0);
}

TEST_F(ServiceTest, AnUnloadWhileTheDownloadWaitsEndsThatLoadQuietly) {
  auto engine = make();
  gate_ = std::make_shared<Gate>();
  // Runs on its own thread because the load blocks in the gate. waitEntered then makes sure the
  // unload falls in the middle of the download.
  auto load = std::async(std::launch::async, [&] { engine->ensureModelLoaded(); });
  gate_->waitEntered();
  engine->unloadModel();  // runs while the load waits without its turn
  gate_->release();
  // Once the download returns, the load ends as cancelled. This is not announced as an error, so
  // the unload's notReady stays the last state.
  EXPECT_THROW(load.get(), base::TaskCancelled);
  EXPECT_FALSE(engine->isReady());
  EXPECT_EQ(states(), (std::vector<State>{State::loading(), State::notReady()}));
  EXPECT_EQ(runtime_->loadOrder().size(), 0u) << "the abandoned load built nothing";
}

TEST_F(ServiceTest, ASecondLoadDuringTheDownloadWaitsForTheFirst) {
  auto engine = make();
  gate_ = std::make_shared<Gate>();
  auto first = std::async(std::launch::async, [&] { engine->ensureModelLoaded(); });
  gate_->waitEntered();
  auto second = std::async(std::launch::async, [&] { engine->ensureModelLoaded(); });
  // Gives the second call time to reach its wait. If it comes late, it finds a ready engine and
  // the counts below are the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate_->release();
  first.get();
  second.get();
  EXPECT_TRUE(engine->isReady());
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_EQ(runtime_->loadOrder().size(), 4u) << "one pipeline";
}

// The language is checked first: "fr" with a NaN reports the language, and so does "EN" with no
// samples. The match is exact, so "EN" and "en-US" are refused. After that an empty buffer gives
// an empty result, and a single NaN refuses the whole buffer.
TEST_F(ServiceTest, LanguageNonFiniteAndEmptyBuffersAreSettledBeforeAnyLoad) {
  const std::string englishOnly =
      "Transcription failed: Embedding Gemma supports English only. Select English or use a multilingual model.";
  struct Case {
    std::string language;
    std::vector<float> samples;
    std::string expected;  // empty: no failure
  };
  auto withNan = audio(16000);
  withNan[8000] = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"EN", {}, englishOnly},
      {"en-US", audio(16000), englishOnly},
      {"fr", withNan, englishOnly},
      {"auto", {}, ""},
      {"en", {}, ""},
      {"en", withNan, "Transcription failed: Audio contains non-finite samples"},
      {"auto", withNan, "Transcription failed: Audio contains non-finite samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto engine = make();
    engine->setLanguage(c.language);
    if (c.expected.empty()) {
      EXPECT_TRUE(engine->transcribeSegments(c.samples).empty());
      EXPECT_EQ(engine->transcribe(c.samples), "");
    } else {
      EXPECT_EQ(failure([&] { engine->transcribeSegments(c.samples); }), c.expected);
    }
  }
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_TRUE(states().empty());
  // "en" and "auto" with audio pass.
  for (const char* language : {"en", "auto"}) {
    auto engine = make();
    engine->setLanguage(language);
    // A scripted window is played once, so each engine gets its own.
    script_->windows.push_back(frames(25, {{0, 100}}));
    EXPECT_EQ(engine->transcribe(audio(16000)), "W100");
  }
}

TEST_F(ServiceTest, TwentyFiveSecondsUseTwoWindowsThatTileTheBuffer) {
  // Every frame a word of its own, numbered by window and frame, so the
  // words show which frames were used.
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  // 400,000 samples are 25 s. The first window covers 0 to 20 s and the second starts at 288,000
  // samples, 18 s, so they share two seconds.
  const auto words = EmbeddingGemmaService::stitchWords(
      400000, std::nullopt, [&](std::size_t start, std::size_t count) {
        windows.emplace_back(start, count);
        // Frames in whole-number steps: 320,000 samples give (1,999 + 3) / 4 = 500, and 112,000
        // give (699 + 3) / 4 = 175.
        const int n = static_cast<int>((count - 1) / 160 + 3) / 4;
        std::vector<int> tokens(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) tokens[i] = (start == 0 ? 10000 : 20000) + i;
        return tokens;
      });
  EXPECT_EQ(windows, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 320000}, {288000, 112000}}));
  // The shared two seconds are split in the middle, at 19 s. The first window loses its last 25
  // frames and gives 475; the second loses its first 25 and gives 150, beginning at 18 + 25 * 0.04
  // = 19.0 s.
  ASSERT_EQ(words.size(), 475u + 150u);
  EXPECT_EQ(words.front().id, 10000);
  EXPECT_EQ(words[474].id, 10474);
  EXPECT_NEAR(words[474].start, 18.96, 1e-9);
  EXPECT_NEAR(words[474].end, 19.0, 1e-9);
  EXPECT_EQ(words[475].id, 20025);
  EXPECT_NEAR(words[475].start, 19.0, 1e-9);
  EXPECT_EQ(words.back().id, 20174);
  EXPECT_DOUBLE_EQ(words.back().end, 25.0);

  // The same through the engine: two windows of 500 and 175 encoder frames.
  auto engine = make();
  // No window is scripted, so the text is empty; what matters here is the frame counts the encoder
  // saw.
  EXPECT_EQ(engine->transcribe(audio(400000)), "");
  EXPECT_EQ(script_->encoderFrames, (std::vector<int>{500, 175}));
}

TEST_F(ServiceTest, StitchingRepeatsBlanksAndTheBufferEnd) {
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::vector<EmbeddingGemmaWord> words;
  };
  // Frame n starts at 0.04n, so three 5s from frame 0 last until 0.12. A marker at frame 1 opens a
  // second 5 from 0.04 to 0.08, which lets a word follow itself without a blank between. A word in
  // frame 5 would end at 0.24 but is cut to the buffer's 0.23.
  const int rep = 9;
  // Six frames (0.24 s); the buffer is 0.23 s, so frame 5 starts at 0.2 and
  // a word still open at the end ends at 0.23.
  const Case cases[] = {
      {"repeated frames are one word", {5, 5, 5, -1, -1, 7}, {{5, 0.0, 0.12}, {7, 0.2, 0.23}}},
      {"a blank between makes two", {5, -1, 5, -1, -1, -1}, {{5, 0.0, 0.04}, {5, 0.08, 0.12}}},
      {"a repeat marker repeats the last word", {5, rep, -1, -1, -1, -1}, {{5, 0.0, 0.04}, {5, 0.04, 0.08}}},
      {"a repeat marker before any word is dropped", {rep, rep, 6, -1, -1, -1}, {{6, 0.08, 0.12}}},
      {"a word at the end lasts to the end", {-1, -1, -1, -1, -1, 8}, {{8, 0.2, 0.23}}},
      {"all blank", {-1, -1, -1, -1, -1, -1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = EmbeddingGemmaService::stitchWords(
        3680, rep, [&](std::size_t, std::size_t) { return c.tokens; });
    ASSERT_EQ(words.size(), c.words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].id, c.words[i].id) << i;
      EXPECT_NEAR(words[i].start, c.words[i].start, 1e-9) << i;
      EXPECT_NEAR(words[i].end, c.words[i].end, 1e-9) << i;
    }
  }
  // Without a repeat marker its id is a word like any other.
  const auto plain = EmbeddingGemmaService::stitchWords(
      3680, std::nullopt, [](std::size_t, std::size_t) { return std::vector<int>{5, 9, -1, -1, -1, -1}; });
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].id, 9);
}

TEST_F(ServiceTest, WordsGroupByCountDurationAndPause) {
  auto engine = make();
  // Thirteen words one frame apart with blanks between: 12 + 1.
  std::map<std::size_t, int> thirteen;
  // Words sit at the even frames 0 to 24. The twelfth, at frame 22, ends at 23 * 0.04 = 0.92 s and
  // fills its segment; the thirteenth opens the next at 24 * 0.04 = 0.96 s.
  for (std::size_t i = 0; i < 13; ++i) thirteen[i * 2] = 100 + static_cast<int>(i);
  script_->windows.push_back(frames(50, thirteen));
  auto segments = engine->transcribeSegments(audio(32000));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(texts(segments)[0], "W100 w101 w102 w103 w104 w105 w106 w107 w108 w109 w110 w111");
  EXPECT_EQ(texts(segments)[1], "w112");
  EXPECT_DOUBLE_EQ(segments[0].startTime, 0.0);
  EXPECT_NEAR(segments[0].endTime, 0.92, 1e-9);
  EXPECT_NEAR(segments[1].startTime, 0.96, 1e-9);
  EXPECT_FALSE(segments[0].confidence);
  EXPECT_FALSE(segments[0].speakerId);
  EXPECT_NE(segments[0].id, segments[1].id);

  // A pause of 21 blank frames (0.84 s) splits; 19 (0.76 s) does not.
  for (const auto& [gap, expected] : std::vector<std::pair<std::size_t, std::size_t>>{{21, 2}, {19, 1}}) {
    SCOPED_TRACE(gap);
    // The first word ends at 0.04 s. The second starts at frame 22 (0.88 s) or frame 20 (0.80 s),
    // so the two pauses lie on either side of the limit.
    script_->windows.push_back(frames(50, {{0, 100}, {1 + gap, 101}}));
    EXPECT_EQ(engine->transcribeSegments(audio(32000)).size(), expected);
  }
  // Over 6 s from the group's first word: a new segment.
  const auto spread = EmbeddingGemmaService::groupWords(
      {{100, 0.0, 0.5}, {101, 1.0, 1.5}, {102, 5.5, 6.2}}, {"a", "b", "c"});
  EXPECT_EQ(texts(spread), (std::vector<std::string>{"a b", "c"}));
}

TEST_F(ServiceTest, TranscribeJoinsTheSegmentsAndCallsTheCallbackOnce) {
  auto engine = make();
  std::vector<std::string> partials;
  engine->setPartialResultCallback([&](const std::string& text) { partials.push_back(text); });
  script_->punctuationOf[103] = 2;
  // Frame 2 ends at 0.12 s and frame 30 starts at 1.20 s, a pause of 1.08 s that splits the words
  // into two segments. The text and the single callback carry both, joined by a space.
  std::map<std::size_t, int> words{{0, 100}, {2, 101}, {30, kNasaId}, {32, 103}, {34, kParisId}};
  script_->windows.push_back(frames(50, words));
  EXPECT_EQ(engine->transcribe(audio(32000)), "W100 w101 NASA w103. Paris");
  EXPECT_EQ(partials, std::vector<std::string>{"W100 w101 NASA w103. Paris"});
  // The scripted window is used up, so this call decodes blanks and produces no text.
  EXPECT_EQ(engine->transcribe(audio(32000)), "");
  EXPECT_EQ(partials.size(), 1u) << "no call for an empty text";
  // Each transcription on a loaded engine announces ready once.
  EXPECT_EQ(states(), (std::vector<State>{State::loading(), State::ready(), State::ready()}));
}

TEST_F(ServiceTest, TheStreamingDefaultsDoNothing) {
  auto engine = make();
  EXPECT_FALSE(engine->supportsStreaming());
  engine->feedAudio(audio(100));
  EXPECT_EQ(engine->endStreamingSession(), "");
  EXPECT_FALSE(engine->isStreaming());
  // Starts from a TranscriptionEngine pointer, as a caller holding just that interface would, to
  // show that segment support can be found at run time.
  EXPECT_NE(dynamic_cast<SegmentTranscriber*>(static_cast<TranscriptionEngine*>(engine.get())), nullptr);
}

TEST(EmbeddingGemmaOnLinuxTest, TheSystemRuntimeSaysItCannotRunModels) {
  auto runtime = platform::coreml::systemRuntime();
  EXPECT_FALSE(runtime->available());
  EXPECT_EQ(failure([&] { runtime->load("/nonexistent.mlmodelc", platform::coreml::ComputeUnits::cpuAndNeuralEngine); }),
            "Compiled Core ML models cannot run on this system: Linux has no Core ML runtime.");
  // The process-wide catalogue asks the same question: twelve rows, none of them this engine's.
  test::IsolatedHome home;
  // The isolated home and the manual queue are in place before this test calls
  // ModelManager::shared(), which is process-wide.
  base::MainQueue::setShared(std::make_shared<base::ManualMainQueue>());
  const auto& models = ModelManager::shared().models();
  EXPECT_EQ(models.size(), 12u);
  for (const auto& m : models) EXPECT_NE(m.id, "embedding-gemma");
  EXPECT_EQ(ModelManager::shared().engineType("embedding-gemma"), std::nullopt);

  // Built without dependencies, the engine uses the system runtime and fails with the same message
  // as with the fake marked unavailable.
  EmbeddingGemmaService engine;
  std::vector<State> states;
  engine.setStateCallback([&](const State& s) { states.push_back(s); });
  EXPECT_EQ(failure([&] { engine.ensureModelLoaded(); }),
            "Transcription failed: Embedding Gemma requires a Core ML runtime, which this system does not provide");
  EXPECT_TRUE(states.empty());
}

}  // namespace
}  // namespace mirel::transcription
