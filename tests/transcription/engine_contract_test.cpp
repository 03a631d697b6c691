/*
 * Pins what callers of a transcription engine may rely on: exact raw names and error texts,
 * streaming defaults that do nothing, state callbacks, and calls served one at a time in arrival
 * order. A fake engine supplies the model work, while turns and state changes come from the base
 * class, so it is the base class that is being tested. Threaded tests use promises to hold a call
 * at a known point, look at what other threads can do meanwhile, then release the call and join
 * before reading shared results.
 */
#include "transcription/transcription_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "transcription/transcription_engine_error.h"
#include "transcription/transcription_engine_type.h"

namespace mirel::transcription {
namespace {

using namespace std::chrono_literals;

// Raw names match by exact bytes: a different case, a leading space or an empty string gives
// nullopt rather than a nearest match or a default type.
TEST(EngineType, RawValuesAreExact) {
  struct Case {
    const char* raw;
    std::optional<TranscriptionEngineType> type;
  };
  const Case cases[] = {
      {"whisper", TranscriptionEngineType::whisper},
      {"voxtral", TranscriptionEngineType::voxtral},
      {"embeddingGemma", TranscriptionEngineType::embeddingGemma},
      {"none", TranscriptionEngineType::none},
      {"Whisper", std::nullopt},
      {"", std::nullopt},
      {"embeddinggemma", std::nullopt},
      {" none", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcriptionEngineTypeFromRawValue(c.raw), c.type) << c.raw;
    // The way back to text is checked just for names that parsed, since there is no type to
    // convert otherwise.
    if (c.type) EXPECT_EQ(rawValue(*c.type), c.raw);
  }
}

TEST(EngineError, Descriptions) {
  struct Case {
    TranscriptionEngineError error;
    const char* description;
  };
  const Case cases[] = {
      {TranscriptionEngineError::transcriptionFailed("boom"), "Transcription failed: boom"},
      {TranscriptionEngineError::transcriptionFailed(""), "Transcription failed: "},
      {TranscriptionEngineError::downloadFailed("offline"), "Model download failed: offline"},
      {TranscriptionEngineError::tokenizerLoadFailed("bad"), "Failed to load tokenizer: bad"},
      {TranscriptionEngineError::loadFailed(), "Failed to load the transcription model"},
      {TranscriptionEngineError::loadTimeout(), "Model loading timed out"},
      {TranscriptionEngineError::modelNotReady(), "Transcription model is not ready"},
  };
  // An empty detail still leaves the prefix with its colon and trailing space, as the second row
  // shows.
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.description);
  EXPECT_EQ(TranscriptionEngineError::downloadFailed("x").kind(), TranscriptionEngineError::Kind::downloadFailed);
}

// An engine that loads on request, transcribes by recording the order of its
// calls, and can be made to block inside a transcription.
class FakeEngine : public TranscriptionEngine {
 public:
  // One load reports two states in order, loading and then ready, while the turn is held. The
  // callback tests count on exactly these two.
  void ensureModelLoaded(std::stop_token) override {
    auto turn = turns().take();
    announceLoading();
    becomeReady();
  }
  void unloadModel() override {
    auto turn = turns().take();
    becomeNotReady();
  }
  // A call is identified by its first sample cut to an int, so {7} records 7 and returns "7";
  // empty input records -1.
  std::string transcribe(std::span<const float> samples) override {
    auto turn = turns().take();
    order.push_back(static_cast<int>(samples.empty() ? -1 : samples[0]));
    // The exchange clears the flag in the same step that reads it, so one call blocks and those
    // after it run through. Blocking twice on one engine would throw, because a promise can be set
    // only once.
    if (blockNext.exchange(false)) {
      entered.set_value();
      // The turn is still held here, so later calls queue up behind this one until the gate opens.
      gate.get_future().wait();
    }
    return std::to_string(order.back());
  }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}

  // Waits for something outside the engine with the turn given up.
  void loadWaitingOutside(std::promise<void>& yielded, std::future<void>& outside) {
    auto turn = turns().take();
    turn.yield([&] {
      yielded.set_value();
      outside.wait();
    });
    order.push_back(100);
  }
  // Counts the call that holds the turn as well as those queued behind it.
  std::uint64_t pendingCalls() { return turns().pending(); }

  // Has no lock of its own: writers hold the turn, and the tests read it after the writing threads
  // have finished.
  std::vector<int> order;
  std::atomic<bool> blockNext{false};
  std::promise<void> entered;
  std::promise<void> gate;
};

TEST(EngineContract, StreamingDefaultsDoNothing) {
  FakeEngine engine;
  const std::vector<float> samples(160, 0.5f);
  EXPECT_FALSE(engine.supportsStreaming());
  EXPECT_FALSE(engine.isStreaming());
  engine.startStreamingSession();
  engine.feedAudio(samples);
  EXPECT_EQ(engine.endStreamingSession(), "");
  EXPECT_EQ(engine.endStreamingSession(), "") << "also without a session";
}

TEST(EngineContract, CallbackSeesTheNewFlagWithoutDeadlock) {
  FakeEngine engine;
  std::vector<std::pair<TranscriptionEngineState, bool>> seen;
  // The callback calls back into the engine on purpose. It would hang if the engine still held the
  // lock behind isReady or setStateCallback while notifying.
  engine.setStateCallback([&](const TranscriptionEngineState& s) {
    seen.emplace_back(s, engine.isReady());
    // Replacing the callback from inside it must not deadlock either.
    if (s == TranscriptionEngineState::notReady()) engine.setStateCallback({});
  });
  engine.ensureModelLoaded({});
  engine.unloadModel();
  engine.ensureModelLoaded({});

  // Two states come from the first load and one from the unload, where the callback removes
  // itself. The second load adds none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(TranscriptionEngineState::loading(), false));
  EXPECT_EQ(seen[1], std::make_pair(TranscriptionEngineState::ready(), true));
  EXPECT_EQ(seen[2], std::make_pair(TranscriptionEngineState::notReady(), false));
  EXPECT_TRUE(engine.isReady()) << "the load after the callback was removed still counts";
}

TEST(EngineContract, OnlyTheLatestCallbackHears) {
  FakeEngine engine;
  int first = 0, second = 0;
  engine.setStateCallback([&](const TranscriptionEngineState&) { ++first; });
  engine.setStateCallback([&](const TranscriptionEngineState&) { ++second; });
  engine.ensureModelLoaded({});
  EXPECT_EQ(first, 0);
  // Two, because a load announces both loading and ready.
  EXPECT_EQ(second, 2);
}

TEST(EngineContract, ReadinessAnswersWhileTheEngineIsBusy) {
  FakeEngine engine;
  engine.ensureModelLoaded({});
  engine.blockNext = true;
  auto entered = engine.entered.get_future();
  std::thread worker([&] { engine.transcribe(std::vector<float>{1}); });
  // Once this returns, the worker is known to hold the turn inside transcribe, so the checks below
  // cannot run too early.
  entered.wait();
  // The engine is inside a transcription that will not end until released:
  // these must return without waiting for it.
  EXPECT_TRUE(engine.isReady());
  engine.setStateCallback([](const TranscriptionEngineState&) {});
  // The gate has to open before the join, or the join would wait forever.
  engine.gate.set_value();
  worker.join();
}

TEST(EngineContract, CallsRunOneAtATimeInArrivalOrder) {
  FakeEngine engine;
  engine.blockNext = true;
  auto entered = engine.entered.get_future();
  std::vector<std::thread> callers;
  callers.emplace_back([&] { engine.transcribe(std::vector<float>{0}); });
  entered.wait();
  // Each caller is queued before the next one starts.
  for (int i = 1; i < 5; ++i) {
    // The index is captured by value because the loop changes it. With i = 2, one call is inside
    // and two are queued, so the loop below waits for a count of 3 before starting the next
    // caller.
    callers.emplace_back([&engine, i] { engine.transcribe(std::vector<float>{static_cast<float>(i)}); });
    while (engine.pendingCalls() != static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
  }
  engine.gate.set_value();
  for (auto& c : callers) c.join();
  EXPECT_EQ(engine.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(EngineContract, AWaitingLoadLetsOthersRun) {
  FakeEngine engine;
  std::promise<void> yielded, outside;
  auto outsideDone = outside.get_future();
  std::thread loader([&] { engine.loadWaitingOutside(yielded, outsideDone); });
  yielded.get_future().wait();
  // The load holds no turn while it waits, so this runs now.
  auto other = std::async(std::launch::async, [&] { engine.transcribe(std::vector<float>{7}); });
  // If the load kept its turn, the other call could not finish until outside is set, which happens
  // below. The time limit turns that deadlock into a failed check, and the result is stored so
  // that both threads are released before anything is asserted.
  const bool ranMeanwhile = other.wait_for(30s) == std::future_status::ready;
  outside.set_value();
  loader.join();
  other.wait();
  EXPECT_TRUE(ranMeanwhile);
  // 7 comes first because the other call ran during the wait; the load records 100 only after its
  // wait has ended.
  EXPECT_EQ(engine.order, (std::vector<int>{7, 100}));
}

}  // namespace
}  // namespace mirel::transcription
