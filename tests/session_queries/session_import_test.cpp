// Typed sessions, audio import through the task pool and back, and reading a
// session's audio, over real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include "audio/audio_utils.h"
#include "base/iso8601.h"
#include "common/constants.h"
#include "queries_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Adds to the query fixture an import that waits for its outcome, a way to get at its error, and a
// record of the sessionDidUpdate posts.
class SessionImport : public QueryStoreTest {
 protected:
  ~SessionImport() override { tzset(); }

  // A store whose M4A writer fails after its first block.
  std::unique_ptr<SessionStore> makeStoreWithFailingWriter() {
    SessionStore::Dependencies deps;
    deps.sessionsDirectory = [this]() -> std::optional<fs::path> { return folder; };
    deps.now = [this] { return now; };
    deps.bus = &bus;
    // The real writer runs, with a callback that throws when first called, so the failure comes
    // partway through the output. The text "disk full" is what the import error must carry on as
    // its payload.
    deps.saveAsM4A = [](std::span<const float> samples, const fs::path& destination) {
      audio::AudioUtils::saveAsM4A(samples, destination, [](std::size_t) { throw std::runtime_error("disk full"); });
    };
    return std::make_unique<SessionStore>(std::move(deps));
  }

  // Imports and pumps the main queue until the outcome is back.
  base::TaskResult<Session> import(SessionStore& store, const fs::path& input,
                                   std::optional<std::string> name = std::nullopt) {
    std::optional<base::TaskResult<Session>> outcome;
    store.importAudio(input, std::move(name), [&](base::TaskResult<Session> r) { outcome = std::move(r); });
    // Nothing has run the main queue yet, so this check does not depend on timing: a value here
    // means the callback was called directly.
    EXPECT_FALSE(outcome) << "delivered before returning to the main queue";
    pumpUntil([&] { return outcome.has_value(); });
    // A timed-out pumpUntil returns here with the failure recorded, and an empty optional must not
    // be dereferenced.
    return outcome ? std::move(*outcome) : base::TaskResult<Session>();
  }

  // The error an import failed with; fails the test when it succeeded.
  static std::optional<AudioImportError> errorOf(base::TaskResult<Session> result) {
    try {
      // get() throws the stored error. Success and exceptions of other types both fall through to
      // ADD_FAILURE and an empty optional, on which the tests stop.
      result.get();
    } catch (const AudioImportError& e) {
      return e;
    } catch (...) {
    }
    ADD_FAILURE() << "the import did not fail with an AudioImportError";
    return std::nullopt;
  }

  // Declared before the observer that writes to it, so it is destroyed after it.
  std::vector<base::Uuid> posts;
  base::ScopedObserver observer{bus, std::string(common::Constants::sessionDidUpdate), [this](const base::Event& e) {
                                  const auto* id = e.objectAs<base::Uuid>();
                                  // A post without a Uuid is kept as a default one, so that it
                                  // still counts as a post.
                                  posts.push_back(id ? *id : base::Uuid());
                                }};
};

TEST_F(SessionImport, TypedTextBecomesAtMostOneTrimmedSegment) {
  auto store = makeStore();
  // Makes a session active first, so that the check at the end can tell if a typed one took its
  // place.
  const Session earlier = store->createSession("recording", AudioSource::microphone);
  struct Case {
    const char* text;
    std::optional<std::string> segment;
  };
  // Only the ends are trimmed, Unicode separators such as U+00A0 and U+2029 included; line breaks
  // and double spaces inside stay.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \n\t \r\n ", std::nullopt},
      {"  a\nb  ", "a\nb"},
      {"\u00a0one  two\u2029", "one  two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    logs.clear();
    const Session s = store->createManualSession("typed", c.text);
    ASSERT_FALSE(store->sessions().empty());
    EXPECT_EQ(store->sessions()[0].id, s.id);
    EXPECT_EQ(s.audioSource, AudioSource::manual);
    EXPECT_FALSE(s.isRecording);
    EXPECT_EQ(s.createdAt, now);
    EXPECT_EQ(s.updatedAt, now);
    if (c.segment) {
      ASSERT_EQ(s.segments.size(), 1u);
      EXPECT_EQ(s.segments[0].text, *c.segment);
      EXPECT_EQ(s.segments[0].startTime, 0);
      EXPECT_EQ(s.segments[0].endTime, 0);
      EXPECT_FALSE(s.segments[0].confidence);
      EXPECT_FALSE(s.segments[0].speakerId);
    } else {
      EXPECT_TRUE(s.segments.empty());
    }
    expectSameFields(s, readStored(file(s)));
    EXPECT_EQ(logs.count("Created new manual session: " + s.id.toString() + " - typed"), 1u);
  }
  // Never the active session, and nothing announced.
  ASSERT_TRUE(store->activeSession());
  EXPECT_EQ(store->activeSession()->id, earlier.id);
  EXPECT_TRUE(posts.empty());
}

TEST_F(SessionImport, NamesFollowTheLocalClockUnlessGiven) {
  struct Case {
    const char* zone;
    const char* now;
  };
  const Case cases[] = {
      {"Asia/Tokyo", "2024-03-05T14:07:30+09:00"},
      {"Europe/Berlin", "2024-03-05T14:07:59+01:00"},
      {"America/New_York", "2024-03-05T14:07:00-05:00"},
  };
  // One store serves all three zones, so the name must follow the zone in force at each call.
  auto store = makeStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    test::ScopedEnv zone("TZ", c.zone);
    tzset();
    now = *base::parseISO8601(c.now);
    // Seconds are dropped, not rounded: 14:07:59 in Berlin also gives 14:07.
    EXPECT_EQ(store->createManualSession(std::nullopt, "x").name, "2024-03-05 14:07");
    // An empty name counts as given and stays empty; only nullopt asks for the date.
    EXPECT_EQ(store->createManualSession(std::string(), "x").name, "");
  }
  // A title typed in the sheet is the user's own; a date title is not.
  EXPECT_TRUE(store->createManualSession(std::nullopt, "x").userEdits.empty());
  EXPECT_EQ(store->createManualSession("Standup", "x").userEdits, std::set{Session::UserEdit::name});
}

TEST_F(SessionImport, ImportStoresTheAudioBesideTheSession) {
  const fs::path input = temp.path() / "input.wav";
  // 160000 samples at 16 kHz are the 10.0 s in the log lines below.
  writeWav16k(input, 160000);
  auto store = makeStore();
  // Gives the list an entry, so that the import can be seen to go in front of it.
  const Session existing = store->createManualSession("older", "text");
  now = dateAt(42);

  auto result = import(*store, input, "Interview");
  ASSERT_TRUE(result.ok());
  const Session session = result.get();
  const std::string id = session.id.toString();
  const fs::path audio = folder / (id + ".m4a");

  EXPECT_EQ(session.name, "Interview");
  EXPECT_EQ(session.userEdits, std::set{Session::UserEdit::name});  // typed in the sheet: kept by re-transcription
  EXPECT_EQ(session.audioSource, AudioSource::audioImport);
  EXPECT_TRUE(session.segments.empty());
  EXPECT_EQ(session.createdAt, dateAt(42));
  EXPECT_EQ(session.audioFilePath, audio.string());  // the stored copy, with its audio link
  ASSERT_EQ(store->sessions().size(), 2u);
  EXPECT_EQ(store->sessions()[0].id, session.id);
  EXPECT_EQ(store->sessions()[1].id, existing.id);
  expectSameFields(store->sessions()[0], readStored(file(session)));
  EXPECT_EQ(readStored(file(session)).audioFilePath, audio.string());
  ASSERT_TRUE(store->activeSession() == std::nullopt);
  // One post for the import and none for the typed session made before it.
  EXPECT_EQ(posts, std::vector<base::Uuid>{session.id});

  const std::vector<std::string> lines = {
      "Importing audio file: input.wav",
      "Loaded 160000 samples (10.0s) from input.wav",
      "Saved imported audio as M4A: " + id + ".m4a",
      "Attached audio file to session " + id,
      "Created audio import session: " + id + " from input.wav (10.0s)",
  };
  std::vector<std::string> seen;
  // Keeps the log's own order and skips other messages, so the five steps must each appear once
  // and in sequence while further lines may come between.
  for (const auto& message : logs.messages("SessionStore")) {
    if (std::find(lines.begin(), lines.end(), message) != lines.end()) seen.push_back(message);
  }
  EXPECT_EQ(seen, lines);

  logs.clear();
  auto samples = store->loadAudioSamples(store->sessions()[0]);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 160000u);
  // A sine with peak 0.5 has an RMS of 0.5 / √2, about 0.354; the tolerance leaves room for what
  // encoding to M4A and back changes.
  EXPECT_NEAR(audio::AudioUtils::calculateRMS(*samples), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_EQ(logs.count("Loaded 160000 audio samples from session " + id + " (10.0s)"), 1u);
}

TEST_F(SessionImport, UnusableFilesFailBeforeAnythingIsStored) {
  // Two frames at 48 kHz last as long as two thirds of a sample at 16 kHz. The file opens, so this
  // is the empty case, while zero.wav with no frames at all counts as a failed load.
  writeWav(temp.path() / "two-frames.wav", 48000, 2);  // decodes to no sample at 16 kHz
  writeWav(temp.path() / "zero.wav", 16000, 0);
  test::writeFile(temp.path() / "noise.m4a", std::string(4096, '\x5a') + "\x01\x02\x03");
  struct Case {
    const char* file;
    AudioImportError::Kind kind;
    std::string description;
    std::string line;
  };
  const Case cases[] = {
      {"two-frames.wav", AudioImportError::Kind::emptyAudio, "The audio file \"two-frames.wav\" appears to be empty.",
       "Audio import failed: two-frames.wav is empty"},
      {"zero.wav", AudioImportError::Kind::loadFailed,
       "Failed to load audio file \"zero.wav\". The file may be corrupted or in an unsupported format.",
       "Audio import failed: could not load zero.wav"},
      {"noise.m4a", AudioImportError::Kind::loadFailed,
       "Failed to load audio file \"noise.m4a\". The file may be corrupted or in an unsupported format.",
       "Audio import failed: could not load noise.m4a"},
      {"missing.wav", AudioImportError::Kind::loadFailed,
       "Failed to load audio file \"missing.wav\". The file may be corrupted or in an unsupported format.",
       "Audio import failed: could not load missing.wav"},
  };
  auto store = makeStore();
  // Gives the list and folder something to lose, so that unchanged means more than empty.
  store->createManualSession("kept", "text");
  const auto before = snapshot(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    logs.clear();
    auto error = errorOf(import(*store, temp.path() / c.file));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // description is a std::string, so this compares text, not pointers.
    EXPECT_EQ(error->what(), c.description);
    // The payload is the bare file name, not the full path.
    EXPECT_EQ(error->payload(), c.file);
    EXPECT_EQ(logs.count(c.line), 1u);
    EXPECT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(snapshot(folder), before);
  }
  EXPECT_TRUE(posts.empty());
}

TEST_F(SessionImport, WithoutSessionsFolderTheImportFailsWithStorage) {
  const fs::path input = temp.path() / "input.wav";
  writeWav16k(input, 1600);
  auto store = makeStore();
  // Cleared after the store was made, and the audio is good, so the missing folder is the one
  // cause left.
  folderAvailable = false;
  auto error = errorOf(import(*store, input));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), AudioImportError::Kind::storageFailed);
  EXPECT_STREQ(error->what(), "Could not access the sessions storage directory.");
  EXPECT_EQ(logs.count("Audio import failed: sessions directory unavailable"), 1u);
  EXPECT_TRUE(store->sessions().empty());
}

TEST_F(SessionImport, AFailedWriterLeavesTheStoreAndFolderAsBefore) {
  const fs::path input = temp.path() / "long.wav";
  writeWav16k(input, 400000);  // several encoder blocks
  auto store = makeStoreWithFailingWriter();
  const Session kept = store->createManualSession("kept", "text");
  const auto before = snapshot(folder);
  // Connected after the kept session was made, so the import's changes alone are counted.
  int signals = 0;
  auto c = store->sessionsChanged.connect([&] { ++signals; });

  auto error = errorOf(import(*store, input));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), AudioImportError::Kind::conversionFailed);
  EXPECT_EQ(error->payload(), "disk full");
  EXPECT_STREQ(error->what(), "Failed to convert audio to M4A: disk full");
  // The session id is random and unknown to the test, so the line is matched by the parts before
  // and after it.
  EXPECT_EQ(logs.countContaining("Audio import failed: M4A conversion error for session "), 1u);
  EXPECT_EQ(logs.countContaining(": disk full"), 1u);
  ASSERT_EQ(store->sessions().size(), 1u);
  EXPECT_EQ(store->sessions()[0].id, kept.id);
  EXPECT_EQ(snapshot(folder), before);  // no session file, no audio, no temporary file
  EXPECT_GE(signals, 2);                // listed, then taken out again
  EXPECT_TRUE(posts.empty());
}

TEST_F(SessionImport, NothingIsDeliveredToAStoreThatIsGone) {
  const fs::path input = temp.path() / "input.wav";
  writeWav16k(input, 16000);
  auto store = makeStore();
  bool delivered = false;
  store->importAudio(input, std::nullopt, [&](base::TaskResult<Session>) { delivered = true; });
  // Destroys the store while the import is under way, so the pool's result has to find out that
  // its target is gone.
  store.reset();
  // The decode's result comes back as one posted closure; it must find no store.
  std::size_t ran = 0;
  // pumpUntil does not fit here: the callback must never come, so the wait is for the first
  // closure that runs.
  for (int i = 0; i < 60000 && ran == 0; ++i) {
    ran = mainQueue->runPending();
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(ran, 0u);
  EXPECT_FALSE(delivered);
  // The closure must stop there and queue no further step.
  EXPECT_EQ(mainQueue->pendingCount(), 0u);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".m4a") << entry.path();
  }
}

TEST_F(SessionImport, LoadAudioSamplesReportsEachFailure) {
  auto store = makeStore();
  auto s = makeSession("audio", 1);
  const std::string id = s.id.toString();

  // The three failures go deeper step by step: no path, a path without a file, a file that does
  // not decode. Each gives an empty result and its own log line.
  EXPECT_FALSE(store->loadAudioSamples(s));
  EXPECT_EQ(logs.count("No audio file for session " + id), 1u);

  s.audioFilePath = (folder / "deleted.m4a").string();
  EXPECT_FALSE(store->loadAudioSamples(s));
  EXPECT_EQ(logs.count("Audio file not found at: " + *s.audioFilePath), 1u);

  s.audioFilePath = (folder / "garbage.m4a").string();
  test::writeFile(*s.audioFilePath, std::string(2048, '\x13'));
  EXPECT_FALSE(store->loadAudioSamples(s));
  EXPECT_EQ(logs.count("Failed to load audio samples from: " + *s.audioFilePath), 1u);

  // A WAV works here as well as M4A; 24000 samples at 16 kHz are 1.5 s.
  s.audioFilePath = (folder / "good.wav").string();
  writeWav16k(*s.audioFilePath, 24000);
  auto samples = store->loadAudioSamples(s);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 24000u);
  EXPECT_EQ(logs.count("Loaded 24000 audio samples from session " + id + " (1.5s)"), 1u);
  // Only its argument is read: the store's list is not consulted.
  EXPECT_TRUE(store->sessions().empty());
}

}  // namespace
}  // namespace mirel::session
