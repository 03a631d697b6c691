// The Voxtral engine on the tiny 6-bit checkpoint, loaded by the real road
// from the hub cache with the hub offline: defaults and settings, the
// language filter, batch decoding (with scripted logits where the rule is
// about rows and tokens) and the streaming session.
#include "voxtral/voxtral_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>

#include "base/logging.h"
#include "common/settings_keys.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"
#include "tiny_voxtral_cache.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::voxtral {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;
using transcription::TranscriptionEngineError;
using transcription::TranscriptionEngineState;

// Synthesised on the first call and kept for the whole process, so the tests that use it share one
// buffer and pay for the speech once.
const std::vector<float>& speech() {
  static const std::vector<float> samples = test::withSilence(0.3, test::speak("Hello there, this is a test."), 0.3);
  return samples;
}

// The resize cuts longer speech and pads shorter speech with zeros, so the length is 48,000
// samples whatever the voice produces. That is 37.5 blocks of 1,280, so a stream fed with it ends
// in the middle of a block.
std::vector<float> threeSeconds() {
  std::vector<float> s = speech();
  s.resize(48000, 0.0f);
  return s;
}

// What the scripted language model saw, and what it answers: call i favours
// script[i] (the last entry from then on).
struct ScriptedModel {
  // Held while a pass records its input. The tests read the fields without it, after the engine
  // call has returned.
  std::mutex mutex;
  // One entry per pass, the prefill first, so the size is also the number of model calls.
  std::vector<std::vector<std::int32_t>> tokens;
  // Audio rows summed over the passes, those of the prefill included.
  std::size_t rows = 0;
  std::vector<std::int32_t> script;
  // Must be set before the first pass runs: with 0 the logits would be empty and the write of the
  // favoured score would land outside them.
  int vocab = 0;

  // The returned function keeps a pointer to this object, so the script must outlive the engine
  // that calls it. In return, fields set after this call, such as vocab, are still seen. The
  // caches are ignored: the answer depends on the call number alone.
  VoxtralService::LanguageModelPass pass() {
    return [this](const VoxtralRealtimeModel&, const mx::array& ids, const mx::array& audio, const mx::array&,
                  VoxtralCaches*) {
      std::lock_guard lock(mutex);
      // MLX arrays are lazy, so the ids are converted and evaluated before their memory is read as
      // 32-bit integers.
      mx::array host = mx::astype(ids, mx::int32);
      mx::eval(host);
      tokens.emplace_back(host.data<std::int32_t>(), host.data<std::int32_t>() + host.size());
      rows += static_cast<std::size_t>(audio.shape(0));
      const int length = ids.shape(1);
      std::vector<float> logits(static_cast<std::size_t>(length) * vocab, 0.0f);
      const std::size_t call = tokens.size() - 1;
      // With the script {a, a, 2}, call 0 (the prefill) favours a, call 1 favours a, and call 2
      // and those after it favour 2.
      const std::int32_t favoured = script.empty() ? 100 : script[std::min(call, script.size() - 1)];
      // Only the last position gets a favoured token. A prefill of 39 ids writes into row 38, a
      // step of one id into row 0; the other rows stay flat.
      logits[static_cast<std::size_t>(length - 1) * vocab + favoured] = 10.0f;
      return mx::array(logits.data(), {1, length, vocab}, mx::float32);
    };
  }
};

class VoxtralServiceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The engines load with the hub offline, so the
  // checkpoint has to be in the cache by then.
  static void SetUpTestSuite() { test::cacheTinyVoxtral(); }

  // Replaces any settings pointer in the argument with the fixture's own store, which is how a
  // test changes the delay. The engine holds a plain pointer, so it must not be used after the
  // fixture is gone.
  std::shared_ptr<VoxtralService> engine(VoxtralService::Dependencies d = {}) {
    d.settings = &store_;
    return std::make_shared<VoxtralService>(std::move(d));
  }
  // The vocabulary is the tokenizer's ordinary tokens plus 40 special ids, the same sum the mask
  // test expects of the tiny model, so scripted logits have the width of real ones.
  std::shared_ptr<VoxtralService> scripted(ScriptedModel& script) {
    VoxtralService::Dependencies d;
    d.languageModel = script.pass();
    script.vocab = static_cast<int>(test::tinyTekkenVocabTokens() + 40);
    return engine(std::move(d));
  }

  test::ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  base::SettingsStore store_{std::nullopt};
};

// Nothing here loads the model: the defaults can be read and the setters used on an engine that is
// not ready.
TEST_F(VoxtralServiceTest, FreshEngineDefaultsAndTemperatureWarning) {
  auto e = engine();
  EXPECT_FALSE(e->isReady());
  EXPECT_TRUE(e->supportsStreaming());
  EXPECT_FALSE(e->isStreaming());
  const auto s = e->settings();
  EXPECT_EQ(s.selectedLanguage, "auto");
  EXPECT_EQ(s.temperature, 0.0f);
  EXPECT_FLOAT_EQ(s.repetitionPenalty, 1.3f);
  EXPECT_EQ(s.repetitionWindow, 30);
  EXPECT_EQ(s.maxConsecutiveBigrams, 2);
  EXPECT_FALSE(s.useLatinFilter) << "inactive until the first setLanguage";

  const std::string warning =
      "Non-zero temperature (0.300000) for Voxtral transcription is not recommended by Mistral. This may cause "
      "hallucinations.";
  // Only a value above zero is warned about, and no value is clamped: -1 is stored as -1 without
  // an error line. The capture is made anew for each value, so the counts belong to that value
  // alone.
  for (float t : {0.3f, 0.0f, -1.0f}) {
    base::LogCapture log;
    e->setTemperature(t);
    EXPECT_EQ(e->settings().temperature, t);
    std::size_t errors = 0;
    for (const auto& r : log.records())
      if (r.category == "VoxtralService" && r.level == base::LogLevel::error) ++errors;
    EXPECT_EQ(errors, t > 0 ? 1u : 0u) << t;
    EXPECT_EQ(log.count(warning), t > 0 ? 1u : 0u) << t;
  }
  e->setRepetitionPenalty(3.0f);
  e->setRepetitionWindow(5);
  e->setMaxConsecutiveBigrams(10);
  EXPECT_EQ(e->settings().repetitionPenalty, 3.0f);
  EXPECT_EQ(e->settings().repetitionWindow, 5);
  EXPECT_EQ(e->settings().maxConsecutiveBigrams, 10);
}

TEST_F(VoxtralServiceTest, LanguageFilterMaskBuiltAtCommitAndKeptThroughAnUnload) {
  auto e = engine();
  std::vector<TranscriptionEngineState> states;
  e->setStateCallback([&](const TranscriptionEngineState& s) { states.push_back(s); });
  // Set before the load, so the flag is on at once while the mask has to wait for the tokenizer
  // that the load brings.
  e->setLanguage("en");
  EXPECT_TRUE(e->settings().useLatinFilter);
  EXPECT_FALSE(e->latinFilterMask()) << "no tokenizer yet";

  base::LogCapture log;
  e->ensureModelLoaded();
  EXPECT_TRUE(e->isReady());
  const std::int64_t vocab = test::tinyTekkenVocabTokens() + 40;
  EXPECT_EQ(log.count("Pre-computed Latin filter mask for " + std::to_string(vocab) + " model vocab tokens (tokenizer has " +
                      std::to_string(vocab) + ")"),
            1u);
  EXPECT_EQ(log.count("Voxtral model ready"), 1u);
  const auto mask = e->latinFilterMask();
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->size(), static_cast<std::size_t>(vocab));
  const auto tok = *e->tokenizer();
  // The expected mask is rebuilt from the tokenizer: 0 for ids below the special count and for
  // Latin tokens, minus infinity for the rest. Special ids stay allowed whatever the script, since
  // end of sequence and padding must remain reachable.
  std::vector<bool> latin(mask->size());
  for (auto id : tok.latinScriptTokenIds()) latin[id] = true;
  for (std::size_t i = 0; i < mask->size(); ++i) {
    const bool allowed = static_cast<std::int32_t>(i) < tok.numSpecialTokens() || latin[i];
    EXPECT_EQ((*mask)[i], allowed ? 0.0f : -std::numeric_limits<float>::infinity()) << i;
  }
  EXPECT_FALSE(latin[test::tinyTekkenId("\xd0\x96") /* Ж */]);

  // Each round switches the filter on with "la" first; otherwise the rounds after the first would
  // pass even if their code changed nothing. "EN" counts as off, so the codes are matched by exact
  // case.
  for (const char* off : {"ja", "ru", "zh", "EN", ""}) {
    e->setLanguage("la");
    EXPECT_TRUE(e->latinFilterMask());
    e->setLanguage(off);
    EXPECT_FALSE(e->settings().useLatinFilter) << off;
    EXPECT_FALSE(e->latinFilterMask()) << off;
  }
  // Switching back on needs no new load: the mask built at the load comes back.
  for (const char* on : {"auto", "en", "la"}) {
    e->setLanguage(on);
    EXPECT_TRUE(e->settings().useLatinFilter) << on;
    EXPECT_EQ(e->latinFilterMask(), mask) << on;
  }
  e->unloadModel();
  EXPECT_FALSE(e->isReady());
  EXPECT_EQ(e->latinFilterMask(), mask) << "an unload keeps the mask";
  // Exactly three states: the many language changes in between announce nothing.
  EXPECT_EQ(states, (std::vector<TranscriptionEngineState>{TranscriptionEngineState::loading(),
                                                           TranscriptionEngineState::ready(),
                                                           TranscriptionEngineState::notReady()}));
}

// A tokenizer whose streaming pad lies beyond the model's vocabulary would
// index logits that do not exist: the load fails instead.
TEST_F(VoxtralServiceTest, SpecialIdsBeyondTheModelsVocabularyFailTheLoad) {
  test::TempDir dir;
  test::TinyVoxtralOptions options = test::tinyVoxtralModel();
  options.weights->seed = 5;
  options.tekken.specialTokens = std::vector<std::pair<std::int64_t, std::string>>{
      {0, "<unk>"}, {1, "<s>"}, {2, "</s>"}, {350, "[STREAMING_PAD]"}};
  // With 400 special ids reserved, 350 lies inside the tokenizer's own special range, so the clash
  // is with the model's vocabulary.
  options.tekken.edits.push_back({"config.default_num_special_tokens", 400});
  test::writeTinyVoxtral(dir.path() / "model", options);
  VoxtralService::Dependencies d;
  // Replaces the hub lookup with the folder written above. The lambda refers to the local folder
  // object, which is declared before the engine and so outlives it.
  d.download = [&](const std::string&, hub::ProgressCallback, std::stop_token) { return dir.path() / "model"; };
  auto e = engine(std::move(d));
  std::vector<TranscriptionEngineState> states;
  e->setStateCallback([&](const TranscriptionEngineState& s) { states.push_back(s); });
  try {
    e->ensureModelLoaded();
    ADD_FAILURE() << "loaded";
  } catch (const TranscriptionEngineError& err) {
    EXPECT_EQ(err.kind(), TranscriptionEngineError::Kind::tokenizerLoadFailed) << err.what();
    EXPECT_NE(std::string(err.what()).find("350"), std::string::npos) << err.what();
    // Loading, then the error. The callback gets the same text as the exception, and the size is
    // asserted first because the next line indexes the second state.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], TranscriptionEngineState::error(err.what()));
  }
  // A failed load must leave neither flag set, or the engine would look usable or busy for good.
  EXPECT_FALSE(e->isReady());
  EXPECT_FALSE(e->isLoading());
}

// A failure inside the array framework never aborts: batch and start throw
// transcriptionFailed with the reason, a feed closes the session with a log
// line, the end returns the text so far.
TEST_F(VoxtralServiceTest, ArrayFailuresBecomeErrorsOrClosedSessions) {
  const auto a = test::tinyTekkenId("a");
  std::atomic<int> failAt{0};  // 0: never; n: the n-th pass from now throws
  std::atomic<int> passes{0};
  ScriptedModel script;
  script.script = {a};
  auto inner = script.pass();
  VoxtralService::Dependencies d;
  d.languageModel = [&](const VoxtralRealtimeModel& m, const mx::array& t, const mx::array& au, const mx::array& c,
                        VoxtralCaches* k) {
    // Passes are counted only while armed, and just the one whose number equals failAt throws; the
    // passes after it go through to the script.
    if (failAt > 0 && ++passes == failAt) throw std::runtime_error("[matmul] shapes do not match");
    return inner(m, t, au, c, k);
  };
  // Set after pass() was taken, which works because the function reads the field through its
  // pointer to the script.
  script.vocab = static_cast<int>(test::tinyTekkenVocabTokens() + 40);
  auto e = engine(std::move(d));
  // Restarts the count, so n is relative to this call however many passes ran before. Arming with
  // 0 turns failures off.
  auto arm = [&](int n) {
    passes = 0;
    failAt = n;
  };

  arm(1);
  try {
    e->transcribe(std::vector<float>(1280, 0.0f));
    ADD_FAILURE() << "no error";
  } catch (const TranscriptionEngineError& err) {
    EXPECT_STREQ(err.what(), "Transcription failed: [matmul] shapes do not match");
  }
  // Starting a session runs the prefill, so the first pass from here belongs to the start itself,
  // and no half-open session may remain.
  arm(1);
  EXPECT_THROW(e->startStreamingSession(), TranscriptionEngineError);
  EXPECT_FALSE(e->isStreaming());

  arm(0);
  e->startStreamingSession();
  e->feedAudio(std::vector<float>(1280 * 4, 0.0f));
  const auto before = e->streamingSnapshot()->outputTokens.size();
  EXPECT_GT(before, 0u);
  base::LogCapture log;
  arm(1);
  EXPECT_NO_THROW(e->feedAudio(std::vector<float>(1280 * 4, 0.0f)));
  EXPECT_FALSE(e->isStreaming()) << "the session is closed";
  EXPECT_EQ(log.countContaining("Feeding audio failed"), 1u);

  arm(0);
  e->startStreamingSession();
  e->feedAudio(std::vector<float>(1280 * 4, 0.0f));
  const auto accepted = e->streamingSnapshot()->outputTokens.size();
  // Armed after the feed, so the first pass to fail is the one inside the end's flush.
  arm(1);
  std::string text;
  EXPECT_NO_THROW(text = e->endStreamingSession());
  // The tokens accepted so far (the flush accepts its pending token before
  // the pass that fails).
  EXPECT_EQ(text, std::string(text.size(), 'a'));
  // The text has one letter per token, so its length counts tokens: with 4 accepted before the
  // end, 4 or 5 letters are right.
  EXPECT_GE(text.size(), accepted);
  EXPECT_LE(text.size(), accepted + 1);
  EXPECT_FALSE(e->isStreaming());
}

TEST_F(VoxtralServiceTest, PromptFollowsTheDelaySetting) {
  struct Case {
    std::optional<std::int64_t> setting;
    int delay;
  };
  // An unset delay and 0 both mean 6, 1 is taken as it is, and 45 is capped at 30.
  for (const Case c : {Case{std::nullopt, 6}, Case{0, 6}, Case{1, 1}, Case{45, 30}}) {
    if (c.setting)
      store_.setInteger(keys::voxtralDelayTokens, *c.setting);
    else
      store_.remove(keys::voxtralDelayTokens);
    ScriptedModel script;
    script.script = {2};  // EOS at once
    auto e = scripted(script);
    EXPECT_EQ(e->transcribe(std::vector<float>(1280, 0.0f)), "");
    ASSERT_EQ(script.tokens.size(), 1u) << "EOS first: only the prefill";
    // The prompt is id 1 followed by 32 + delay times id 32. A delay of 6 gives 39 ids, a setting
    // of 45 gives 33 + 30 = 63.
    std::vector<std::int32_t> expected(static_cast<std::size_t>(33 + c.delay), 32);
    expected[0] = 1;
    EXPECT_EQ(script.tokens[0], expected) << c.delay;
  }
}

TEST_F(VoxtralServiceTest, AudioRowsPerBufferLength) {
  struct Case {
    std::size_t samples;
    std::int64_t delay;
    std::size_t rows;
  };
  // The cases fit 32 rows on the left, one per started block of 1,280 samples, and the larger of
  // 17 and delay + 1 on the right. So 1,281 samples at delay 6 give 32 + 2 + 17 = 51, and an empty
  // buffer at delay 30 gives 32 + 0 + 31 = 63. Delay 16 is the last one where 17 is enough.
  const Case cases[] = {
      {0, 6, 49}, {1280, 6, 50}, {1280 * 7, 6, 56}, {1281, 6, 51}, {0, 16, 49}, {0, 30, 32 + 31}, {1280 * 3, 30, 32 + 3 + 31},
  };
  for (const auto& c : cases) {
    store_.setInteger(keys::voxtralDelayTokens, c.delay);
    ScriptedModel script;
    script.script = {100};  // never EOS: every row is read
    auto e = scripted(script);
    e->transcribe(std::vector<float>(c.samples, 0.0f));
    EXPECT_EQ(script.rows, c.rows) << c.samples << " samples, delay " << c.delay;
    // The prefill takes 33 + delay rows in one call and each further row takes one more. 49 rows
    // at delay 6 make 49 - 39 + 1 = 11 calls; 63 rows at delay 30 are used up by the prefill
    // alone.
    EXPECT_EQ(script.tokens.size(), c.rows - static_cast<std::size_t>(33 + c.delay) + 1);
  }
}

TEST_F(VoxtralServiceTest, TextSkipsSpecialsKeepsTheLastTokenAndAnnouncesEachStep) {
  auto id = [](const char* t) { return test::tinyTekkenId(t); };
  ScriptedModel script;
  // An empty buffer: 49 rows, 39 prefilled, 10 steps. The prefill's token and
  // the first nine steps' are decoded in the loop, the tenth's after it.
  script.script = {id(" "), 32, id("a"), 5, id("b"), id("c"), id("d"), id("e"), id("f"), id("g"), id("h")};
  auto e = scripted(script);
  std::vector<std::string> announced;
  // Token 5 adds no text, yet its step still announces, which is why "a" comes twice in the list
  // below.
  e->setPartialResultCallback([&](const std::string& t) { announced.push_back(t); });
  EXPECT_EQ(e->transcribe({}), "abcdefgh") << "no pad or special in the text; the last token kept";
  EXPECT_EQ(script.tokens.size(), 11u);
  // " " and " <pad>" trim to nothing and are not announced; "h" never is.
  EXPECT_EQ(announced, (std::vector<std::string>{"a", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg"}));
}

TEST_F(VoxtralServiceTest, EOSAfterTheFirstTokenEndsTheText) {
  ScriptedModel script;
  script.script = {test::tinyTekkenId("a"), 2};
  auto e = scripted(script);
  EXPECT_EQ(e->transcribe(std::vector<float>(1280 * 4, 0.0f)), "a");
  // The prefill and one step. Read to the end, this buffer's 32 + 4 + 17 = 53 rows would take 15
  // calls.
  EXPECT_EQ(script.tokens.size(), 2u);
}

TEST_F(VoxtralServiceTest, TinyModelTranscribesTheSameSpeechTheSameWay) {
  auto e = engine();
  const std::string first = e->transcribe(speech());
  EXPECT_FALSE(first.empty());
  // The same text again shows that a batch leaves nothing behind that changes the next one.
  EXPECT_EQ(e->transcribe(speech()), first);
  EXPECT_NO_THROW(e->transcribe({}));

  std::vector<float> bad = speech();
  // One bad sample among thousands is enough to refuse the whole buffer. A streaming feed treats
  // it differently and zeroes the sample.
  bad[100] = std::numeric_limits<float>::quiet_NaN();
  try {
    e->transcribe(bad);
    ADD_FAILURE() << "non-finite samples were transcribed";
  } catch (const TranscriptionEngineError& err) {
    EXPECT_EQ(err.kind(), TranscriptionEngineError::Kind::transcriptionFailed);
    EXPECT_STREQ(err.what(), "Transcription failed: audio contains non-finite samples");
  }
  bad[100] = std::numeric_limits<float>::infinity();
  EXPECT_THROW(e->transcribe(bad), TranscriptionEngineError);
}

TEST_F(VoxtralServiceTest, CalledFromOtherThreads) {
  auto e = engine();
  // Each get() waits for its thread, so the calls never overlap: this covers moving between
  // threads, not running at the same time. The session below is started on one thread, fed on
  // another and ended on a third.
  std::async(std::launch::async, [&] { e->ensureModelLoaded(); }).get();
  const std::string here = e->transcribe(speech());
  const std::string there = std::async(std::launch::async, [&] { return e->transcribe(speech()); }).get();
  EXPECT_EQ(here, there);
  std::async(std::launch::async, [&] { e->startStreamingSession(); }).get();
  e->feedAudio(threeSeconds());
  std::async(std::launch::async, [&] { e->endStreamingSession(); }).get();
}

// ---- streaming ----

struct Fed {
  std::vector<std::int32_t> tokens;
  std::int64_t position = 0;
  // Chosen by the model but not yet accepted. Comparing it catches a difference that the accepted
  // tokens do not show yet.
  std::int32_t pending = 0;
};

// Leaves the session open, so the caller has to end it. The block must be at least 1 or the loop
// would not advance. The last feed is cut to what remains: 48,000 samples in blocks of 333 are 144
// full feeds and one of 48.
Fed feedIn(VoxtralService& e, const std::vector<float>& audio, std::size_t block) {
  e.startStreamingSession();
  for (std::size_t i = 0; i < audio.size(); i += block)
    e.feedAudio(std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
  const auto s = e.streamingSnapshot();
  return {s->outputTokens, s->decoderPosition, s->pendingToken};
}

TEST_F(VoxtralServiceTest, StreamingStartsAtPositionThirtyNine) {
  auto e = engine();
  base::LogCapture log;
  e->startStreamingSession();
  EXPECT_TRUE(e->isStreaming());
  const auto s = e->streamingSnapshot();
  ASSERT_TRUE(s);
  // The start has already run the prefill: 1 + 32 + 6 positions with the default delay.
  EXPECT_EQ(s->decoderPosition, 39);
  EXPECT_TRUE(s->outputTokens.empty());
  EXPECT_EQ(log.count("[Streaming] Left-pad encoded: 31 tokens"), 1u);
  EXPECT_EQ(log.count("[Streaming] Session initialized. First token: " + std::to_string(s->pendingToken) +
                      ", decoder position: 39"),
            1u);
  // A second start replaces the session.
  e->startStreamingSession();
  // The capture covers both starts, so a count of one also shows that the first start found
  // nothing to clear.
  EXPECT_EQ(log.count("[Streaming] Clearing stale streaming state before starting new session"), 1u);
  EXPECT_EQ(e->streamingSnapshot()->decoderPosition, 39);
  e->endStreamingSession();
  EXPECT_FALSE(e->isStreaming());
}

TEST_F(VoxtralServiceTest, AnySplitOfTheAudioGivesTheSameTokens) {
  auto e = engine();
  const auto audio = threeSeconds();
  const Fed whole = feedIn(*e, audio, audio.size());
  // 48,000 samples are 37.5 blocks, so about 37 further positions can be expected; asking for more
  // than 30 leaves room for audio still held back at the end.
  EXPECT_GT(whole.position, 39 + 30) << "about one position per 1,280 samples fed";
  EXPECT_GE(whole.tokens.size(), 10u) << "the cached seed decodes text";
  const std::string wholeText = e->endStreamingSession();
  // One size above a block of 1,280, one that needs four feeds to fill a block, and single
  // samples.
  for (std::size_t block : {1600u, 333u, 1u}) {
    const Fed split = feedIn(*e, audio, block);
    EXPECT_EQ(split.tokens, whole.tokens) << block;
    EXPECT_EQ(split.position, whole.position) << block;
    EXPECT_EQ(split.pending, whole.pending) << block;
    EXPECT_EQ(e->endStreamingSession(), wholeText) << block;
  }
}

TEST_F(VoxtralServiceTest, ShortFeedOnlyExtendsTheTailAndABatchLeavesTheStreamAlone) {
  auto e = engine();
  const auto audio = threeSeconds();
  e->startStreamingSession();
  // Two unrelated 39s: this one counts samples, too few for a decoder step, and the next line's is
  // the position the prefill reached.
  e->feedAudio(std::span<const float>(audio).first(39));
  EXPECT_EQ(e->streamingSnapshot()->decoderPosition, 39);
  e->feedAudio(std::span<const float>(audio).subspan(39, 24000 - 39));
  const auto before = *e->streamingSnapshot();
  e->transcribe(speech());
  const auto after = *e->streamingSnapshot();
  EXPECT_EQ(after.outputTokens, before.outputTokens);
  EXPECT_EQ(after.decoderPosition, before.decoderPosition);
  EXPECT_EQ(after.pendingToken, before.pendingToken);
  // Feeding the rest after the batch matters: damage to state the snapshot does not show, such as
  // the caches, would appear only in later tokens.
  e->feedAudio(std::span<const float>(audio).subspan(24000));
  const auto split = *e->streamingSnapshot();
  e->endStreamingSession();
  const Fed reference = feedIn(*e, audio, audio.size());
  EXPECT_EQ(split.outputTokens, reference.tokens);
  EXPECT_EQ(split.decoderPosition, reference.position);
  e->endStreamingSession();
}

TEST_F(VoxtralServiceTest, PadsAndSpecialsNeverReachTheTokensOrTheCallback) {
  const auto a = test::tinyTekkenId("a");
  ScriptedModel script;
  // prefill -> pad; steps: 5, a, pad, a, ..., then a for the flush.
  script.script = {32, 5, a, 32, a};
  auto e = scripted(script);
  std::vector<std::string> announced;
  e->setPartialResultCallback([&](const std::string& t) { announced.push_back(t); });
  e->startStreamingSession();
  e->feedAudio(std::vector<float>(1280 * 6, 0.0f));
  const auto s = *e->streamingSnapshot();
  // Ids below 40 are the tokenizer's special ones.
  for (auto id : s.outputTokens) EXPECT_GE(id, 40) << "only byte tokens are accepted";
  ASSERT_FALSE(s.outputTokens.empty());
  const std::size_t announcedBefore = announced.size();
  EXPECT_EQ(announcedBefore, s.outputTokens.size()) << "one announcement per accepted token";
  const std::string text = e->endStreamingSession();
  EXPECT_EQ(announced.size(), announcedBefore) << "the flush announces nothing";
  EXPECT_GT(text.size(), s.outputTokens.size()) << "the flush's tokens are part of the text";
  EXPECT_EQ(text, std::string(text.size(), 'a'));
}

TEST_F(VoxtralServiceTest, AfterEOSFeedsDropAndTheEndSkipsTheFlush) {
  const auto a = test::tinyTekkenId("a");
  ScriptedModel script;
  script.script = {a, a, 2};  // prefill a, step a, then EOS
  auto e = scripted(script);
  e->startStreamingSession();
  e->feedAudio(std::vector<float>(1280 * 8, 0.0f));
  const auto s = *e->streamingSnapshot();
  EXPECT_TRUE(s.hitEOS);
  // The end token itself is not stored.
  EXPECT_EQ(s.outputTokens, (std::vector<std::int32_t>{a, a}));
  // The model's call count tells a dropped feed from one that ran and produced nothing.
  const std::size_t calls = script.tokens.size();
  e->feedAudio(std::vector<float>(1280 * 8, 0.0f));
  EXPECT_EQ(script.tokens.size(), calls) << "dropped";
  EXPECT_EQ(e->endStreamingSession(), "aa");
  EXPECT_EQ(script.tokens.size(), calls) << "no flush";
}

TEST_F(VoxtralServiceTest, UnloadLeavesTheSessionOpenAndFeedsDrop) {
  auto e = engine();
  e->startStreamingSession();
  e->feedAudio(threeSeconds());
  e->unloadModel();
  EXPECT_TRUE(e->isStreaming());
  e->feedAudio(threeSeconds());
  // Without a model there is no text to return, and the session is not closed either; the next
  // start has to replace it.
  EXPECT_EQ(e->endStreamingSession(), "");
  EXPECT_TRUE(e->isStreaming()) << "the end found no model";
  e->startStreamingSession();  // loads again, replaces the stale session
  EXPECT_EQ(e->streamingSnapshot()->decoderPosition, 39);
  e->endStreamingSession();
  EXPECT_FALSE(e->isStreaming());
}

TEST_F(VoxtralServiceTest, NonFiniteFeedIsZeroedWithOneLogLine) {
  auto e = engine();
  auto audio = threeSeconds();
  auto zeroed = audio;
  // 49 bad samples, 997 apart, so each of the 30 feeds of 1,600 contains at least one. The single
  // log line expected below is therefore per session, not per feed.
  for (std::size_t i = 0; i < audio.size(); i += 997) {
    audio[i] = std::numeric_limits<float>::quiet_NaN();
    zeroed[i] = 0.0f;
  }
  const Fed clean = feedIn(*e, zeroed, 1600);
  e->endStreamingSession();
  base::LogCapture log;
  const Fed dirty = feedIn(*e, audio, 1600);
  EXPECT_EQ(dirty.tokens, clean.tokens);
  EXPECT_EQ(log.countContaining("non-finite samples"), 1u);
  e->endStreamingSession();
}

}  // namespace
}  // namespace mirel::voxtral
