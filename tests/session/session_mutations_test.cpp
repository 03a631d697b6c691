// The store's recording mutations and deletion, the shared mutation pattern
// (not-found handling, notifications, observation) over real files.
#include <gtest/gtest.h>

#include <functional>

#include "base/atomic_file.h"
#include "common/constants.h"
#include "session/session_coding.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using State = Session::ProcessingState;

// Drives a SessionStore over real session files and checks mutations by what they leave in the
// session list, the active session, the stored file, the log and the event bus. Mutations that
// take a session id are rows of this type, and three tests run the same table: with an unknown id,
// for posted events, and for observers. Other tests check creation and individual fields. The
// deletion tests lay out media on disk and then look at what is gone and what was kept. The store,
// folder, clock, bus and log come from the shared fixture, so tests clear the log before the step
// they measure.
struct Operation {
  const char* name;
  const char* notFound;  // completes "Session <ID> not found for "
  std::function<void(SessionStore&, const base::Uuid&)> run;
};

// Every operation that changes one session by id.
std::vector<Operation> byIdOperations() {
  // Tests run the rows in this order against one session, so later rows see what earlier ones did.
  // Some tests also pick out rows by name ("attachAudio", "updateSpeakerName", "stopRecording")
  // and expect the arguments given here, such as speaker 2 and "Cleo", in log lines; change both
  // sides together. A new by-id mutation needs a row here to get the shared checks.
  return {
      {"appendSegment", "appending segment", [](SessionStore& s, const base::Uuid& id) { s.appendSegment(id, makeSegment(0, 5, "x")); }},
      {"updateTranscriptionModel", "updating transcription model", [](SessionStore& s, const base::Uuid& id) { s.updateTranscriptionModel(id, "m"); }},
      {"attachVideoFolder", "attaching video folder", [](SessionStore& s, const base::Uuid& id) { s.attachVideoFolder(id, "/v"); }},
      {"attachScreenshotFolder", "attaching screenshot folder", [](SessionStore& s, const base::Uuid& id) { s.attachScreenshotFolder(id, "/s"); }},
      {"attachAudio", "attaching audio", [](SessionStore& s, const base::Uuid& id) { s.attachAudio(id, "/a.m4a"); }},
      {"updateProcessingState", "updating processing state", [](SessionStore& s, const base::Uuid& id) { s.updateProcessingState(id, State::processing, "Finalizing..."); }},
      {"attachSpeakerSegments", "attaching speaker segments", [](SessionStore& s, const base::Uuid& id) { s.attachSpeakerSegments(id, {{0, 0, 1}}); }},
      {"updateTitle", "updating title", [](SessionStore& s, const base::Uuid& id) { s.updateTitle(id, "T"); }},
      {"updateSummary", "updating summary", [](SessionStore& s, const base::Uuid& id) { s.updateSummary(id, "S"); }},
      {"updateTags", "updating tags", [](SessionStore& s, const base::Uuid& id) { s.updateTags(id, {"a"}); }},
      {"updateSpeakerSentiments", "updating speaker sentiments", [](SessionStore& s, const base::Uuid& id) { s.updateSpeakerSentiments(id, {{"A", "calm"}}); }},
      {"renameSession", "renaming", [](SessionStore& s, const base::Uuid& id) { s.renameSession(id, "R"); }},
      {"updateSummaryPromptRefinement", "updating summary prompt refinement", [](SessionStore& s, const base::Uuid& id) { s.updateSummaryPromptRefinement(id, "short"); }},
      {"replaceSegments", "replacing segments", [](SessionStore& s, const base::Uuid& id) { s.replaceSegments(id, {makeSegment(0, 1, "r")}); }},
      {"updateSpeakerName", "updating speaker name", [](SessionStore& s, const base::Uuid& id) { s.updateSpeakerName(id, 2, "Cleo"); }},
      {"updateTranscript", "updating transcript", [](SessionStore& s, const base::Uuid& id) { s.updateTranscript(id, "all of it"); }},
      {"updateSegmentTexts", "batch segment update",
       [](SessionStore& s, const base::Uuid& id) {
         std::map<base::Uuid, std::string> edits;
         // The segment is looked up when the row runs, because earlier rows have replaced the
         // segments by then. For an unknown id nothing is loaded and this edit is left out; the
         // lookup itself must not log, since that test allows a single record.
         if (auto session = s.loadSession(id); session && !session->segments.empty()) {
           edits[session->segments[0].id] = "edited";
         }
         // An edit for a segment that does not exist must not stop the others. It also keeps the
         // map from being empty when the session is unknown, so the call still has something to
         // look for.
         edits[base::Uuid::random()] = "nobody";
         s.updateSegmentTexts(id, edits);
       }},
      // Last: it ends the active session.
      {"stopRecording", "stopping recording", [](SessionStore& s, const base::Uuid& id) { s.stopRecording(id); }},
  };
}

// The recorder is a fixture member, so it listens before a test makes its store. Tests interested
// in later posts clear the vector first.
class SessionMutations : public StoreTest {
 protected:
  // Every post of the session-updated event, with the id it carried.
  std::vector<base::Uuid> posts;
  // posts is declared before the observer that writes to it, so it is constructed earlier and
  // destroyed later.
  base::ScopedObserver observer{bus, std::string(common::Constants::sessionDidUpdate), [this](const base::Event& e) {
                                  const auto* id = e.objectAs<base::Uuid>();
                                  // An event without an id is recorded as a default Uuid. It then
                                  // still counts as a post and fails the id comparison, instead of
                                  // going unnoticed.
                                  posts.push_back(id ? *id : base::Uuid());
                                }};
};

TEST_F(SessionMutations, UnknownIdLogsItsLineAndTouchesNothing) {
  auto store = makeStore();
  const Session s = store->createSession("kept", AudioSource::microphone);
  store->appendSegment(s.id, makeSegment(0, 5, "text"));
  // Taken after the setup has written its file, so equality at the end means the operations
  // changed nothing in the folder.
  const auto before = snapshot(folder);
  const base::Uuid unknown = base::Uuid::random();
  int changes = 0;
  // Connected after the setup, so the counter sees just the operations with the unknown id.
  base::ScopedConnection c = store->sessionsChanged.connect([&] { ++changes; });
  for (const auto& op : byIdOperations()) {
    logs.clear();
    op.run(*store, unknown);
    EXPECT_EQ(logs.count("Session " + unknown.toString() + " not found for " + op.notFound), 1u) << op.name;
    // One record in total: the not-found line may not be joined by a success line or a second
    // complaint.
    EXPECT_EQ(logs.records().size(), 1u) << op.name;
  }
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(changes, 0);
  // posts was never cleared here, so this also shows that creating a session and appending a
  // segment post nothing.
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(store->sessions()[0].name, "kept");
  EXPECT_EQ(store->sessions()[0].segments.size(), 1u);
}

TEST_F(SessionMutations, OnlyAttachAudioAndSpeakerNamePostOnceWithTheId) {
  auto store = makeStore();
  const Session s = store->createSession("posting", AudioSource::microphone);
  for (const auto& op : byIdOperations()) {
    posts.clear();
    std::size_t successLinesBeforePost = 0;
    // Samples the log at the moment of the post, which is how the order of post and log line
    // becomes visible. It lives for one round because it captures that round's counter by
    // reference.
    base::ScopedObserver order(bus, std::string(common::Constants::sessionDidUpdate), [&](const base::Event&) {
      successLinesBeforePost = logs.countContaining("Attached audio file to session") +
                               logs.countContaining("Updated speaker 2 name to 'Cleo'");
    });
    // Without this, the line left by attachAudio would still be counted when updateSpeakerName
    // posts, giving 2 instead of 1.
    logs.clear();
    op.run(*store, s.id);
    const std::string name = op.name;
    if (name == "attachAudio" || name == "updateSpeakerName") {
      // Must stop the test on failure, since posts[0] is read next.
      ASSERT_EQ(posts.size(), 1u) << name;
      EXPECT_EQ(posts[0], s.id);
      // attachAudio posts before its log line, updateSpeakerName after.
      EXPECT_EQ(successLinesBeforePost, name == "attachAudio" ? 0u : 1u) << name;
    } else {
      EXPECT_TRUE(posts.empty()) << name;
    }
  }
  posts.clear();
  // Deletion and creation are not rows of the table, so their silence on the bus is checked
  // separately.
  store->deleteSession(s.id);
  store->createSession("again", AudioSource::manual);
  EXPECT_TRUE(posts.empty());
}

TEST_F(SessionMutations, ObserversOfSessionsAndActiveSession) {
  auto store = makeStore();
  int listChanges = 0, activeChanges = 0;
  base::ScopedConnection c1 = store->sessionsChanged.connect([&] { ++listChanges; });
  base::ScopedConnection c2 = store->activeSessionChanged.connect([&] { ++activeChanges; });

  const Session s = store->createSession("observed", AudioSource::microphone);
  // List changes are checked as "at least one", leaving the store free to signal more than once
  // per operation. Changes of the active session are counted exactly.
  EXPECT_GE(listChanges, 1);
  EXPECT_EQ(activeChanges, 1);
  for (const auto& op : byIdOperations()) {
    // Stopping would clear the active session that the checks below need, so it is done after the
    // loop.
    if (std::string(op.name) == "stopRecording") continue;
    listChanges = 0;
    op.run(*store, s.id);
    EXPECT_GE(listChanges, 1) << op.name;
    EXPECT_EQ(activeChanges, 1) << op.name;  // same id: silent
    // The copies are compared below through their encodings, because == on sessions looks at the
    // id alone and would miss a stale field.
    ASSERT_TRUE(store->activeSession());
    // The active copy keeps step with the listed session.
    EXPECT_EQ(encodeSession(*store->activeSession()), encodeSession(store->sessions()[0])) << op.name;
  }
  // The active session goes from an id to none, which is the second change; creating the next one
  // is the third and deleting it the fourth.
  store->stopRecording(s.id);
  EXPECT_EQ(activeChanges, 2);
  EXPECT_FALSE(store->activeSession());

  const Session t = store->createSession("second", AudioSource::microphone);
  EXPECT_EQ(activeChanges, 3);
  listChanges = 0;
  store->deleteSession(t.id);
  EXPECT_EQ(activeChanges, 4);
  EXPECT_FALSE(store->activeSession());
  EXPECT_GE(listChanges, 1);
  listChanges = 0;
  store->deleteSession(base::Uuid::random());  // removes nothing, still a change in place
  EXPECT_EQ(listChanges, 1);
}

TEST_F(SessionMutations, CreateSession) {
  // The default name is written in local time, so the zone is fixed before the store creates
  // anything. Amsterdam is one hour ahead of UTC in early March.
  test::ScopedEnv tz("TZ", "Europe/Amsterdam");
  auto store = makeStore();
  // 09:05 in Amsterdam on 3 March 2025 is 08:05 UTC.
  now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 3) + std::chrono::hours(8) + std::chrono::minutes(5) +
        std::chrono::seconds(42);
  // No name gives one made from the clock, down to the minute: the 42 seconds are absent from the
  // name but kept in createdAt.
  const Session first = store->createSession(std::nullopt, AudioSource::systemAudio);
  EXPECT_EQ(first.name, "2025-03-03 09:05");
  EXPECT_EQ(first.createdAt, now);
  EXPECT_TRUE(first.isRecording);
  EXPECT_EQ(first.audioSource, AudioSource::systemAudio);
  EXPECT_EQ(logs.count("Created new session: " + first.id.toString() + " - 2025-03-03 09:05"), 1u);
  // The file must already be complete when createSession returns, with no later save needed.
  expectSameFields(first, readStored(file(first)));

  // An empty string is a name the caller chose and is kept; just a missing one is replaced by the
  // date.
  const Session second = store->createSession("", AudioSource::manual);
  EXPECT_EQ(second.name, "");
  // New sessions go to the front of the list, so the first one is at index 1 from here on.
  EXPECT_EQ(store->sessions()[0].id, second.id);
  EXPECT_EQ(store->activeSession()->id, second.id);
  EXPECT_TRUE(store->sessions()[1].isRecording);  // the earlier one is left as it was
  expectSameFields(second, readStored(file(second)));

  // Stopping a session that is not active ends its own recording and leaves the active one in
  // place.
  store->stopRecording(first.id);  // not the active one
  EXPECT_EQ(store->activeSession()->id, second.id);
  EXPECT_FALSE(store->sessions()[1].isRecording);
}

TEST_F(SessionMutations, RecordingMutationsChangeTheirFieldAndLog) {
  auto store = makeStore();
  const Session s = store->createSession("rec", AudioSource::microphone);
  const std::string id = s.id.toString();
  // The clock is set after creation, so that updatedAt can be checked against the time of the
  // mutations while createdAt must stay as it was.
  now = dateAt(60);

  store->appendSegment(s.id, makeSegment(10, 15, "later"));
  store->appendSegment(s.id, makeSegment(0, 5, "earlier"));
  store->updateTranscriptionModel(s.id, "whisper-tiny");
  store->attachVideoFolder(s.id, "/x/videos");
  store->attachScreenshotFolder(s.id, "/x/screenshots");
  store->attachAudio(s.id, "/x.m4a");
  store->updateProcessingState(s.id, State::processing, "Finalizing...");
  // A state given without a status clears the earlier "Finalizing..." instead of keeping it; the
  // log then shows the status as nil.
  store->updateProcessingState(s.id, State::completed);
  // An empty list is stored as present but empty, which is not the same as never having attached
  // one. The checks on speakerSegments below tell the two apart.
  store->attachSpeakerSegments(s.id, {});

  const Session stored = readStored(file(s));
  // Memory and file must agree field by field after the whole series, so no mutation may change
  // just one of them.
  expectSameFields(store->sessions()[0], stored);
  ASSERT_EQ(stored.segments.size(), 2u);
  EXPECT_EQ(stored.segments[0].text, "later");  // never re-ordered
  EXPECT_EQ(stored.transcriptionModel, "whisper-tiny");
  EXPECT_EQ(stored.videoFolderPath, "/x/videos");
  EXPECT_EQ(stored.screenshotFolderPath, "/x/screenshots");
  EXPECT_EQ(stored.audioFilePath, "/x.m4a");
  EXPECT_EQ(stored.processingState, State::completed);
  EXPECT_FALSE(stored.processingStatus);
  ASSERT_TRUE(stored.speakerSegments);
  EXPECT_TRUE(stored.speakerSegments->empty());
  EXPECT_EQ(stored.updatedAt, dateAt(60));
  EXPECT_EQ(stored.createdAt, s.createdAt);

  for (const std::string& line : {"Updated transcription model for session " + id + ": whisper-tiny",
                                 "Attached video folder to session " + id, "Attached screenshot folder to session " + id,
                                 "Attached audio file to session " + id,
                                 "Updated processing state for session " + id + ": processing, status: Finalizing...",
                                 "Updated processing state for session " + id + ": completed, status: nil",
                                 "Attached 0 speaker segments to session " + id}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  store->stopRecording(s.id);
  EXPECT_EQ(logs.count("Stopped recording for session " + id), 1u);
  EXPECT_FALSE(readStored(file(s)).isRecording);
}

// Builds sessions whose media lie where deletion accepts them: the audio as <ID>.m4a beside the
// session file, the videos and screenshots inside <ID>/.
class SessionDeletion : public StoreTest {
 protected:
  // A session with audio, a videos folder and a screenshots folder in <ID>/.
  Session withMedia(SessionStore& store, bool screenshots = true) {
    const Session s = store.createSession("media", AudioSource::systemAudio);
    const fs::path own = folder / s.id.toString();
    fs::create_directories(own / "videos");
    test::writeFile(own / "videos" / "screen.mp4", "movie");
    test::writeFile(folder / (s.id.toString() + ".m4a"), "audio");
    store.attachAudio(s.id, (folder / (s.id.toString() + ".m4a")).string());
    store.attachVideoFolder(s.id, (own / "videos").string());
    if (screenshots) {
      fs::create_directories(own / "screenshots");
      test::writeFile(own / "screenshots" / "0001.jpg", "jpeg");
      store.attachScreenshotFolder(s.id, (own / "screenshots").string());
    }
    // This is the session as createSession returned it, without the paths attached since. Use it
    // for its id, and load the session again when the current fields matter.
    return s;
  }
};

TEST_F(SessionDeletion, RemovesMediaThenTheSessionFolderAndFiles) {
  auto store = makeStore();
  const Session s = withMedia(*store);
  const Session other = store->createSession("other", AudioSource::microphone);
  // A session can also have an uncompressed .json file under its id; deletion has to take both.
  test::writeFile(file(s, ".json"), "{}");
  logs.clear();
  store->deleteSession(s.id);
  const std::string id = s.id.toString();
  EXPECT_FALSE(fs::exists(folder / id));
  EXPECT_FALSE(fs::exists(folder / (id + ".m4a")));
  EXPECT_FALSE(fs::exists(file(s)));
  EXPECT_FALSE(fs::exists(file(s, ".json")));
  EXPECT_TRUE(fs::exists(file(other)));
  // The whole log in order: media first, then the session file, then the legacy file. Removing
  // <ID>/ itself, checked above, adds no line.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Deleted audio file for session " + id, "Deleted videos folder for session " + id,
                                      "Deleted screenshots folder for session " + id, "Deleted session " + id,
                                      "Deleted legacy session file " + id}));
  ASSERT_EQ(store->sessions().size(), 1u);
  EXPECT_EQ(store->sessions()[0].id, other.id);
}

TEST_F(SessionDeletion, OnlyVideosRecordedStillRemovesEmptyFolder) {
  auto store = makeStore();
  const Session s = withMedia(*store, false);
  // The session has no screenshots folder on record. Once videos is gone <ID>/ is empty, and that
  // is enough for it to be removed.
  store->deleteSession(s.id);
  EXPECT_FALSE(fs::exists(folder / s.id.toString()));
}

TEST_F(SessionDeletion, HiddenStrayFileKeepsTheSessionFolder) {
  auto store = makeStore();
  const Session s = withMedia(*store);
  // <ID>/ goes only when nothing is left in it, and a hidden file counts as content. The videos
  // folder inside is still deleted.
  test::writeFile(folder / s.id.toString() / ".stray", "x");
  fs::remove(folder / (s.id.toString() + ".m4a"));  // already gone: nothing logged for it
  logs.clear();
  store->deleteSession(s.id);
  EXPECT_TRUE(fs::exists(folder / s.id.toString() / ".stray"));
  EXPECT_FALSE(fs::exists(folder / s.id.toString() / "videos"));
  EXPECT_EQ(logs.countContaining("audio file"), 0u);
}

TEST_F(SessionDeletion, UnknownIdStillRemovesItsFileSilently) {
  auto store = makeStore();
  const Session stranger = makeFullSession();
  // Written after the store was made, so the store does not list this session. Deletion must find
  // the file through the id alone.
  writeCompressed(file(stranger), encodeSession(stranger));
  logs.clear();
  store->deleteSession(stranger.id);
  EXPECT_FALSE(fs::exists(file(stranger)));
  // Unlike the other by-id mutations, deletion logs no not-found line for an id that is not
  // listed.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Deleted session " + stranger.id.toString()});
}

TEST_F(SessionDeletion, PathsOutsideTheSessionsFolderAreLeftAlone) {
  test::TempDir outside;
  test::writeFile(outside.path() / "canary.txt", "alive");
  fs::create_directories(folder);
  // A link inside the sessions folder that leads out of it, so a check on the path's text alone
  // would take its target for a file inside.
  fs::create_directory_symlink(outside.path(), folder / "link-out");

  Session s = makeFullSession();
  s.audioFilePath = (outside.path() / "canary.txt").string();
  s.videoFilePath = (folder / "link-out" / "canary.txt").string();  // inside by name, outside when resolved
  s.videoFolderPath = outside.path().string();
  s.screenshotFolderPath = (folder / "..").string() + "/sessions";  // the sessions folder itself
  // The file is written before the store is made, so the paths reach deletion from disk, as they
  // would from a damaged file, and not through the attach calls.
  writeCompressed(file(s), encodeSession(s));
  auto store = makeStore();
  ASSERT_EQ(store->sessions().size(), 1u);

  store->deleteSession(s.id);
  EXPECT_EQ(test::readFile(outside.path() / "canary.txt"), "alive");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(folder / "link-out"));
  // Messages show the path as stored, not as resolved. That is why the linked video file is
  // missing from this count and is looked for under its link name next.
  EXPECT_EQ(logs.countContaining(outside.path().string()), 2u);  // audio file, videos folder
  EXPECT_EQ(logs.countContaining((folder / "link-out" / "canary.txt").string()), 1u);
  // One refusal for each of the four paths. Refusing them does not hold up the deletion of the
  // session's own file.
  EXPECT_EQ(logs.countContaining("it is not the media of session " + s.id.toString()), 4u);
  EXPECT_FALSE(fs::exists(file(s)));
}

// A damaged file naming another session's media, or the sessions folder's
// own files, deletes only what lies in its own <ID>/ and its own <ID>.m4a.
TEST_F(SessionDeletion, AnotherSessionsMediaIsLeftAlone) {
  auto store = makeStore();
  const Session other = withMedia(*store);
  const Session victim = withMedia(*store);
  const fs::path otherFolder = folder / other.id.toString();
  const fs::path otherAudio = folder / (other.id.toString() + ".m4a");
  // Loaded afresh to get the attached paths; the four assignments below then replace every media
  // path with one belonging to the other session.
  Session damaged = *store->loadSession(victim.id);
  damaged.audioFilePath = otherAudio.string();
  damaged.videoFilePath = file(other).string();
  damaged.videoFolderPath = (otherFolder / "videos").string();
  // Starts in the victim's own folder and leaves it through "..", so comparing the beginning of
  // the path would wrongly accept it.
  damaged.screenshotFolderPath = (folder / victim.id.toString() / ".." / other.id.toString() / "screenshots").string();
  store->saveSession(damaged);
  // Its own media stays where the damaged file no longer points.
  const fs::path victimFolder = folder / victim.id.toString();
  logs.clear();
  store->deleteSession(victim.id);

  EXPECT_EQ(test::readFile(otherAudio), "audio");
  EXPECT_EQ(test::readFile(otherFolder / "videos" / "screen.mp4"), "movie");
  EXPECT_EQ(test::readFile(otherFolder / "screenshots" / "0001.jpg"), "jpeg");
  EXPECT_TRUE(fs::exists(file(other)));
  EXPECT_EQ(logs.countContaining("it is not the media of session " + victim.id.toString()), 4u);
  EXPECT_FALSE(fs::exists(file(victim)));
  EXPECT_TRUE(fs::exists(victimFolder / "videos" / "screen.mp4")) << "not named by the session: kept";

  // The other session still deletes its own.
  store->deleteSession(other.id);
  // Shows that the earlier refusals left the other session intact: its recorded paths still match
  // its own media and are accepted.
  EXPECT_FALSE(fs::exists(otherFolder));
  EXPECT_FALSE(fs::exists(otherAudio));
}

TEST_F(SessionDeletion, CopiesUnderOtherNamesAreNeitherListedNorDeleted) {
  fs::create_directories(folder);
  const Session s = makeFullSession();
  writeCompressed(file(s), encodeSession(s));
  writeCompressed(folder / "backup copy.json.gz", encodeSession(s));
  test::writeFile(folder / "old export.json", encodeSession(s));
  const Session keep = makeFullSession();
  writeCompressed(file(keep), encodeSession(keep));
  // Kept to show later that the copy was not rewritten, beyond merely still existing.
  const std::string copyBytes = test::readFile(folder / "backup copy.json.gz");
  {
    auto store = makeStore();
    // Four files but two ids: the three that carry the id of s are listed once, and keep is the
    // second.
    EXPECT_EQ(store->sessions().size(), 2u);  // one per id
    store->deleteSession(s.id);
    EXPECT_EQ(store->sessions().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(file(s)));
  // The user's copies stay; with the named file gone, one of them is the session again.
  EXPECT_EQ(test::readFile(folder / "backup copy.json.gz"), copyBytes);
  EXPECT_TRUE(fs::exists(folder / "old export.json"));
  // The first store is gone by now, so this one builds its list from the folder alone. It finds
  // keep and the session from backup copy.json.gz; the old export has the same id and is skipped
  // with a log line.
  auto restarted = makeStore();
  ASSERT_EQ(restarted->sessions().size(), 2u);
  EXPECT_EQ(logs.count("Session file old export.json carries the id of backup copy.json.gz, skipped"), 1u);
}

TEST_F(SessionDeletion, AFileLaterRewrittenForAnotherSessionIsKept) {
  fs::create_directories(folder);
  // Misnamed: B's file holds A. Once B is saved there, deleting A must not take it.
  const Session a = makeFullSession();
  Session b = makeFullSession();
  writeCompressed(file(b), encodeSession(a));
  // At load, A therefore comes from the file named after B, and B from b-elsewhere.json.gz.
  writeCompressed(folder / "b-elsewhere.json.gz", encodeSession(b));
  auto store = makeStore();
  // Saving B writes to the file named after its id, over the content that held A. From then on the
  // store may no longer count that file as A's.
  store->updateSummary(b.id, "B now lives in its own file");
  store->deleteSession(a.id);
  ASSERT_TRUE(fs::exists(file(b)));
  // Existence alone would not do: the file must hold B, not the A it was first written with.
  EXPECT_EQ(readStored(file(b)).id, b.id);
}

}  // namespace
}  // namespace mirel::session
