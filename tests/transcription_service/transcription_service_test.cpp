/*
 * Runs whole re-transcription jobs against a scripted engine, diarizer and language model, then
 * checks what is left in the session, the log and the progress list. A test injects or stores
 * samples, queues the engine's replies with answer(), calls retranscribe, and pumps the queue with
 * runToEnd for a full job or pumpUntil for a point midway. A Gate holds the engine inside a chunk,
 * so that a cancel or a second job arrives at a known moment; it must be opened again before the
 * job can end. Settings and doubles live for a whole test, so loops over cases set or reset what
 * they count. Sample counts are at 16 kHz: 80,000 make one five-second chunk.
 */
#include "transcription/transcription_service.h"

#include <gtest/gtest.h>

#include "retranscription_fixture.h"

namespace mirel::transcription {
namespace {

using testing_support::ChunkAnswer;
using testing_support::EngineScript;
using testing_support::Gate;
using testing_support::RetranscriptionFixture;
using State = session::Session::ProcessingState;
namespace keys = common::keys;

// The title expected for a session that has neither a user's title nor a generated one. It uses
// local time, as the service's own title must for the comparison to hold, and stops at the minute.
// The text takes 16 characters, so the buffer has room to spare.
std::string localDate(session::Date date) {
  const std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  return buffer;
}

// Joins n numbered words into one string and returns it as the single element of a vector, so
// callers take element 0: words(3) gives {"w0 w1 w2"}. With n = 0 the element is an empty string.
std::vector<std::string> words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return {text};
}

class TranscriptionServiceTest : public RetranscriptionFixture {};

// ---------------------------------------------------------------- the chunk loop

TEST_F(TranscriptionServiceTest, TwelveSecondsOfStoredAudioBecomeThreeChunks) {
  // 192,000 samples are 12 s, which fall into 0-5, 5-10 and 10-12 s.
  const auto id = makeSession(192'000);
  // Copied before the job runs, because the job overwrites the name, summary and tags; the
  // creation date and speaker names are compared with this copy.
  const auto before = sessionOf(id);
  int updates = 0;
  // Counts only the updates that carry this session's id. The payload pointer is null when the
  // event holds another type, so it is tested before it is read. The observer is declared after
  // the counter it captures by reference and so is destroyed before it.
  base::ScopedObserver observer(bus_, common::Constants::sessionDidUpdate, [&](const base::Event& e) {
    if (auto* posted = e.objectAs<base::Uuid>(); posted && *posted == id) ++updates;
  });
  // The leading space of " two" is deliberate input: the segment has to keep it.
  answer({std::string("one"), std::string(" two"), std::string("three")});
  service_->retranscribe(id, "base");
  // True straight after the call, before the queue is pumped: the job is registered synchronously,
  // so a caller can rely on it at once.
  EXPECT_TRUE(service_->isTranscribing(id));
  ASSERT_TRUE(runToEnd());

  EXPECT_EQ(progress_, (std::vector<std::string>{"Transcribing with Whisper Base...", "Loading audio...",
                                                 "Loading Whisper Base...",
                                                 "Transcribing with Whisper Base... (1/3)",
                                                 "Transcribing with Whisper Base... (2/3)",
                                                 "Transcribing with Whisper Base... (3/3)", "<none>"}));
  // A steady tone has no pause: each chunk after the first hears the last
  // half second of the one before again.
  EXPECT_EQ(engine_->chunkSizes, (std::vector<std::size_t>{80'000, 88'000, 40'000}));
  // One entry each for three chunks: the model and the language are set up once per job, not once
  // per chunk, and the engine is unloaded once at the end.
  EXPECT_EQ(engine_->modelIds, (std::vector<std::string>{"base"}));
  EXPECT_EQ(engine_->languages, (std::vector<std::string>{"auto"}));
  EXPECT_EQ(engine_->unloads, 1);

  const auto after = sessionOf(id);
  EXPECT_EQ(texts(id), (std::vector<std::string>{"one", " two", "three"})) << "stored as returned";
  // The half second heard again does not show in the times. The second chunk listens from 4.5 s,
  // yet its segment is stored as 5-10, so segments neither overlap nor leave a gap here.
  EXPECT_EQ(times(id), (std::vector<std::pair<double, double>>{{0, 5}, {5, 10}, {10, 12}}));
  for (const auto& s : after.segments) {
    EXPECT_FALSE(s.speakerId);
    EXPECT_FALSE(s.confidence);
  }
  EXPECT_EQ(after.processingState, State::completed);
  EXPECT_FALSE(after.processingStatus);
  EXPECT_EQ(after.transcriptionModel, "base");
  // With no user title and no language model, the old name gives way to the creation time. The
  // summary, tags and sentiments described the replaced text and are cleared; the speaker names
  // stay.
  EXPECT_EQ(after.name, localDate(before.createdAt));
  EXPECT_EQ(after.summary, "");
  EXPECT_TRUE(after.tags.empty());
  EXPECT_TRUE(after.speakerSentiments.empty());
  EXPECT_EQ(after.speakerNames, before.speakerNames);
  // Only requires that observers were told at all; the number of updates is left open.
  EXPECT_GE(updates, 1);
  EXPECT_FALSE(service_->activeTask());
}

// Checks the lengths around a chunk border. One sample past five seconds still makes a second
// chunk, of that sample plus the 8,000 heard again, hence 8,001. One sample short of the border
// gives a single chunk with no overlap.
TEST_F(TranscriptionServiceTest, ChunksAreFiveSecondsWithAShorterLastOne) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {160'000, {80'000, 88'000}},
      {80'001, {80'000, 8'001}},
      {79'999, {79'999}},
      {1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    // A constant level offers no pause to cut in, so every cut falls on the five-second mark.
    // Injected samples take the place of the session's audio, which is why makeSession gets a
    // length of 0 here.
    injectSamples(std::vector<float>(c.samples, 0.01f));
    // A new script for each case, since chunkSizes would otherwise still hold the chunks of the
    // case before.
    engine_ = std::make_shared<EngineScript>();
    const auto id = makeSession(0, true);
    service_->retranscribe(id, "small");
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(engine_->chunkSizes, c.chunks);
    // The last progress entry is the cleared status, so the one before it belongs to the final
    // chunk and must count up to the total.
    EXPECT_EQ(progress_[progress_.size() - 2], "Transcribing with Whisper Small... (" + std::to_string(c.chunks.size()) +
                                                   "/" + std::to_string(c.chunks.size()) + ")");
  }
}

// Cut where a recording of the same audio would be: in the pause before
// the mark, else on the mark with half a second heard again; the texts of an
// overlap in speech are joined where their words agree.
TEST_F(TranscriptionServiceTest, ChunksAreCutAndJoinedAsARecordingsAre) {
  std::vector<float> audio = RetranscriptionFixture::tone(192'000);
  std::fill(audio.begin() + 64'000, audio.begin() + 68'800, 0.0f);  // 4.0-4.3 s
  injectSamples(audio);
  const auto id = makeSession(0, true);
  // The second answer breaks off inside a word and the third hears that word whole. Both contain
  // "the": it stays with the second chunk and is taken off the third, while the fragment "docu" is
  // dropped in favour of "documentation".
  answer({std::string("Good morning everyone."), std::string("Maria will update the docu"),
          std::string("the documentation today")});
  service_->retranscribe(id, "base");
  ASSERT_TRUE(runToEnd());

  // The first cut halfway through the pause, which the second chunk starts with.
  EXPECT_EQ(engine_->chunkSizes, (std::vector<std::size_t>{66'400, 82'400, 53'600}));
  // The pause covers samples 64,000 to 68,800, so the cut is at 66,400, or 4.15 s. The second
  // chunk listens from 64,000 up to five seconds after the cut, at 146,400, which makes 82,400
  // samples. No pause lies there, so the third takes the remaining 45,600 plus 8,000 heard again,
  // 53,600 in all.
  EXPECT_EQ(times(id), (std::vector<std::pair<double, double>>{{0, 4.15}, {4.15, 9.15}, {9.15, 12}}));
  // The word the mark split is kept whole, once, from the chunk that heard it whole.
  EXPECT_EQ(texts(id), (std::vector<std::string>{"Good morning everyone.", "Maria will update the",
                                                 "documentation today"}));
}

// Four chunks, of which the third answers with nothing and is never stored, and the second gives a
// phrase that is stored only while the filter is off. Later segments keep their own times: "again"
// stays at 15-20 s and does not move up into the gap.
TEST_F(TranscriptionServiceTest, EmptyAndPhantomChunksLeaveGaps) {
  struct Case {
    bool filter;
    std::vector<std::string> stored;
    std::vector<std::pair<double, double>> times;
  };
  const Case cases[] = {
      {true, {"hello there", "again"}, {{0, 5}, {15, 20}}},
      {false, {"hello there", "Thank you for watching.", "again"}, {{0, 5}, {5, 10}, {15, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // Set in both rounds, because the settings carry over from one case to the next.
    settings_.setBool(keys::hallucinationFilterEnabled, c.filter);
    injectSamples(std::vector<float>(320'000, 0.01f));
    const auto id = makeSession(0, true);
    answer({std::string("hello there"), std::string("Thank you for watching."), std::string(""),
            std::string("again")});
    base::LogCapture logs;
    service_->retranscribe(id, "base");
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(texts(id), c.stored);
    EXPECT_EQ(times(id), c.times);
    // The log counts chunks from 1 and gives the chunk's start, so the second one is "chunk 2 at
    // 5.0s". With the filter off the line must be absent.
    EXPECT_EQ(logs.count("Hallucination filter: discarded chunk 2 at 5.0s"), c.filter ? 1u : 0u);
    EXPECT_EQ(sessionOf(id).processingState, State::completed);
  }
}

// Audio that can be read but holds no samples is a valid result, unlike audio that cannot be read:
// the job completes, the old segments go and the model is recorded. The engine is still unloaded,
// though it never gets a chunk.
TEST_F(TranscriptionServiceTest, NoSamplesCompletesEmptyWithTheModelRecorded) {
  // Both later steps are switched on to tell them apart: speaker detection runs even without a
  // transcript, while the language model is held back by its minimum word count.
  settings_.setBool(keys::speakerDetectionEnabled, true);
  settings_.setBool(keys::llmEnabled, true);
  injectSamples(std::vector<float>{});
  const auto id = makeSession(0, true);
  base::LogCapture logs;
  service_->retranscribe(id, "base");
  ASSERT_TRUE(runToEnd());
  const auto s = sessionOf(id);
  EXPECT_TRUE(s.segments.empty());
  EXPECT_EQ(s.processingState, State::completed);
  EXPECT_EQ(s.transcriptionModel, "base");
  EXPECT_TRUE(engine_->chunkSizes.empty());
  EXPECT_EQ(engine_->unloads, 1);
  EXPECT_EQ(logs.count("Starting transcription: 0 chunks with model base"), 1u);
  EXPECT_EQ(diarizer_.diarizeCalls.load(), 1) << "speaker detection still runs";
  EXPECT_EQ(logs.count("Transcript too short for LLM generation, skipping"), 1u);
  EXPECT_EQ(languageModel_.requests.load(), 0);
}

// ---------------------------------------------------------------- early exits

TEST_F(TranscriptionServiceTest, ExitsBeforeTheLoopLeaveTheTranscriptAlone) {
  // Every case has to leave the session as it was. The loads column separates jobs that stop
  // before the engine loads a model (0) from the one whose load is tried and throws (1). An empty
  // log column means that no message is checked for that case.
  struct Case {
    const char* name;
    std::string modelId;
    bool withAudio;
    bool loadFails;
    std::string log;
    State state;
    int loads;
  };
  const Case cases[] = {
      {"none", "none", true, false, "Cannot re-transcribe with modelId: none (no engine available)", State::none, 0},
      {"unknown id", "whisper-huge", true, false,
       "Cannot re-transcribe with modelId: whisper-huge (no engine available)", State::none, 0},
      {"family without engine", "embedding-gemma", true, false, "", State::none, 0},
      {"load fails", "base", true, true, "Failed to load model base: model folder broken", State::none, 1},
      {"no audio file", "base", false, false, "", State::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<EngineScript>();
    if (c.loadFails) engine_->loadError = std::make_exception_ptr(std::runtime_error("model folder broken"));
    const auto id = makeSession(16'000, c.withAudio);
    // Taken for each case, so segments, name and summary are compared with the session's own
    // content and not with fixed texts.
    const auto before = sessionOf(id);
    base::LogCapture logs;
    service_->retranscribe(id, c.modelId);
    ASSERT_TRUE(runToEnd());
    const auto after = sessionOf(id);
    EXPECT_EQ(after.processingState, c.state);
    EXPECT_FALSE(after.processingStatus);
    EXPECT_EQ(after.segments, before.segments);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.summary, before.summary);
    // The model is recorded only for a job that completes; a failed attempt must not claim the
    // transcript for a model that did not write it.
    EXPECT_FALSE(after.transcriptionModel);
    if (!c.log.empty()) EXPECT_EQ(logs.count(c.log), 1u);
    EXPECT_EQ(engine_->loads, c.loads);
    EXPECT_EQ(engine_->unloads, 0) << "a failed load drops the engine without unloading";
    EXPECT_FALSE(service_->progressStatus());
    EXPECT_FALSE(service_->activeTask());
  }
}

TEST_F(TranscriptionServiceTest, UnreadableAudioAndMissingSessionsAreLogged) {
  const auto id = makeSession(0, false);
  // The session names an audio path, but the test puts no file there. That differs from a session
  // with no audio attached: this one gets as far as loading and logs the failure.
  store_->attachAudio(id, (sessionsFolder() / "missing.m4a").string());
  base::LogCapture logs;
  service_->retranscribe(id, "base");
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(logs.count("Failed to load audio samples for session " + id.toString()), 1u);
  EXPECT_EQ(sessionOf(id).processingState, State::none);
  EXPECT_EQ(texts(id), (std::vector<std::string>{"earlier words"}));

  // An id the store has no session for. The job must still come to an end, or runToEnd would fail.
  const auto unknown = base::Uuid::random();
  service_->retranscribe(unknown, "base");
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(logs.count("Session " + unknown.toString() + " not found, aborting transcription"), 1u);
}

// A refused request must not disturb the job already running. The checks on the requested session
// therefore have to come before the step that cancels the current job; in the other order both
// refusals would stop it for nothing.
TEST_F(TranscriptionServiceTest, RecordingOrPostProcessedSessionsAreRefused) {
  injectSamples(std::vector<float>(1000, 0.01f));
  // Created and never finished, so the store still counts it as recording.
  const auto recording = store_->createSession("live", session::AudioSource::microphone).id;
  const auto processed = makeSession(0, true);
  postProcessing_.insert(processed.toString());
  const auto running = makeSession(0, true);
  engine_->gate = std::make_shared<Gate>();
  service_->retranscribe(running, "base");
  // The engine notes the chunk before it waits at the gate, so a non-empty list means the job is
  // inside its first chunk.
  ASSERT_TRUE(pumpUntil([&] { return !engine_->chunkSizes.empty(); }));

  base::LogCapture logs;
  service_->retranscribe(recording, "base");
  service_->retranscribe(processed, "base");
  // No pumping happens between the calls and these checks: a refusal is decided and logged before
  // retranscribe returns.
  EXPECT_EQ(logs.count("Session " + recording.toString() + " is still recording, not re-transcribing"), 1u);
  EXPECT_EQ(logs.count("Session " + processed.toString() + " is being post-processed, not re-transcribing"), 1u);
  EXPECT_TRUE(service_->isTranscribing(running)) << "the running job goes on";
  EXPECT_EQ(sessionOf(processed).processingState, State::none);
  EXPECT_EQ(texts(processed), (std::vector<std::string>{"earlier words"}));
  // Without this the engine would stay at the gate and the running job could not finish.
  engine_->gate->open();
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(sessionOf(running).processingState, State::completed);
}

// ---------------------------------------------------------------- cancellation and replacement

TEST_F(TranscriptionServiceTest, ACancelBringsBackTheEarlierContent) {
  // 400,000 samples are five chunks, which leaves three that must never start after the cancel.
  injectSamples(std::vector<float>(400'000, 0.01f));
  const auto id = makeSession(0, true);
  // Both calls mark the session as edited by the user, so the restored content has to include
  // those marks as well as the texts.
  store_->renameSession(id, "Budget review");
  store_->updateTranscript(id, "earlier words, corrected");
  const auto before = sessionOf(id);
  answer({std::string("first"), std::string("second"), std::string("third")});
  auto gate = std::make_shared<Gate>();
  engine_->gate = gate;  // the second chunk waits here
  // The first chunk passes, so its text has already replaced the old transcript when the cancel
  // comes. Stopping any earlier would leave nothing to bring back.
  engine_->gateFrom = 2;
  service_->retranscribe(id, "base");
  // Waits for two things: the first chunk's text is in the store and the second chunk has started.
  ASSERT_TRUE(pumpUntil([&] { return texts(id).size() == 1 && engine_->chunkSizes.size() == 2; }));
  // The chunk is noted a moment before the gate is reached; waiting for the arrival makes sure the
  // engine is really held when the cancel is made.
  gate->waitForArrivals(1);
  base::LogCapture logs;
  service_->cancelTranscription();
  // The cancel shows at once in the log, the active job and the progress status, although the
  // engine is still busy with its chunk.
  EXPECT_EQ(logs.count("Transcription cancelled for session: " + id.toString()), 1u);
  EXPECT_FALSE(service_->isTranscribing());
  EXPECT_FALSE(service_->progressStatus());
  gate->open();
  // The engine is unloaded only after the held chunk returns. Work the job has posted by then may
  // still be queued, so the queue is run once more before the session is read.
  ASSERT_TRUE(pumpUntil([&] { return engine_->unloads == 1; }));
  queue_.runPending();

  EXPECT_EQ(engine_->chunkSizes.size(), 2u) << "no chunk starts after the cancel";
  const auto after = sessionOf(id);
  EXPECT_EQ(after.segments, before.segments);
  EXPECT_EQ(after.name, "Budget review");
  EXPECT_EQ(after.summary, "old summary");
  EXPECT_EQ(after.tags, before.tags);
  EXPECT_EQ(after.speakerSentiments, before.speakerSentiments);
  EXPECT_EQ(after.speakerNames, before.speakerNames);
  EXPECT_EQ(after.userEdits, before.userEdits);
  EXPECT_EQ(after.processingState, State::none);
  EXPECT_FALSE(after.transcriptionModel);
  EXPECT_EQ(logs.countContaining("previous transcript restored"), 1u);

  // A second capture keeps the records of the real cancel out of this check.
  base::LogCapture quiet;
  service_->cancelTranscription();
  EXPECT_TRUE(quiet.records().empty()) << "nothing to cancel, nothing logged";
}

// Crosses a user's title with the language model being on or off. The user's title wins both
// times; otherwise the generated title is used, or the creation time when the model is off.
TEST_F(TranscriptionServiceTest, ATitleTheUserGaveIsKept) {
  struct Case {
    const char* name;
    bool llm;
    bool renamed;
  };
  const Case cases[] = {{"renamed, AI off", false, true},
                        {"renamed, AI on", true, true},
                        {"not renamed, AI off", false, false},
                        {"not renamed, AI on", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.setBool(keys::llmEnabled, c.llm);
    injectSamples(std::vector<float>(80'000, 0.01f));
    const auto id = makeSession(0, true);
    if (c.renamed) store_->renameSession(id, "Budget review");
    // Sixty words are above the minimum of fifty, so with AI on the model really does offer a
    // title that could overwrite the user's.
    answer({ChunkAnswer(words(60)[0])});
    languageModel_.answers = {"New title", "New summary", {"alpha"}, {}};
    service_->retranscribe(id, "base");
    ASSERT_TRUE(runToEnd());
    const auto s = sessionOf(id);
    const std::string made = c.llm ? "New title" : localDate(s.createdAt);
    EXPECT_EQ(s.name, c.renamed ? "Budget review" : made);
    EXPECT_EQ(s.userEdits.contains(session::Session::UserEdit::name), c.renamed);
    EXPECT_FALSE(s.userEdits.contains(session::Session::UserEdit::transcript)) << "the transcript is the engine's";
    EXPECT_EQ(s.processingState, State::completed);
  }
}

// The first job is still inside a chunk when the second takes over. Its late clean-up must see
// that it is no longer the active job and leave the shared session id, task and progress alone.
TEST_F(TranscriptionServiceTest, ANewJobReplacesTheRunningOneAndKeepsItsFields) {
  injectSamples(std::vector<float>(160'000, 0.01f));
  auto first = std::make_shared<EngineScript>();
  auto second = std::make_shared<EngineScript>();
  first->gate = std::make_shared<Gate>();
  second->gate = std::make_shared<Gate>();
  first->answers = {std::string("old job text"), std::string("more")};
  second->answers = {std::string("new job text"), std::string("more")};
  // Handed out in order, one script for each job, so the two engines can be held and released
  // separately.
  pendingScripts_ = {first, second};
  const auto a = makeSession(0, true);
  const auto b = makeSession(0, true);

  service_->retranscribe(a, "base");
  ASSERT_TRUE(pumpUntil([&] { return first->chunkSizes.size() == 1; }));
  base::LogCapture logs;
  service_->retranscribe(b, "small");
  // Starting the second job cancels the first within the same call, before the queue is pumped.
  EXPECT_EQ(logs.count("Transcription cancelled for session: " + a.toString()), 1u);
  EXPECT_EQ(sessionOf(a).processingState, State::none);
  ASSERT_TRUE(pumpUntil([&] { return second->chunkSizes.size() == 1; }));
  // Remembered so that it can be compared after the first job has left: an equal task shows that
  // the late clean-up did not clear or replace it.
  const auto secondTask = service_->activeTask();
  ASSERT_TRUE(secondTask);

  // The first job now finishes its chunk and leaves; the second's fields stay.
  first->gate->open();
  // Unloading marks the end of the first job's engine work; running the queue afterwards lets its
  // last posted steps do whatever harm they could before the checks.
  ASSERT_TRUE(pumpUntil([&] { return first->unloads == 1; }));
  queue_.runPending();
  EXPECT_EQ(service_->activeSessionId(), b);
  EXPECT_EQ(service_->activeTask(), secondTask);
  EXPECT_EQ(service_->progressStatus(), "Transcribing with Whisper Small... (1/2)");
  EXPECT_EQ(sessionOf(b).processingState, State::processing);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"earlier words"})) << "the stopped job gave back what it took";
  EXPECT_EQ(sessionOf(a).processingState, State::none);

  // And the second job can still be cancelled.
  service_->cancelTranscription();
  EXPECT_EQ(logs.count("Transcription cancelled for session: " + b.toString()), 1u);
  second->gate->open();
  ASSERT_TRUE(pumpUntil([&] { return second->unloads == 1; }));
  queue_.runPending();
  EXPECT_EQ(sessionOf(b).processingState, State::none);
}

// The earlier content stays on disk beside the session while chunks come in
// (a kill then loses nothing); a finished run removes it. A second job on
// the same session over an unfinished one starts from what the user had,
// not from the first job's half.
TEST_F(TranscriptionServiceTest, TheEarlierContentIsKeptOnDiskUntilTheRunFinishes) {
  injectSamples(std::vector<float>(160'000, 0.01f));
  const auto id = makeSession(0, true);
  const auto before = sessionOf(id);
  answer({std::string("first"), std::string("second")});
  auto gate = std::make_shared<Gate>();
  engine_->gate = gate;
  engine_->gateFrom = 2;
  service_->retranscribe(id, "base");
  ASSERT_TRUE(pumpUntil([&] { return texts(id).size() == 1 && engine_->chunkSizes.size() == 2; }));
  // By now the transcript already holds "first", so the user's own text exists only in this kept
  // copy.
  EXPECT_TRUE(store_->hasEarlierContent(id));
  gate->open();
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(texts(id), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(store_->hasEarlierContent(id));
  EXPECT_NE(sessionOf(id).segments, before.segments);
}

// Three texts are in play: "earlier words", then the first job's "old job text", then the second
// job. Cancelling the second must go back to "earlier words". Had it taken its own copy of the
// session when it started, "old job text" would come back.
TEST_F(TranscriptionServiceTest, ASecondJobOverAnUnfinishedOneStartsFromWhatTheUserHad) {
  injectSamples(std::vector<float>(160'000, 0.01f));
  auto first = std::make_shared<EngineScript>();
  auto second = std::make_shared<EngineScript>();
  first->answers = {std::string("old job text"), std::string("more")};
  first->gate = std::make_shared<Gate>();
  first->gateFrom = 2;
  second->answers = {std::string("new job text"), std::string("more")};
  second->gate = std::make_shared<Gate>();
  pendingScripts_ = {first, second};
  const auto id = makeSession(0, true);
  const auto before = sessionOf(id);

  service_->retranscribe(id, "base");
  // The first job must have overwritten the transcript before the second starts; otherwise both
  // would begin from the same content and the test would show nothing.
  ASSERT_TRUE(pumpUntil([&] { return texts(id).size() == 1 && first->chunkSizes.size() == 2; }));
  service_->retranscribe(id, "small");
  ASSERT_TRUE(pumpUntil([&] { return second->chunkSizes.size() == 1; }));
  first->gate->open();
  ASSERT_TRUE(pumpUntil([&] { return first->unloads == 1; }));
  queue_.runPending();
  // The first job leaves while the second still needs the kept content, so its clean-up must not
  // remove it.
  EXPECT_TRUE(store_->hasEarlierContent(id));
  service_->cancelTranscription();
  second->gate->open();
  ASSERT_TRUE(pumpUntil([&] { return second->unloads == 1; }));
  queue_.runPending();
  const auto after = sessionOf(id);
  EXPECT_EQ(texts(id), (std::vector<std::string>{"earlier words"}));
  EXPECT_EQ(after.summary, "old summary");
  EXPECT_EQ(after.tags, before.tags);
  EXPECT_EQ(after.name, before.name);
  // Once the content is back in the session the copy is removed, just as after a finished run.
  EXPECT_FALSE(store_->hasEarlierContent(id));
}

// ---------------------------------------------------------------- failed chunks

TEST_F(TranscriptionServiceTest, WhenEveryChunkFailsTheEarlierTranscriptComesBack) {
  // Both later steps are on, so the zero counts at the end show that they were skipped because no
  // chunk succeeded, not because they were off.
  settings_.setBool(keys::speakerDetectionEnabled, true);
  settings_.setBool(keys::llmEnabled, true);
  injectSamples(std::vector<float>(160'000, 0.01f));
  const auto id = makeSession(0, true);
  const auto before = sessionOf(id);
  const auto boom = std::make_exception_ptr(std::runtime_error("engine exploded"));
  // An exception in place of a text makes the engine throw for that chunk. The loop goes on after
  // the first one, which is why both chunks appear in the log.
  answer({boom, boom});
  base::LogCapture logs;
  service_->retranscribe(id, "base");
  ASSERT_TRUE(runToEnd());

  const auto after = sessionOf(id);
  EXPECT_EQ(after.segments, before.segments);
  EXPECT_EQ(after.name, "Weekly sync");
  EXPECT_EQ(after.summary, "old summary");
  EXPECT_EQ(after.tags, before.tags);
  EXPECT_EQ(after.speakerSentiments, before.speakerSentiments);
  EXPECT_EQ(after.userEdits, before.userEdits);
  // The session goes back to its state before the job and is not marked completed; no model is
  // recorded either, as the text is again the earlier one.
  EXPECT_EQ(after.processingState, State::none);
  EXPECT_FALSE(after.processingStatus);
  EXPECT_FALSE(after.transcriptionModel);
  EXPECT_EQ(logs.count("Transcription failed for chunk 1: engine exploded"), 1u);
  EXPECT_EQ(logs.count("Transcription failed for chunk 2: engine exploded"), 1u);
  EXPECT_EQ(logs.countContaining("previous transcript restored"), 1u);
  EXPECT_EQ(diarizer_.diarizeCalls.load(), 0);
  EXPECT_EQ(languageModel_.availabilityChecks.load(), 0);
}

// One text, one error and one empty answer. A single chunk that does not throw is enough for the
// job to complete, and the failed one just leaves no segment.
TEST_F(TranscriptionServiceTest, SomeFailedChunksStillComplete) {
  injectSamples(std::vector<float>(240'000, 0.01f));
  const auto id = makeSession(0, true);
  answer({std::string("kept"), std::make_exception_ptr(std::runtime_error("boom")), std::string("")});
  service_->retranscribe(id, "base");
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(texts(id), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(sessionOf(id).processingState, State::completed);
}

// An empty answer counts as a success: the engine heard the chunk and found no words. The job
// therefore completes with an empty transcript, where errors in every chunk would have brought the
// old one back.
TEST_F(TranscriptionServiceTest, OnlyEmptyResultsAreNotAFailure) {
  injectSamples(std::vector<float>(160'000, 0.01f));
  const auto id = makeSession(0, true);
  service_->retranscribe(id, "base");  // the engine answers "" to every chunk
  ASSERT_TRUE(runToEnd());
  EXPECT_TRUE(texts(id).empty());
  EXPECT_EQ(sessionOf(id).processingState, State::completed);
  EXPECT_EQ(sessionOf(id).transcriptionModel, "base");
}

// ---------------------------------------------------------------- speakers and the language model

TEST_F(TranscriptionServiceTest, DiarizationAssignsSpeakersAndRenamesOnlyMatchedOnes) {
  settings_.setBool(keys::speakerDetectionEnabled, true);
  injectSamples(std::vector<float>(160'000, 0.01f));
  const auto id = makeSession(0, true);
  // Speaker 0 is already called Alice in the fixture's session. Only speaker 1 is matched to a
  // voice profile, so Bob becomes Carol and Alice must stay.
  store_->updateSpeakerName(id, 1, "Bob");
  answer({std::string("hello"), std::string("world")});
  // Each speaker turn covers exactly one stored chunk, 0-5 and 5-10 s, so every segment has one
  // clear speaker.
  diarizer_.result.segments = {{0, 0.0, 5.0}, {1, 5.0, 10.0}};
  diarizer_.result.embeddings = {{0, {1.0f}}, {1, {0.5f}}};
  diarizer_.profiles = {{"Carol", {0.5f}}};
  diarizer_.matches = {{1, "Carol"}};
  base::LogCapture logs;
  service_->retranscribe(id, "base");
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  ASSERT_EQ(s.segments.size(), 2u);
  EXPECT_EQ(s.segments[0].speakerId, 0);
  EXPECT_EQ(s.segments[1].speakerId, 1);
  EXPECT_EQ(s.speakerNames, (std::map<std::int64_t, std::string>{{0, "Alice"}, {1, "Carol"}}));
  ASSERT_TRUE(s.speakerSegments);
  EXPECT_EQ(s.speakerSegments->size(), 2u);
  // The diarizer gets the whole recording once. Joining the engine's chunks instead would give
  // 168,000 samples, with the overlap counted twice.
  EXPECT_EQ(diarizer_.lastSampleCount, 160'000u);
  EXPECT_EQ(logs.count("Detected 2 speaker segments"), 1u);
  EXPECT_EQ(logs.count("Post-hoc matched 1 speakers to voice profiles"), 1u);
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "Speaker Detection..."), progress_.end());
  EXPECT_EQ(s.processingState, State::completed);
}

// Speaker detection is an extra: an error or an empty result is logged, and the job still
// completes with its text and no speakers.
TEST_F(TranscriptionServiceTest, DiarizationThatFailsOrFindsNothingKeepsTheTranscript) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::vector<KnownVoice> profiles;
    std::string log;
    int matchCalls;
  };
  const Case cases[] = {
      {"fails", std::make_exception_ptr(std::runtime_error("no models")), {}, "Speaker diarization failed: no models", 0},
      {"nothing found", nullptr, {{"Carol", {1.0f}}}, "No speaker segments detected", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.setBool(keys::speakerDetectionEnabled, true);
    injectSamples(std::vector<float>(80'000, 0.01f));
    const auto id = makeSession(0, true);
    answer({std::string("hello")});
    diarizer_.error = c.error;
    diarizer_.result = {};
    diarizer_.profiles = c.profiles;
    // The diarizer is shared by both rounds, so its count and its result are reset for each case.
    diarizer_.matchCalls = 0;
    base::LogCapture logs;
    service_->retranscribe(id, "base");
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(logs.count(c.log), 1u);
    EXPECT_EQ(texts(id), (std::vector<std::string>{"hello"}));
    EXPECT_FALSE(sessionOf(id).segments[0].speakerId);
    EXPECT_EQ(sessionOf(id).processingState, State::completed);
    EXPECT_EQ(diarizer_.matchCalls.load(), c.matchCalls);
  }
}

TEST_F(TranscriptionServiceTest, TheLanguageModelStepNeedsFiftyWords) {
  struct Case {
    int words;
    int requests;
  };
  // The limit is inclusive: 50 words bring one request, 49 bring none.
  const Case cases[] = {{50, 1}, {49, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    settings_.setBool(keys::llmEnabled, true);
    injectSamples(std::vector<float>(80'000, 0.01f));
    const auto id = makeSession(0, true);
    store_->updateSummaryPromptRefinement(id, "focus on dates");
    answer({ChunkAnswer(words(c.words)[0])});
    languageModel_.requests = 0;
    languageModel_.answers = {"New title", "New summary", {"alpha", "beta"}, {{"Speaker 1", "neutral"}}};
    service_->retranscribe(id, "base");
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(languageModel_.requests.load(), c.requests);
    const auto s = sessionOf(id);
    if (c.requests == 1) {
      // The model receives the transcript as the session itself puts it together, with the
      // session's own refinement. The detail level is basic because no other is set here.
      EXPECT_EQ(languageModel_.lastTranscript, s.fullTranscript());
      EXPECT_EQ(languageModel_.lastDetail, common::Constants::SummaryDetailLevel::basic);
      EXPECT_EQ(languageModel_.lastRefinement, "focus on dates");
      EXPECT_EQ(s.name, "New title");
      EXPECT_EQ(s.summary, "New summary");
      EXPECT_EQ(s.tags, (std::set<std::string>{"alpha", "beta"}));
      EXPECT_EQ(s.speakerSentiments, (std::map<std::string, std::string>{{"Speaker 1", "neutral"}}));
      EXPECT_NE(std::find(progress_.begin(), progress_.end(), "Generating summary..."), progress_.end());
    } else {
      // A transcript too short for the model gets the same dated title as one made with AI off.
      EXPECT_EQ(s.name, localDate(s.createdAt));
    }
    EXPECT_EQ(s.processingState, State::completed);
  }
}

TEST_F(TranscriptionServiceTest, AnswersAreStoredOnlyWhenAskedForAndNotEmpty) {
  struct Case {
    const char* name;
    bool title, summary, tags, sentiment;
    bool available;
    int checks, requests;
  };
  // Availability is asked once in every case, even with all four switches off. A request follows
  // only if the model is available and something is wanted, and one request serves both title and
  // tags.
  const Case cases[] = {
      {"all off", false, false, false, false, true, 1, 0},
      {"unavailable", true, true, true, true, false, 1, 0},
      {"title and tags", true, false, true, false, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.setBool(keys::llmEnabled, true);
    settings_.setBool(keys::autoGenerateTitle, c.title);
    settings_.setBool(keys::autoGenerateSummary, c.summary);
    settings_.setBool(keys::autoGenerateTags, c.tags);
    settings_.setBool(keys::autoGenerateSentiment, c.sentiment);
    settings_.setString(keys::summaryDetailLevel, "detailed");
    injectSamples(std::vector<float>(80'000, 0.01f));
    const auto id = makeSession(0, true);
    answer({ChunkAnswer(words(60)[0])});
    languageModel_.available = c.available;
    languageModel_.availabilityChecks = 0;
    languageModel_.requests = 0;
    // The answer also brings a sentiment that no requesting case asked for, so the empty
    // sentiments below show that the service picks by its switches and does not store whatever
    // comes back.
    languageModel_.answers = {"New title", "", {"alpha"}, {{"Speaker 1", "neutral"}}};
    service_->retranscribe(id, "base");
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(languageModel_.availabilityChecks.load(), c.checks);
    EXPECT_EQ(languageModel_.requests.load(), c.requests);
    const auto s = sessionOf(id);
    // When no title was requested, or no request was made, the name falls back to the creation
    // time.
    EXPECT_EQ(s.name, c.requests && c.title ? "New title" : localDate(s.createdAt));
    EXPECT_EQ(s.summary, "") << "an empty answer is not stored";
    EXPECT_EQ(s.tags, c.requests && c.tags ? std::set<std::string>{"alpha"} : std::set<std::string>{});
    EXPECT_TRUE(s.speakerSentiments.empty());
    if (c.requests) EXPECT_EQ(languageModel_.lastDetail, common::Constants::SummaryDetailLevel::detailed);
  }
}

}  // namespace
}  // namespace mirel::transcription
