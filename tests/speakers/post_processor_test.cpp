// The post-processor's run over the real session store: states, the tail,
// speakers, the language model, edits and deletion while it waits, and
// cancellation.
#include "post_processor_fixture.h"
#include "transcription/ai_failure_notes.h"

// The cases below name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mirel::speakers::test {
namespace {

using Answers = transcription::MetadataGenerator::Answers;

// Two speakers: 0 until 10 s, 1 from there to 20 s.
DiarizationResult twoSpeakers(bool embeddings = true) {
  DiarizationResult r;
  r.segments = {{0, 0.0, 10.0}, {1, 10.0, 20.0}};
  // The two embeddings are at right angles, so a voice profile close to one of them is far from
  // the other. Passing false leaves the map empty while the segments stay, which gives a result
  // with speaker ids but nothing to compare with profiles.
  if (embeddings) r.embeddings = {{0, {1.0f, 0.0f, 0.0f}}, {1, {0.0f, 1.0f, 0.0f}}};
  return r;
}

// Keeps the session's order and leaves an unlabelled segment as nullopt, so one vector comparison
// checks the labels, their positions and the number of segments.
std::vector<std::optional<common::SpeakerId>> speakersOf(const Session& s) {
  std::vector<std::optional<common::SpeakerId>> out;
  for (const auto& segment : s.segments) out.push_back(segment.speakerId);
  return out;
}

class PostProcessorTest : public PostProcessorFixture {};

// The job carries neither tail samples nor diarization audio, so the run has only its finalizing
// state to pass through before it completes.
TEST_F(PostProcessorTest, AMinimalRunFinalizesAndCompletes) {
  const auto id = makeSession({segment(0, 5, "hello there")});
  build().process(job(id));
  // Checked before the queue is pumped: a run must count as processing as soon as process()
  // returns, not first when its work begins.
  EXPECT_TRUE(processor->isProcessing(id));
  ASSERT_TRUE(runToEnd());

  EXPECT_EQ(states, (std::vector<std::string>{"processing Finalizing...", "completed <none>"}));
  EXPECT_TRUE(processor->activeTasks().empty());
  EXPECT_FALSE(processor->isProcessing(id));
  // Comparing the whole vector also rules out a second post for the same session.
  EXPECT_EQ(posted, std::vector<base::Uuid>{id});
  EXPECT_EQ(logs.count("Post-processing complete for session: " + id.toString()), 1u);
  EXPECT_TRUE(engine->log().empty());
  EXPECT_EQ(diarization->calls, 0);
  // The counter is for availability checks, not requests: with the step not switched on, the model
  // must not even be asked whether it is there.
  EXPECT_EQ(languageModel->checks, 0);
  // What was there stays.
  EXPECT_EQ(sessionOf(id).segments.size(), 1u);
}

// The id is random and was never saved. The job still brings a tail, so the empty engine log shows
// that the session is looked up before any transcription is tried.
TEST_F(PostProcessorTest, ASessionGoneBeforeTheStartIsLeftAlone) {
  const base::Uuid id = base::Uuid::random();
  build().process(job(id, std::vector<float>(16000, 0.1f)));
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(logs.count("Session " + id.toString() + " was deleted, skipping post-processing"), 1u);
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(engine->log().empty());
  EXPECT_FALSE(processor->isProcessing(id));
  // A state update for a missing session must not bring it into being, so the folder is checked
  // for a newly written file.
  EXPECT_FALSE(fs::exists(sessionsFolder() / (id.toString() + ".json.gz")));
}

TEST_F(PostProcessorTest, TheTailBecomesOneSegmentWithTheEnginesText) {
  // The cases share one processor, engine and settings object. Only the segment that the tail
  // should add differs, along with the language the engine is told.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> language;
    bool appended;
    std::string expectedLanguage;
  };
  const std::vector<Case> cases = {
      {"text kept untrimmed", "  the rest of it \n", std::nullopt, true, "auto"},
      {"empty text appends nothing", "", std::nullopt, false, "auto"},
      {"selected language", "hallo", "de", true, "de"},
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is not removed after a case, so the one that selects a language has to stay
    // last; a case after it that expects "auto" would see "de".
    if (c.language) settings.setString(keys::selectedLanguage, *c.language);
    {
      // The engine is called away from the test's thread, so its call log and its scripted answers
      // are swapped under its mutex. Clearing the log lets each case compare it whole.
      std::lock_guard lock(engine->mutex);
      engine->calls.clear();
      engine->answers = {c.answer};
    }
    const auto earlier = segment(0, 5, "earlier");
    const auto id = makeSession({earlier});
    const auto before = std::chrono::system_clock::now();
    // The samples are 16 kHz, so 24,000 of them last 1.5 s. A tail starting at 61.5 s must
    // therefore end at 63.0 s.
    processor->process(job(id, std::vector<float>(24'000, 0.2f), std::nullopt, 61.5));
    ASSERT_TRUE(runToEnd());

    // A non-Whisper engine takes no vocabulary, only the language.
    EXPECT_EQ(engine->log(), (std::vector<std::string>{"setLanguage " + c.expectedLanguage, "transcribe 24000"}));
    const auto s = sessionOf(id);
    EXPECT_EQ(s.processingState, State::completed);
    // An empty answer must leave the earlier segment alone rather than add a blank one. The size
    // is asserted first because the checks below read the last segment as the tail.
    ASSERT_EQ(s.segments.size(), c.appended ? 2u : 1u);
    if (!c.appended) continue;
    const auto& tail = s.segments.back();
    EXPECT_DOUBLE_EQ(tail.startTime, 61.5);
    EXPECT_DOUBLE_EQ(tail.endTime, 63.0);
    // The answer is compared with its leading spaces and trailing newline: only an empty text is
    // dropped, and no trimming happens on the way into the session.
    EXPECT_EQ(tail.text, c.answer);
    EXPECT_NE(tail.id, earlier.id);
    EXPECT_FALSE(tail.id.isNil());
    EXPECT_FALSE(tail.confidence);
    EXPECT_FALSE(tail.speakerId);
    // The time is taken just before the run, so the segment must be stamped by the run itself; one
    // second of slack is allowed.
    EXPECT_GE(tail.timestamp, before - 1s);
  }
}

// A tail that opens with the last chunk's final half second: the words it
// repeats are dropped once, and its times are its own new samples'.
TEST_F(PostProcessorTest, AnOverlappingTailDropsTheRepeatedWordsAndStartsWhereTheChunkEnded) {
  struct Case {
    const char* answer;
    const char* appended;  // nothing: no segment
  };
  // The first answer differs from the end of the preceding text in the capital W, yet its three
  // repeated words must go. The second holds nothing but repeated words, so nothing is left to
  // append.
  const Case cases[] = {{"Walk two blocks. Then stop", "Then stop"}, {"walk two blocks", nullptr}};
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard lock(engine->mutex);
      engine->answers = {std::string(c.answer)};
    }
    const auto id = makeSession({segment(0, 5, "Turn left and walk two blocks.")});
    // 8,000 overlap samples (0.5 s) come before 24,000 new ones (1.5 s). The start time of 5.0 s
    // belongs to the first new sample, so the segment runs from 5.0 to 6.5 s; counting the overlap
    // would wrongly give 7.0 s.
    auto j = job(id, std::vector<float>(8'000 + 24'000, 0.2f), std::nullopt, 5.0);
    j.tailOverlapSamples = 8'000;
    j.tailOverlapRepeatsSpeech = true;
    // The repeated words are found by comparing the answer with this text, which travels in the
    // job and here equals the text of the session's last segment.
    j.precedingText = "Turn left and walk two blocks.";
    processor->process(std::move(j));
    ASSERT_TRUE(runToEnd());
    const auto s = sessionOf(id);
    EXPECT_EQ(s.processingState, State::completed);
    if (!c.appended) {
      // The run completes even though the whole answer was dropped: a tail with no new words is
      // not a failure.
      EXPECT_EQ(s.segments.size(), 1u);
      continue;
    }
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[1].text, c.appended);
    EXPECT_DOUBLE_EQ(s.segments[1].startTime, 5.0);
    EXPECT_DOUBLE_EQ(s.segments[1].endTime, 6.5);
  }
}

TEST_F(PostProcessorTest, AFailingTailIsLoggedAndNoticedAndTheRunCompletes) {
  // An exception pointer in the answer list makes the engine throw instead of returning text. The
  // list is set before build() and process(), while no run can be reading it.
  engine->answers = {std::make_exception_ptr(std::runtime_error("Transcription failed: no decoder"))};
  const auto id = makeSession({segment(0, 5, "earlier")});
  build().process(job(id, std::vector<float>(24'000, 0.2f), std::nullopt, 5.0));
  ASSERT_TRUE(runToEnd());

  EXPECT_EQ(logs.count("Final transcription failed: Transcription failed: no decoder"), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].second.find("\"Weekly sync\""), std::string::npos) << notices[0].second;
  // The notice tells how much audio was lost, worked out from the samples: 24,000 at 16 kHz is 1.5
  // seconds. It also names the recording, so the user can tell which one is affected.
  EXPECT_NE(notices[0].second.find("1.5 seconds"), std::string::npos) << notices[0].second;
  const auto s = sessionOf(id);
  EXPECT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.processingState, State::completed);
  // A failed tail does not hold back the completion post, so whoever listens for finished sessions
  // still hears of this one, exactly once.
  EXPECT_EQ(postsFor(id), 1u);
}

TEST_F(PostProcessorTest, ACancelDuringTheTailDropsItsResultSilently) {
  engine->latch = std::make_shared<Latch>();
  engine->answers = {std::make_exception_ptr(std::runtime_error("late failure"))};
  const auto id = makeSession({segment(0, 5, "earlier")});
  build().process(job(id, std::vector<float>(24'000, 0.2f)));
  // The latch holds the engine inside its call. Waiting for the arrival makes sure the cancel
  // lands during transcription and not before it, which would be another path.
  ASSERT_TRUE(pump([&] { return engine->latch->arrived() == 1; }));
  processor->cancelProcessing(id);
  // The cancel takes effect at once, although the engine is still blocked in its call and the run
  // itself has yet to end.
  EXPECT_FALSE(processor->isProcessing(id));
  engine->latch->open();
  ASSERT_TRUE(runToEnd());

  // The exception thrown after the cancel must reach neither the log nor the user: nobody is
  // waiting for that result any more.
  EXPECT_EQ(logs.countContaining("Final transcription failed"), 0u);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(logs.count("Post-processing cancelled for session: " + id.toString()), 1u);
  const auto s = sessionOf(id);
  EXPECT_EQ(s.segments.size(), 1u);
  // A cancelled run puts the state back to none and clears the status text. It must not go on to
  // mark the session completed or post it.
  EXPECT_EQ(s.processingState, State::none);
  EXPECT_FALSE(s.processingStatus);
  EXPECT_TRUE(posted.empty());
}

// The counterpart to the late failure: no answer is scripted, so the engine returns its default
// text after the cancel, and that text must not be appended either.
TEST_F(PostProcessorTest, ACancelledRunWaitingForTheEngineDropsALateText) {
  engine->latch = std::make_shared<Latch>();
  const auto id = makeSession();
  build().process(job(id, std::vector<float>(16'000, 0.2f)));
  ASSERT_TRUE(pump([&] { return engine->latch->arrived() == 1; }));
  processor->cancelProcessing(id);
  engine->latch->open();
  ASSERT_TRUE(runToEnd());
  EXPECT_TRUE(sessionOf(id).segments.empty());
  EXPECT_EQ(sessionOf(id).processingState, State::none);
}

// ---------------------------------------------------------------- speakers

TEST_F(PostProcessorTest, SpeakersAreAssignedSavedAttachedAndAnnounced) {
  diarization->result = twoSpeakers();
  // The first two segments lie within speaker 0's range of 0 to 10 s and the third within speaker
  // 1's range of 10 to 20 s, which gives the labels 0, 0, 1.
  const auto id = makeSession({segment(0, 5, "a"), segment(5, 10, "b"), segment(12, 18, "c")});
  build().process(job(id, {}, std::vector<float>(320'000, 0.1f)));
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  EXPECT_EQ(speakersOf(s), (std::vector<std::optional<common::SpeakerId>>{0, 0, 1}));
  ASSERT_TRUE(s.speakerSegments);
  EXPECT_EQ(s.speakerSegments->size(), 2u);
  EXPECT_TRUE(s.speakerNames.empty()) << "no profiles, no names";
  EXPECT_EQ(diarization->lastCount, 320'000u);
  EXPECT_EQ(states, (std::vector<std::string>{"processing Finalizing...", "processing Speaker Detection...",
                                              "completed <none>"}));
  const std::string idText = id.toString();
  // The whole list is compared, so order matters and an extra line fails the test. 320,000 samples
  // at 16 kHz are the 20.0 s in the second line.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[Diarization] Starting speaker diarization for session: " + idText,
                         "[Diarization] Audio samples: 320000 (20.0s)",
                         "[Diarization] Detected 2 speaker segments",
                         "[Diarization] Assigned speaker IDs to 3 of 3 segments",
                         "[Diarization] Unique speakers found: [0, 1]",
                         "[Diarization] Speaker diarization complete for session: " + idText,
                     }));
  // The step's own post, then the completion.
  EXPECT_EQ(postsFor(id), 2u);
  EXPECT_EQ(logs.count("No voice profiles configured, using anonymous speaker detection"), 1u);
}

TEST_F(PostProcessorTest, RealtimeLabelsDecideWhetherTheOfflinePassRuns) {
  // Segments labelled during recording can make the offline pass needless, but only when all of
  // them have a label; one gap is enough to run it.
  struct Case {
    const char* name;
    std::vector<std::optional<common::SpeakerId>> labels;
    std::string line;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"all labelled", {0, 1, 0}, "[Diarization] All 3 segments already have speaker IDs from realtime diarization, skipping offline pass", false},
      {"two of three", {0, std::nullopt, 1}, "[Diarization] 2/3 segments have speaker IDs from realtime diarization, running offline pass for full coverage", true},
  };
  diarization->result = twoSpeakers();
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(printMutex);
      printed.clear();
    }
    // Posts, printed lines and the call counter pile up across cases, so they are reset before
    // each run to let the checks count only that run's work.
    posted.clear();
    diarization->calls = 0;
    std::vector<TranscriptSegment> segments;
    // Segments start every 5 s and last 4 s: 0 to 4, 5 to 9 and 10 to 14. The offline result
    // therefore labels them 0, 0, 1.
    for (std::size_t i = 0; i < c.labels.size(); ++i) segments.push_back(segment(5.0 * i, 5.0 * i + 4, "x", c.labels[i]));
    const auto id = makeSession(segments);
    processor->process(job(id, {}, std::vector<float>(320'000, 0.1f)));
    ASSERT_TRUE(runToEnd());
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().front(), c.line);
    EXPECT_EQ(diarization->calls, c.offline ? 1 : 0);
    EXPECT_EQ(postsFor(id), c.offline ? 2u : 1u) << "the skipping step posts nothing";
    const auto s = sessionOf(id);
    EXPECT_EQ(s.speakerSegments.has_value(), c.offline) << "the skipping step saves nothing";
    // An offline pass replaces the realtime labels as well as filling the gap. In the skipped case
    // the labels 0, 1, 0 differ from the offline 0, 0, 1, so an unwanted pass would show here.
    const auto expected = c.offline ? std::vector<std::optional<common::SpeakerId>>{0, 0, 1} : c.labels;
    EXPECT_EQ(speakersOf(s), expected);
  }
}

TEST_F(PostProcessorTest, AFailedOrEmptyDiarizationWritesNothingAndTheRunCompletes) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string line;
  };
  // The two cases end the same way for the session but are reported differently: a thrown error
  // gives its reason, while an empty result is only stated.
  const std::vector<Case> cases = {
      {"error", std::make_exception_ptr(DiarizationError::diarizationFailed("toolkit said no")),
       "[Diarization] Speaker diarization failed: "},
      {"no segments", nullptr, "[Diarization] No speaker segments detected"},
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(printMutex);
      printed.clear();
    }
    // Assigned in every case, so the null pointer of the second one also clears the error left by
    // the first.
    diarization->error = c.error;
    diarization->result = {};
    const auto id = makeSession({segment(0, 5, "a")});
    processor->process(job(id, {}, std::vector<float>(32'000, 0.1f)));
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(lines().size(), 3u);
    // Searching at position 0 only makes this a prefix check, so the error case need not spell out
    // the reason that follows. The two lines before it are the start and the sample count.
    EXPECT_EQ(lines()[2].rfind(c.line, 0), 0u) << lines()[2];
    const auto s = sessionOf(id);
    EXPECT_FALSE(s.speakerSegments);
    EXPECT_FALSE(s.segments[0].speakerId);
    EXPECT_EQ(s.processingState, State::completed);
  }
  // Counted after the loop over both cases: one entry in all means that the empty result was not
  // logged as a failure.
  EXPECT_EQ(logs.countContaining("Speaker diarization failed: "), 1u);
}

TEST_F(PostProcessorTest, ProfilesNameMatchedSpeakersOnlyWithClusterEmbeddings) {
  // This vector points almost the same way as speaker 0's embedding and is nearly at right angles
  // to speaker 1's, so only speaker 0 can get the name.
  profiles->createProfile("Ann", {1.0f, 0.05f, 0.0f}, std::nullopt, 4.0);
  struct Case {
    const char* name;
    bool embeddings;
    std::map<common::SpeakerId, std::string> names;
  };
  const std::vector<Case> cases = {
      {"matched", true, {{0, "Ann"}}},
      {"no cluster embeddings", false, {}},
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(printMutex);
      printed.clear();
    }
    diarization->result = twoSpeakers(c.embeddings);
    const auto id = makeSession({segment(0, 5, "a"), segment(12, 15, "b")});
    processor->process(job(id, {}, std::vector<float>(32'000, 0.1f)));
    ASSERT_TRUE(runToEnd());
    const auto s = sessionOf(id);
    EXPECT_EQ(s.speakerNames, c.names);
    EXPECT_EQ(speakersOf(s), (std::vector<std::optional<common::SpeakerId>>{0, 1})) << "ids saved either way";
    EXPECT_EQ(printedLine("[Diarization] Post-hoc profile matches: [0: \"Ann\"]"), c.embeddings);
  }
  // The log is not cleared between cases. The profiles are loaded in both runs, hence 2, but a
  // match is possible only where the clusters have embeddings, hence 1 below.
  EXPECT_EQ(logs.count("Loaded 1 voice profiles for post-hoc speaker identification"), 2u);
  EXPECT_EQ(logs.count("Post-hoc matched 1 speakers to voice profiles"), 1u);
}

TEST_F(PostProcessorTest, EditsMadeWhileSpeakersAreFoundAreKept) {
  profiles->createProfile("Profile A", {1.0f, 0.0f, 0.0f}, std::nullopt, 4.0);
  diarization->result = twoSpeakers();
  diarization->latch = std::make_shared<Latch>();
  const auto first = segment(0, 5, "one");
  const auto second = segment(5, 9, "two");
  const auto third = segment(10, 15, "three");
  const auto id = makeSession({first, second, third});
  build().process(job(id, {}, std::vector<float>(320'000, 0.1f)));
  // Diarization is now under way and held by the latch, so the edits that follow fall between the
  // start of the step and the saving of its result.
  ASSERT_TRUE(pump([&] { return diarization->latch->arrived() == 1; }));

  store->renameSession(id, "Budget review");
  store->updateSegmentTexts(id, {{second.id, "two, edited"}});
  // The user names speaker 0 while a matching profile would call it "Profile A". The name given by
  // hand must win, and the match may only be reported.
  store->updateSpeakerName(id, 0, "Ann");
  // This segment did not exist when the step began. It lies in speaker 1's range and must still
  // get label 1, so labels have to be applied to the session as it is when the result arrives.
  const auto late = segment(16, 18, "added meanwhile");
  store->appendSegment(id, late);
  diarization->latch->open();
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  EXPECT_EQ(s.name, "Budget review");
  ASSERT_EQ(s.segments.size(), 4u);
  EXPECT_EQ(s.segments[1].text, "two, edited");
  EXPECT_EQ(s.segments[3].id, late.id);
  EXPECT_EQ(speakersOf(s), (std::vector<std::optional<common::SpeakerId>>{0, 0, 1, 1}));
  EXPECT_EQ(s.speakerNames, (std::map<common::SpeakerId, std::string>{{0, "Ann"}}));
  // The match is still reported.
  EXPECT_TRUE(printedLine("[Diarization] Post-hoc profile matches: [0: \"Profile A\"]"));
  EXPECT_TRUE(printedLine("[Diarization] Assigned speaker IDs to 4 of 4 segments"));
  // And a fresh store reads the same from the file.
  base::EventBus otherBus;
  // A second store on the same folder, with its own bus, has nothing in memory from the first one,
  // so what it loads must come from the file.
  session::SessionStore::Dependencies d;
  const fs::path folder = sessionsFolder();
  d.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  d.bus = &otherBus;
  session::SessionStore fresh(d);
  const auto onDisk = fresh.loadSession(id);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->name, "Budget review");
  EXPECT_EQ(speakersOf(*onDisk), speakersOf(s));
  EXPECT_EQ(onDisk->speakerNames, s.speakerNames);
}

TEST_F(PostProcessorTest, ASegmentRemovedWhileSpeakersAreFoundStaysRemoved) {
  diarization->result = twoSpeakers();
  diarization->latch = std::make_shared<Latch>();
  const auto keep = segment(0, 5, "keep");
  const auto drop = segment(12, 15, "drop");
  const auto id = makeSession({keep, drop});
  build().process(job(id, {}, std::vector<float>(32'000, 0.1f)));
  ASSERT_TRUE(pump([&] { return diarization->latch->arrived() == 1; }));
  // The dropped segment would match speaker 1. Writing back a copy of the session taken before
  // diarization would bring it back, which the size check below would catch.
  store->replaceSegments(id, {keep});
  diarization->latch->open();
  ASSERT_TRUE(runToEnd());
  const auto s = sessionOf(id);
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].id, keep.id);
  EXPECT_EQ(s.segments[0].speakerId, 0);
}

TEST_F(PostProcessorTest, ASessionDeletedWhileSpeakersAreFoundStaysDeleted) {
  diarization->result = twoSpeakers();
  diarization->latch = std::make_shared<Latch>();
  // Switching this on gives the run another step after the speakers, so a deleted session has more
  // than one chance to be written again by mistake.
  settings.setBool(keys::llmEnabled, true);
  const auto id = makeSession({segment(0, 5, "a")});
  build().process(job(id, {}, std::vector<float>(32'000, 0.1f)));
  ASSERT_TRUE(pump([&] { return diarization->latch->arrived() == 1; }));
  // Deleted while the step is held. When the result arrives, the update finds no session, logs
  // that and writes nothing.
  store->deleteSession(id);
  diarization->latch->open();
  ASSERT_TRUE(runToEnd());

  EXPECT_FALSE(store->loadSession(id));
  EXPECT_FALSE(fs::exists(sessionsFolder() / (id.toString() + ".json.gz")));
  base::EventBus otherBus;
  session::SessionStore::Dependencies d;
  const fs::path folder = sessionsFolder();
  d.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  d.bus = &otherBus;
  session::SessionStore fresh(d);
  EXPECT_FALSE(fresh.loadSession(id));
  // The session must be missing from the listing as well as from a direct load, since either one
  // could bring it back for the user.
  EXPECT_TRUE(fresh.sessions().empty());
  EXPECT_EQ(logs.count("Could not load session for diarization update"), 1u);
  // The run still completes as it would.
  EXPECT_EQ(posted, std::vector<base::Uuid>{id});
  EXPECT_EQ(logs.count("Post-processing complete for session: " + id.toString()), 1u);
  EXPECT_FALSE(processor->isProcessing(id));
}

// ---------------------------------------------------------------- language model

struct LanguageCase {
  const char* name;
  std::size_t words = 60;
  std::map<std::string, bool> flags;  // absent keys count as on
  std::optional<std::string> detail;
  bool available = true;
  bool fails = false;
  std::string title = "Quarterly planning";
  // The number of generation calls expected. It is apart from the availability check, which may
  // happen without any request following.
  int requests = 1;
  // What lands in the session.
  std::string name_ = "Weekly sync";
  std::optional<std::string> summary;
  std::set<std::string> tags;
  std::map<std::string, std::string> sentiments;
  common::Constants::SummaryDetailLevel level = common::Constants::SummaryDetailLevel::basic;
  // Null means that no particular log line is checked for the case.
  const char* logLine = nullptr;
};

TEST_F(PostProcessorTest, TheLanguageModelStepFollowsItsSettings) {
  using Level = common::Constants::SummaryDetailLevel;
  const std::set<std::string> tags = {"planning", "budget"};
  const std::map<std::string, std::string> sentiments = {{"Speaker 1", "positive"}};
  // 49 and 50 words sit on either side of the limit, so 50 is enough. The detail level is matched
  // by exact case: "Detailed" falls back to basic. An empty title from the model leaves the
  // session's name as it is.
  const std::vector<LanguageCase> cases = {
      {.name = "49 words", .words = 49, .requests = 0, .logLine = "[LLM] Transcript too short for LLM generation, skipping"},
      {.name = "50 words", .words = 50, .name_ = "Quarterly planning", .summary = "A summary.", .tags = tags,
       .sentiments = sentiments},
      {.name = "all flags off",
       .flags = {{"autoGenerateTitle", false}, {"autoGenerateSummary", false}, {"autoGenerateTags", false},
                 {"autoGenerateSentiment", false}},
       .requests = 0},
      {.name = "only tags",
       .flags = {{"autoGenerateTitle", false}, {"autoGenerateSummary", false}, {"autoGenerateSentiment", false}},
       .tags = tags},
      {.name = "empty title", .title = "", .summary = "A summary.", .tags = tags, .sentiments = sentiments},
      {.name = "Detailed is not detailed", .detail = "Detailed", .name_ = "Quarterly planning",
       .summary = "A summary.", .tags = tags, .sentiments = sentiments,
       .logLine = "[LLM] Generating title+summary+tags+sentiment in single pass (detail level: basic)..."},
      {.name = "detailed", .detail = "detailed", .name_ = "Quarterly planning", .summary = "A summary.", .tags = tags,
       .sentiments = sentiments, .level = Level::detailed},
      {.name = "error", .fails = true, .logLine = "[LLM] Combined generation failed: server said no"},
      {.name = "unavailable", .available = false, .requests = 0},
  };
  settings.setBool(keys::llmEnabled, true);
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    languageModel->requests = 0;
    languageModel->checks = 0;
    languageModel->available = c.available;
    languageModel->error = c.fails ? std::make_exception_ptr(std::runtime_error("server said no")) : nullptr;
    // The scripted answer holds all four parts whatever the flags say, so the "only tags" case
    // shows that parts not asked for are kept out of the session.
    languageModel->answers = Answers{c.title, "A summary.", tags, sentiments};
    // A key that the case does not name is removed rather than set to true. That tests the default
    // and stops a false from an earlier case carrying over.
    for (const char* key : {"autoGenerateTitle", "autoGenerateSummary", "autoGenerateTags", "autoGenerateSentiment"}) {
      if (auto it = c.flags.find(key); it != c.flags.end()) {
        settings.setBool(key, it->second);
      } else {
        settings.remove(key);
      }
    }
    if (c.detail) {
      settings.setString(keys::summaryDetailLevel, *c.detail);
    } else {
      settings.remove(keys::summaryDetailLevel);
    }
    const auto id = makeSession({wordy(c.words)});
    processor->process(job(id));
    ASSERT_TRUE(runToEnd());

    EXPECT_EQ(languageModel->requests, c.requests);
    // The word count is tested before the model is contacted, so 49 words cause no check. With 50
    // or more there is one check, even when all four flags are off and no request follows.
    EXPECT_EQ(languageModel->checks, c.words >= 50 ? 1 : 0);
    const auto s = sessionOf(id);
    EXPECT_EQ(s.name, c.name_);
    EXPECT_EQ(s.summary, c.summary);
    EXPECT_EQ(s.tags, c.tags);
    EXPECT_EQ(s.speakerSentiments, c.sentiments);
    EXPECT_EQ(s.processingState, State::completed);
    // The step also counts as complete when the generation failed or nothing was asked for; only a
    // short transcript or an unavailable model ends it without this line.
    EXPECT_EQ(logs.count("[LLM] LLM generation complete for session: " + id.toString()),
              c.words >= 50 && c.available ? 1u : 0u);
    // The recorded detail level and transcript are those of the last request. Without one in this
    // case they would still hold values from an earlier case, so they are not compared.
    if (c.requests > 0) {
      std::lock_guard lock(languageModel->mutex);
      EXPECT_EQ(languageModel->lastDetail, c.level);
      EXPECT_EQ(languageModel->lastTranscript, s.fullTranscript());
    }
    if (c.logLine) {
      EXPECT_EQ(logs.count(c.logLine), 1u);
    }
    if (!c.available) {
      EXPECT_EQ(logs.countContaining("not available"), 1u);
    }
  }
}

TEST_F(PostProcessorTest, TheRefinementIsPassedAsTheSessionHoldsIt) {
  settings.setBool(keys::llmEnabled, true);
  build();
  // Absent and empty are separate cases because the model must receive exactly what the session
  // holds: an empty text may not turn into nullopt or the other way round.
  for (const std::optional<std::string>& refinement : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>("Focus on décisions")}) {
    const auto id = makeSession({wordy(60)});
    // Written as a whole session: the store's own setter keeps no empty text.
    auto s = sessionOf(id);
    s.summaryPromptRefinement = refinement;
    store->saveSession(s);
    logs.clear();
    processor->process(job(id));
    ASSERT_TRUE(runToEnd());
    std::lock_guard lock(languageModel->mutex);
    EXPECT_EQ(languageModel->lastRefinement, refinement);
    // The length counts characters, not bytes: "Focus on décisions" has 18 characters but takes 19
    // bytes in UTF-8, as the é needs two. An empty refinement is passed on without this line.
    EXPECT_EQ(logs.count("[LLM] Session has summary prompt refinement (18 chars)"),
              refinement && !refinement->empty() ? 1u : 0u);
  }
}

TEST_F(PostProcessorTest, EditsMadeWhileTheLanguageModelRunsAreKept) {
  settings.setBool(keys::llmEnabled, true);
  languageModel->answers = Answers{"Model title", "Model summary", {"model-tag"}, {{"Speaker 1", "neutral"}}};
  languageModel->latch = std::make_shared<Latch>();
  const auto id = makeSession({wordy(60)});
  build().process(job(id));
  ASSERT_TRUE(pump([&] { return languageModel->latch->arrived() == 1; }));
  // The name and the tags change while the model is working. Each field is judged by itself: these
  // two keep the user's values, while the untouched summary and sentiments take the model's.
  store->renameSession(id, "My own name");
  store->updateTags(id, {"mine"});
  languageModel->latch->open();
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  EXPECT_EQ(s.name, "My own name");
  EXPECT_EQ(s.tags, std::set<std::string>{"mine"});
  EXPECT_EQ(s.summary, "Model summary");
  EXPECT_EQ(s.speakerSentiments, (std::map<std::string, std::string>{{"Speaker 1", "neutral"}}));
  EXPECT_EQ(posted, std::vector<base::Uuid>{id}) << "only the completion post";
}

// ---------------------------------------------------------------- cancellation

TEST_F(PostProcessorTest, ACancelWhileDiarizingKeepsWhatThatStepReceives) {
  diarization->result = twoSpeakers();
  diarization->latch = std::make_shared<Latch>();
  settings.setBool(keys::llmEnabled, true);
  const auto id = makeSession({segment(0, 5, "a"), segment(12, 15, "b")});
  build().process(job(id, {}, std::vector<float>(32'000, 0.1f)));
  ASSERT_TRUE(pump([&] { return diarization->latch->arrived() == 1; }));
  // Unlike a late tail text, a diarization result that arrives after the cancel is still saved.
  // The cancel stops what would follow it: the completed state and the completion post.
  processor->cancelProcessing(id);
  EXPECT_FALSE(processor->isProcessing(id));
  EXPECT_EQ(sessionOf(id).processingState, State::none);
  diarization->latch->open();
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  EXPECT_EQ(speakersOf(s), (std::vector<std::optional<common::SpeakerId>>{0, 1}));
  EXPECT_TRUE(s.speakerSegments);
  // Saving the late speakers must not disturb the state that the cancel has already cleared.
  EXPECT_EQ(s.processingState, State::none);
  EXPECT_FALSE(s.processingStatus);
  EXPECT_EQ(posted, std::vector<base::Uuid>{id}) << "the step's post, no completion";
  EXPECT_EQ(logs.count("Post-processing cancelled for session: " + id.toString()), 1u);
  EXPECT_EQ(logs.countContaining("Post-processing complete"), 0u);
  EXPECT_EQ(languageModel->checks, 0);
}

// The processing state is written straight to the store with no run behind it. Cancelling must
// still clear it, so a session cannot stay marked as busy, but with no run to end there is no
// cancel line in the log.
TEST_F(PostProcessorTest, CancellingWithoutARunStillClearsTheState) {
  const auto id = makeSession();
  store->updateProcessingState(id, State::processing, "Finalizing...");
  build().cancelProcessing(id);
  const auto s = sessionOf(id);
  EXPECT_EQ(s.processingState, State::none);
  EXPECT_FALSE(s.processingStatus);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(logs.countContaining("Post-processing cancelled"), 0u);
}

TEST_F(PostProcessorTest, ASecondRunForTheSessionReplacesTheFirst) {
  engine->latch = std::make_shared<Latch>();
  const auto id = makeSession();
  build().process(job(id, std::vector<float>(16'000, 0.2f)));
  ASSERT_TRUE(pump([&] { return engine->latch->arrived() == 1; }));
  // Starting a second run for the same session cancels the first, which is still blocked in the
  // engine. The sample counts differ so that the resulting text tells the two runs apart.
  processor->process(job(id, std::vector<float>(32'000, 0.2f)));
  EXPECT_TRUE(processor->isProcessing(id));
  // Both calls are in the engine at the same time before the latch opens, so the new run does not
  // wait for the replaced one to finish.
  ASSERT_TRUE(pump([&] { return engine->latch->arrived() == 2; }));
  engine->latch->open();
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  ASSERT_EQ(s.segments.size(), 1u);
  // With no scripted answer the engine's text carries the sample count. "n=32000" therefore comes
  // from the second run, and the first run's "n=16000" must have been dropped.
  EXPECT_EQ(s.segments[0].text, "n=32000");
  EXPECT_EQ(s.processingState, State::completed);
  EXPECT_EQ(logs.count("Post-processing cancelled for session: " + id.toString()), 1u);
  EXPECT_EQ(logs.count("Post-processing complete for session: " + id.toString()), 1u);
  EXPECT_EQ(posted, std::vector<base::Uuid>{id});
  EXPECT_FALSE(processor->isProcessing(id));
  EXPECT_TRUE(processor->activeTasks().empty());
}

TEST_F(PostProcessorTest, AReplacedRunEndingAfterItsSuccessorLeavesTheSessionCompleted) {
  engine->latch = std::make_shared<Latch>();
  const auto id = makeSession();
  build().process(job(id, std::vector<float>(16'000, 0.2f)));
  ASSERT_TRUE(pump([&] { return engine->latch->arrived() == 1; }));
  processor->process(job(id));  // nothing to wait for: done at once
  ASSERT_TRUE(pump([&] { return !processor->isProcessing(id); }));
  ASSERT_EQ(sessionOf(id).processingState, State::completed);
  // Only now does the replaced run get its text and come to its end. By then the session belongs
  // to the finished successor, so its cleanup must not set the completed state back to none.
  engine->latch->open();
  ASSERT_TRUE(runToEnd());
  const auto s = sessionOf(id);
  EXPECT_EQ(s.processingState, State::completed);
  EXPECT_FALSE(s.processingStatus);
  EXPECT_TRUE(s.segments.empty()) << "the replaced run's late text is dropped";
  EXPECT_EQ(logs.count("Post-processing cancelled for session: " + id.toString()), 1u);
}

// One run is held in the engine and the other can finish, so the callback has to wait for the
// slower of the two.
TEST_F(PostProcessorTest, WhenIdleWaitsForEveryRunAliveNow) {
  engine->latch = std::make_shared<Latch>();
  const auto a = makeSession();
  const auto b = makeSession();
  build().process(job(a, std::vector<float>(16'000, 0.2f)));
  processor->process(job(b));
  bool idle = false;
  processor->whenIdle([&] { idle = true; });
  ASSERT_TRUE(pump([&] { return !processor->isProcessing(b); }));
  ASSERT_TRUE(pump([&] { return engine->latch->arrived() == 1; }));
  // Runs whatever is already queued, so a callback posted too early would fire here and fail the
  // check instead of going unseen.
  queue.runPending();
  EXPECT_FALSE(idle);
  // A cancelled run still holds the engine: the wait goes on.
  processor->cancelProcessing(a);
  queue.runPending();
  EXPECT_FALSE(idle);
  engine->latch->open();
  ASSERT_TRUE(pump([&] { return idle; }));
}

TEST_F(PostProcessorTest, ARunEndsWhereItIsOnceTheProcessorIsGone) {
  diarization->result = twoSpeakers();
  diarization->latch = std::make_shared<Latch>();
  const auto id = makeSession({segment(0, 5, "a")});
  build().process(job(id, {}, std::vector<float>(32'000, 0.1f)));
  ASSERT_TRUE(pump([&] { return diarization->latch->arrived() == 1; }));
  // Destroys the processor while its run is held in diarization. The latch has to open before the
  // pool is shut down, as the pool's task is still blocked on it.
  processor.reset();
  diarization->latch->open();
  // The pool task ends and its resumption finds no processor.
  pool.shutdown();
  queue.runPending();
  const auto s = sessionOf(id);
  EXPECT_FALSE(s.speakerSegments);
  // The status stays as the step left it: with the processor gone, nothing is left to save the
  // speakers, change the state or post.
  EXPECT_EQ(s.processingStatus, "Speaker Detection...");
  EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace mirel::speakers::test

namespace mirel::speakers::test {
namespace {

// A failed speaker step is said once, with its reason and what to do, and
// not again for the same cause; a run that gets through, or another cause,
// lets the next one be said.
TEST_F(PostProcessorTest, AFailedSpeakerStepIsNoticedOnceUntilItsCauseChanges) {
  using Kind = SpeakerDiarizationService::State::Kind;
  // The body joins a fixed opening, the error's own text, the reason held in the service's state
  // and advice on what to do. The state's reason appears only in the offline runs, where the
  // models could not be loaded.
  const std::string offlineBody =
      "The recording's speakers were not told apart. The speaker detection models are not loaded: Could not connect "
      "to the model hub. They download from the model hub on first use: connect to the internet and record again, "
      "or turn off Speaker Detection in Settings \u2192 Audio.";
  struct Run {
    const char* name;
    std::exception_ptr error;  // null: speakers found
    SpeakerDiarizationService::State state;
    std::optional<std::string> notice;  // the body of the notice this run adds
  };
  // The order of the runs is part of the test, because whether a notice appears depends on what
  // earlier runs reported. The last run repeats the first one's cause and is told again only
  // because speakers were found in between.
  const std::vector<Run> runs = {
      {"offline", std::make_exception_ptr(DiarizationError::modelsNotLoaded()),
       {Kind::error, "Could not connect to the model hub"}, offlineBody},
      {"offline again", std::make_exception_ptr(DiarizationError::modelsNotLoaded()),
       {Kind::error, "Could not connect to the model hub"}, std::nullopt},
      {"another cause", std::make_exception_ptr(DiarizationError::diarizationFailed("toolkit said no")), {},
       "The recording's speakers were not told apart. Speaker diarization failed: toolkit said no. Turn off Speaker "
       "Detection in Settings \u2192 Audio to skip this step."},
      {"too short to tell", std::make_exception_ptr(DiarizationError::audioTooShort(3, 1.5)), {}, std::nullopt},
      {"speakers found", nullptr, {Kind::ready, {}}, std::nullopt},
      {"offline after a good run", std::make_exception_ptr(DiarizationError::modelsNotLoaded()),
       {Kind::error, "Could not connect to the model hub"}, offlineBody},
  };
  build();
  // A running total, since the notices are never cleared. Comparing it after each run catches an
  // unwanted notice as well as a missing one.
  std::size_t expected = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    diarization->error = r.error;
    diarization->stateValue = r.state;
    diarization->result = r.error ? DiarizationResult{} : twoSpeakers();
    const auto id = makeSession({segment(0, 5, "a")});
    processor->process(job(id, {}, std::vector<float>(32'000, 0.1f)));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(sessionOf(id).processingState, State::completed);
    std::lock_guard lock(printMutex);
    if (r.notice) {
      ++expected;
      // Asserted rather than expected, as reading the last element below needs the list to have
      // one.
      ASSERT_EQ(notices.size(), expected);
      EXPECT_EQ(notices.back().first, "Speaker Detection Failed");
      EXPECT_EQ(notices.back().second, *r.notice);
    }
    EXPECT_EQ(notices.size(), expected);
  }
}

// With the language model unreachable, each recording's session keeps the
// reason for its AI Summary tab, but only the first raises a notice until a
// generation works again.
TEST_F(PostProcessorTest, AnUnavailableLanguageModelIsNoticedOnceAndEachSessionKeepsTheReason) {
  settings.setBool(keys::llmEnabled, true);
  build();
  struct Run {
    const char* name;
    bool available;
    // The runs build on one another: the same failure is noticed in the first, kept quiet in the
    // second and noticed again in the fourth, because the third had a successful generation.
    bool noticed;
  } runs[] = {{"unreachable", false, true}, {"still unreachable", false, false}, {"back", true, false},
              {"unreachable again", false, true}};
  std::size_t expected = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    languageModel->available = r.available;
    languageModel->answers = Answers{"Title", "A summary.", {}, {}};
    const auto id = makeSession({wordy(60)});
    processor->process(job(id));
    ASSERT_TRUE(runToEnd());
    // The notes are shared across the process and looked up by session id. Each run makes its own
    // session, so a reason found here cannot be left over from an earlier run.
    const std::string reason = transcription::AiFailureNotes::shared().reason(id);
    if (r.available) {
      EXPECT_EQ(reason, "");
      EXPECT_EQ(sessionOf(id).summary, "A summary.");
    } else {
      // Checked for each unavailable run, including the one that raises no notice: holding back
      // the notice must not hold back the reason stored for the session.
      EXPECT_EQ(reason, "The language model is not available.");
    }
    std::lock_guard lock(printMutex);
    if (r.noticed) {
      ++expected;
      ASSERT_EQ(notices.size(), expected);
      EXPECT_EQ(notices.back().first, "AI Generation Failed");
      EXPECT_EQ(notices.back().second,
                "No title, summary or tags were made for the recording: The language model is not available.");
    }
    // Outside the condition, so it also covers the runs that should stay quiet.
    EXPECT_EQ(notices.size(), expected);
  }
}

}  // namespace
}  // namespace mirel::speakers::test
