// The store over real files: start-up, saving and loading single sessions,
// the recording mutations, deletion and the observation rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/compression.h"
#include "common/constants.h"
#include "session/session_coding.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The listing puts later creation times first, so `seconds` decides where the session stands in
// the list. The processing state and status are cleared so that the start-up reset finds nothing
// to repair, unless a test sets them again itself.
Session sessionCreatedAt(double seconds, std::string name) {
  Session s = makeFullSession();
  s.name = std::move(name);
  s.createdAt = dateAt(seconds);
  s.updatedAt = dateAt(seconds);
  s.processingState = Session::ProcessingState::none;
  s.processingStatus.reset();
  return s;
}

// Keeps the list order, so comparing the result with a vector of names checks the order of the
// sessions as well as which ones are there.
std::vector<std::string> names(const std::vector<Session>& sessions) {
  std::vector<std::string> result;
  for (const auto& s : sessions) result.push_back(s.name);
  return result;
}

class SessionStoreStartup : public StoreTest {};

// Seven files, one case each: A compressed with a legacy twin, B and D with equal creation times,
// C damaged, E in legacy form alone, and F under a temporary name. Four sessions must come out,
// newest first: A at 300, B and D at 200 in folder order, E at 100.
TEST_F(SessionStoreStartup, LoadsConvertsAndSkipsDamagedFiles) {
  fs::create_directories(folder);
  const Session a = sessionCreatedAt(300, "A"), b = sessionCreatedAt(200, "B"), d = sessionCreatedAt(200, "D"),
                e = sessionCreatedAt(100, "E");
  const base::Uuid c = base::Uuid::random();
  writeCompressed(file(a), encodeSession(a));
  writeCompressed(file(b), encodeSession(b));
  writeCompressed(file(d), encodeSession(d));
  test::writeFile(file(c), "this is not deflate data at all");
  // The twin carries the same id under a different name, so the name read back at the end tells
  // which of the two files was used.
  Session oldA = a;
  oldA.name = "A as it was";
  test::writeFile(file(a, ".json"), encodeSession(oldA));
  test::writeFile(file(e, ".json"), encodeSession(e));
  // What an interrupted atomic write leaves behind.
  const Session f = sessionCreatedAt(400, "F");
  writeCompressed(folder / ("." + f.id.toString() + ".json.gz.tmp-1a2b3c"), encodeSession(f));
  const std::string corrupt = test::readFile(file(c));

  // The file system's listing order decides between B and D.
  std::vector<std::string> listed;
  // Read before the store starts, because the start-up conversion adds and removes files and so
  // could change the order seen here. Of two iterators into `listed`, the smaller one is the file
  // met first.
  for (const auto& entry : fs::directory_iterator(folder)) listed.push_back(entry.path().filename().string());
  const bool bFirst = std::find(listed.begin(), listed.end(), file(b).filename().string()) <
                      std::find(listed.begin(), listed.end(), file(d).filename().string());

  auto store = makeStore();
  EXPECT_EQ(names(store->sessions()), (std::vector<std::string>{"A", bFirst ? "B" : "D", bFirst ? "D" : "B", "E"}));
  // The compressed count takes in the damaged C, so A, B, D and C make 4. The legacy count is 1
  // for E, since A's twin is passed over for the compressed file. The hidden temporary file of F
  // is in neither count.
  EXPECT_EQ(logs.count("Loaded 4 sessions from disk (4 compressed, 1 legacy)"), 1u);
  // Both plain files count as migrated: E is rewritten in compressed form, and A's twin is removed
  // because A already has a compressed file.
  EXPECT_EQ(logs.count("Migrated 2 sessions to compressed format"), 1u);
  EXPECT_EQ(logs.count("Decompression failed"), 1u);
  EXPECT_EQ(logs.count("Failed to decompress " + file(c).filename().string()), 1u);
  // For a name such as "x.json.gz" extension() gives ".gz", so this finds plain legacy files and
  // does not trip over compressed ones.
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".json") << entry.path();
  EXPECT_EQ(test::readFile(file(c)), corrupt);
  EXPECT_TRUE(fs::exists(file(e)));
  // The compressed A wins over its legacy twin.
  EXPECT_EQ(readStored(file(a)).name, "A");
}

TEST_F(SessionStoreStartup, DamagedFilesAreLoggedSkippedAndLeftAlone) {
  fs::create_directories(folder);
  const Session good = sessionCreatedAt(0, "good");
  writeCompressed(file(good), encodeSession(good));
  // A valid stream to spoil: half of it makes the truncated file, and the whole of it behind a
  // gzip header makes the gzip one.
  const std::string full = base::deflateRaw(encodeSession(sessionCreatedAt(1, "x")));
  // The cases fail at different stages: some do not inflate, some inflate to text that is no JSON,
  // and some are JSON without the shape of a session. The gzip header is built with an explicit
  // length of 8 because it contains zero bytes, at which a plain C string would end.
  const std::map<std::string, std::string> damaged = {
      {"empty.json.gz", ""},
      {"truncated.json.gz", full.substr(0, full.size() / 2)},
      {"notjson.json.gz", base::deflateRaw("hello")},
      {"shape.json.gz", base::deflateRaw(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})")},
      {"gzip.json.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + full},
      {"legacy.json", "{\"name\": 3}"},
  };
  for (const auto& [name, bytes] : damaged) test::writeFile(folder / name, bytes);
  // Taken before the start and compared at the end, so it also proves that the good file is not
  // rewritten when there is nothing to repair in it.
  const auto before = snapshot(folder);

  auto store = makeStore();
  EXPECT_EQ(names(store->sessions()), std::vector<std::string>{"good"});
  // The two counts work differently. Compressed files count even when damaged, so the good one and
  // five bad ones make 6, while the legacy file that fails to decode is not counted and leaves 0.
  EXPECT_EQ(logs.count("Loaded 1 sessions from disk (6 compressed, 0 legacy)"), 1u);
  for (const auto& [name, bytes] : damaged) {
    EXPECT_EQ(logs.countContaining(name), 1u) << name;
  }
  // The store reads raw deflate data, so a gzip header in front of a good stream makes the file
  // unreadable.
  EXPECT_EQ(logs.count("Failed to decompress gzip.json.gz"), 1u);
  EXPECT_EQ(logs.countContaining("Failed to load legacy session from legacy.json: "), 1u);
  EXPECT_EQ(snapshot(folder), before);
}

// What is no regular file where a session file should be: a FIFO would hang
// the start and a link to /dev/zero would fill memory. Each is skipped with
// one line and left as it is; the other sessions load, and loadSession by id
// reads nothing either.
TEST_F(SessionStoreStartup, FilesThatAreNotRegularAreSkippedWithOneLine) {
  fs::create_directories(folder);
  const Session good = sessionCreatedAt(0, "good");
  writeCompressed(file(good), encodeSession(good));
  const Session fifo = sessionCreatedAt(1, "fifo");
  const Session zero = sessionCreatedAt(2, "zero");
  const Session legacyZero = sessionCreatedAt(3, "legacy zero");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so the
  // store has to look at the file type before it opens the file.
  ASSERT_EQ(::mkfifo(file(fifo).c_str(), 0600), 0);
  // The link leads to a character device, so the check must look at the target of the link and not
  // just at the name in the folder.
  fs::create_symlink("/dev/zero", file(zero));
  fs::create_symlink("/dev/zero", file(legacyZero, ".json"));
  fs::create_directory(file(sessionCreatedAt(4, "folder")));

  const auto started = std::chrono::steady_clock::now();
  auto store = makeStore();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(names(store->sessions()), std::vector<std::string>{"good"});
  for (const auto* s : {&fifo, &zero}) {
    EXPECT_EQ(logs.count("Skipped session file " + file(*s).filename().string() + ": not a regular file"), 1u);
  }
  EXPECT_EQ(logs.count("Skipped session file " + file(legacyZero, ".json").filename().string() + ": not a regular file"),
            1u);
  EXPECT_TRUE(fs::is_fifo(file(fifo)));
  // Comparing the link target shows that the link itself is still there and was not replaced by a
  // file written in its place.
  EXPECT_EQ(fs::read_symlink(file(zero)), "/dev/zero");
  EXPECT_EQ(fs::read_symlink(file(legacyZero, ".json")), "/dev/zero");

  // None of these sessions is in the list, so each call has to go to the files and meets the same
  // obstacles as the start did.
  for (const auto* s : {&fifo, &zero, &legacyZero}) EXPECT_FALSE(store->loadSession(s->id)) << s->name;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(SessionStoreStartup, ResetsProcessingButNotRecording) {
  // A kill while "Finalizing..." left the recording's last seconds
  // untranscribed: the session is marked so the transcript can be finished.
  struct Case {
    const char* status;
    // The status expected after the start; nullopt means the old status is cleared and the session
    // does not count as incomplete.
    std::optional<std::string> after;
  } cases[] = {{"Finalizing...", "Transcript incomplete"}, {"Speaker Detection...", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(folder);
    fs::create_directories(folder);
    logs.clear();
    Session p = sessionCreatedAt(10, "P");
    p.processingState = Session::ProcessingState::processing;
    p.processingStatus = c.status;
    p.isRecording = true;
    // The update time (42) and the clock (5000) are far apart, so a repair that stamped the
    // session with the current time would show up in the check on updatedAt below.
    p.updatedAt = dateAt(42);
    writeCompressed(file(p), encodeSession(p));
    now = dateAt(5000);

    auto store = makeStore();
    ASSERT_EQ(store->sessions().size(), 1u);
    const Session& loaded = store->sessions()[0];
    EXPECT_EQ(loaded.processingState, Session::ProcessingState::none);
    EXPECT_EQ(loaded.processingStatus, c.after);
    EXPECT_EQ(loaded.updatedAt, dateAt(42));
    // The recording flag outlives the reset, because interrupted recordings are dealt with by a
    // separate call, recoverInterruptedRecordings.
    EXPECT_TRUE(loaded.isRecording);
    EXPECT_EQ(logs.count("Reset 1 sessions stuck in processing state"), 1u);
    // The reset has to reach the disk as well as the list, or the next start would find the
    // session stuck in processing again.
    const Session onDisk = readStored(file(p));
    EXPECT_EQ(onDisk.processingState, Session::ProcessingState::none);
    EXPECT_EQ(onDisk.processingStatus, c.after);
    EXPECT_EQ(store->sessionsWithIncompleteTranscript().size(), c.after ? 1u : 0u);
    // It stays marked through the next start until the transcript is finished.
    auto again = makeStore();
    EXPECT_EQ(again->sessionsWithIncompleteTranscript().size(), c.after ? 1u : 0u);
  }
}

TEST_F(SessionStoreStartup, FolderStates) {
  {
    auto store = makeStore();  // missing: created
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(logs.count("Created sessions directory at " + folder.string()), 1u);
    EXPECT_EQ(logs.count("Loaded 0 sessions from disk (0 compressed, 0 legacy)"), 1u);
  }
  logs.clear();
  {
    // The folder cannot be made: a file stands where its parent should be.
    fs::remove_all(temp.path() / "Mirel");
    // With a plain file in the place of the parent, creating the folder fails, yet the store must
    // still come up with an empty list.
    test::writeFile(temp.path() / "Mirel", "not a folder");
    auto store = makeStore();
    EXPECT_EQ(logs.countContaining("Failed to create sessions directory: "), 1u);
    EXPECT_EQ(logs.count("Sessions directory does not exist yet"), 1u);
    EXPECT_TRUE(store->sessions().empty());
    fs::remove(temp.path() / "Mirel");
  }
  logs.clear();
  {
    // Here the store gets no path at all, unlike the case before, where the path is known but the
    // folder cannot be made. The log lines differ accordingly.
    folderAvailable = false;
    auto store = makeStore();
    EXPECT_EQ(logs.count("Could not determine sessions directory path"), 1u);
    EXPECT_EQ(logs.count("Sessions directory not available"), 1u);
    const Session s = store->createSession("x", AudioSource::microphone);
    EXPECT_EQ(logs.count("Could not determine file URL for session " + s.id.toString()), 1u);
    EXPECT_EQ(store->sessions().size(), 1u);  // kept in memory
  }
}

// Two files carrying one id: one session is listed, both files stay as they
// are, and nothing at start-up writes the loser over the winner.
TEST_F(SessionStoreStartup, OneSessionPerIdAndTheOtherFileIsLeftAlone) {
  struct Case {
    const char* what;
    const char* winnerName;  // "%" stands for the id
    const char* loserName;
  };
  // The rules in order of strength: a file named after its id wins over one with another name,
  // even if the named one is legacy and the copy compressed. When neither is named after the id,
  // the compressed file wins. The copy called "0 copy.json.gz" shows that sorting first gives no
  // advantage.
  const std::vector<Case> cases = {
      {"named file over a copy", "%.json.gz", "backup copy.json.gz"},
      {"named file over a copy whose name sorts first", "%.json.gz", "0 copy.json.gz"},
      {"named legacy file over a compressed copy", "%.json", "copy.json.gz"},
      {"compressed copy over a legacy copy", "a.json.gz", "b.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    logs.clear();
    const Session winner = sessionCreatedAt(100, "the right one");
    // The loser would be rewritten by the start-up repairs if it were listed.
    Session loser = winner;
    loser.name = "a stray copy";
    loser.processingState = Session::ProcessingState::processing;
    loser.isRecording = true;
    // Fills in the id and picks the form by the ending: ".json" is written as plain text, and
    // ".json.gz", which does not end in ".json", is compressed.
    auto place = [&](const char* pattern, const Session& s) {
      std::string name = pattern;
      if (auto at = name.find('%'); at != std::string::npos) name.replace(at, 1, s.id.toString());
      const fs::path path = folder / name;
      if (name.ends_with(".json")) {
        test::writeFile(path, encodeSession(s));
      } else {
        writeCompressed(path, encodeSession(s));
      }
      return path;
    };
    const fs::path winnerFile = place(c.winnerName, winner);
    const fs::path loserFile = place(c.loserName, loser);
    // A legacy-only session makes the conversion run as well.
    const Session other = sessionCreatedAt(50, "other");
    test::writeFile(file(other, ".json"), encodeSession(other));
    const std::string winnerBytes = test::readFile(winnerFile), loserBytes = test::readFile(loserFile);

    auto store = makeStore();
    // The loser is marked as recording, so if it had been listed in place of the winner, this call
    // would have something to repair and could write to its file.
    store->recoverInterruptedRecordings(nullptr);
    EXPECT_EQ(names(store->sessions()), (std::vector<std::string>{"the right one", "other"}));
    // A winner in legacy form is replaced by a compressed file at start-up, so its old path cannot
    // be compared byte for byte. The content is checked under the new name instead.
    if (std::string(c.winnerName) == "%.json") {
      // The conversion writes the winner's own content in the new form.
      EXPECT_EQ(readStored(file(winner)).name, "the right one");
    } else {
      EXPECT_EQ(test::readFile(winnerFile), winnerBytes);
    }
    EXPECT_EQ(test::readFile(loserFile), loserBytes);
    EXPECT_EQ(logs.count("Session file " + loserFile.filename().string() + " carries the id of " +
                         winnerFile.filename().string() + ", skipped"),
              1u);

    // Deleting the session leaves the stray copy too.
    store->deleteSession(winner.id);
    EXPECT_EQ(test::readFile(loserFile), loserBytes);
  }
}

TEST(SessionStoreDefaults, UsesTheDataHomeFolder) {
  test::TempDir home;
  // Has to be set before the store is constructed: no sessionsDirectory is given in the
  // dependencies, so the store falls back on the default folder, which is found through this
  // variable.
  test::ScopedEnv data("XDG_DATA_HOME", home.path().string());
  EXPECT_EQ(SessionStore::defaultSessionsDirectory(), home.path() / "Mirel" / "sessions");
  base::EventBus bus;
  SessionStore::Dependencies deps;
  deps.bus = &bus;
  SessionStore store(std::move(deps));
  const Session s = store.createSession("real folder", AudioSource::manual);
  EXPECT_TRUE(fs::exists(home.path() / "Mirel" / "sessions" / (s.id.toString() + ".json.gz")));
  // The default folder needs one of the two variables. With both unset there is no path to build,
  // and the result is empty rather than some relative folder.
  test::ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(SessionStore::defaultSessionsDirectory());
}

class SessionStoreFiles : public StoreTest {};

TEST_F(SessionStoreFiles, NaNConfidenceFailsEverySaveAndKeepsTheFile) {
  auto store = makeStore();
  const Session s = store->createSession("n", AudioSource::microphone);
  const std::string before = test::readFile(file(s));
  // JSON has no way to write NaN, so encoding the session fails before anything reaches the file.
  TranscriptSegment bad = makeSegment(0, 5, "x", std::nullopt, std::nanf(""));
  store->appendSegment(s.id, bad);
  // This segment is fine, but a save encodes the whole session, and the bad segment is still in
  // memory. So the second save fails too, which gives the 2 failures counted below.
  store->appendSegment(s.id, makeSegment(5, 10, "y"));
  EXPECT_EQ(logs.countContaining("Failed to save session " + s.id.toString() + ": "), 2u);
  EXPECT_EQ(test::readFile(file(s)), before);
  EXPECT_EQ(store->sessions()[0].segments.size(), 2u);  // the change stays in memory
}

TEST_F(SessionStoreFiles, SaveWritesRemovesLegacyAndReplacesOnlyListedSessions) {
  auto store = makeStore();
  const Session listed = store->createSession("listed", AudioSource::microphone);
  // A stale legacy file beside the compressed one. The save must remove it, and its content does
  // not matter, since the compressed file is the one that counts.
  test::writeFile(file(listed, ".json"), "{}");
  test::writeFile(folder / "keep.m4a", "audio");
  Session changed = listed;
  changed.name = "renamed by a caller";
  int notified = 0;
  // Connected after createSession, so the count starts at zero and the 1 expected below comes from
  // saveSession alone.
  base::ScopedConnection c = store->sessionsChanged.connect([&] { ++notified; });
  store->saveSession(changed);
  EXPECT_EQ(store->sessions()[0].name, "renamed by a caller");
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(fs::exists(file(listed, ".json")));
  EXPECT_TRUE(fs::exists(folder / "keep.m4a"));
  EXPECT_EQ(logs.count("Removed legacy uncompressed file for session " + listed.id.toString()), 1u);
  // Two lines: one from createSession, which saves at once, and one from the explicit save.
  EXPECT_EQ(logs.countContaining("Saved session " + listed.id.toString() + " - "), 2u);

  // A session the store does not list is written to disk, but it is neither added to the list nor
  // announced, so the count of notifications stays at 1.
  const Session stranger = makeFullSession();
  store->saveSession(stranger);
  EXPECT_TRUE(fs::exists(file(stranger)));
  EXPECT_EQ(store->sessions().size(), 1u);
  EXPECT_EQ(notified, 1);
}

TEST_F(SessionStoreFiles, LegacyRemovalIsLoggedOnlyWhenItHappened) {
  auto store = makeStore();
  const Session s = store->createSession("s", AudioSource::microphone);
  fs::create_directories(file(s, ".json") / "inside");  // a folder that cannot be removed by remove()
  store->saveSession(s);
  EXPECT_TRUE(fs::exists(file(s, ".json")));
  EXPECT_EQ(logs.count("Removed legacy uncompressed file for session " + s.id.toString()), 0u);
}

TEST_F(SessionStoreFiles, FailedWriteKeepsFileAndList) {
  auto store = makeStore();
  const Session s = store->createSession("before", AudioSource::microphone);
  const std::string before = test::readFile(file(s));
  Session changed = s;
  changed.name = "after";
  // Failing at the rename means the new content never takes the place of the old, so the file must
  // still hold its earlier bytes. The fault stays set until it is cleared, and it has to be
  // cleared before other writes are expected to work.
  base::setAtomicWriteFaultForTesting(base::AtomicWriteStage::rename);
  store->saveSession(changed);
  base::setAtomicWriteFaultForTesting(std::nullopt);
  EXPECT_EQ(logs.countContaining("Failed to save session " + s.id.toString() + ": "), 1u);
  EXPECT_EQ(test::readFile(file(s)), before);
  // A caller's changed copy enters the list only once it has been written. This differs from
  // mutations such as appendSegment, whose change stays in memory even when the save fails.
  EXPECT_EQ(store->sessions()[0].name, "before");
}

// A write the disk refused is said once per failure and kept: the retry
// writes the copy that failed (a caller's copy included), and a session
// deleted meanwhile is dropped.
TEST_F(SessionStoreFiles, AFailedWriteIsReportedKeptAndWrittenByTheRetry) {
  auto store = makeStore();
  const Session s = store->createSession("before", AudioSource::microphone);
  const Session gone = store->createSession("gone", AudioSource::microphone);
  std::vector<std::pair<base::Uuid, std::string>> failures;
  base::ScopedConnection c = store->saveFailed.connect(
      [&](const base::Uuid& id, const std::string& error) { failures.emplace_back(id, error); });
  Session changed = s;
  changed.name = "after";
  base::setAtomicWriteFaultForTesting(base::AtomicWriteStage::write);
  // The two failures arise in different ways: this one holds a caller's copy that the list does
  // not have yet, while stopRecording changes the listed session first and then fails to save it.
  store->saveSession(changed);
  store->stopRecording(gone.id);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, s.id);
  EXPECT_NE(failures[0].second.find(std::strerror(EIO)), std::string::npos) << failures[0].second;
  EXPECT_TRUE(store->isUnsaved(s.id));
  EXPECT_TRUE(store->isUnsaved(gone.id));
  EXPECT_FALSE(store->loadSession(gone.id)->isRecording) << "memory is right whatever the file says";
  // Still failing: kept.
  EXPECT_EQ(store->retryUnsavedSessions(), 2u);
  EXPECT_EQ(failures.size(), 4u);

  base::setAtomicWriteFaultForTesting(std::nullopt);
  // Deleted before the retry, so that a retry which still held this session would bring its file
  // back. The check that the file does not exist guards against that.
  store->deleteSession(gone.id);
  EXPECT_FALSE(store->isUnsaved(gone.id));
  EXPECT_EQ(store->retryUnsavedSessions(), 0u);
  EXPECT_FALSE(store->hasUnsavedSessions());
  EXPECT_EQ(readStored(file(s)).name, "after");
  // The name from the caller's copy reaches the list now that the retry has written it.
  EXPECT_EQ(store->sessions()[0].name, "after");
  EXPECT_FALSE(fs::exists(file(gone)));
  EXPECT_EQ(failures.size(), 4u);
}

TEST_F(SessionStoreFiles, RefusesDocumentsTooLargeToReadBack) {
  auto store = makeStore();
  const Session s = store->createSession("small", AudioSource::manual);
  const std::string before = test::readFile(file(s));
  Session huge = s;
  // The summary alone fills the limit, so the JSON around it pushes the document over. A run of
  // one letter compresses to very little, so the save is refused for the size before compression,
  // which is the size a later load would have to inflate.
  huge.summary = std::string(SessionStore::kMaxDocumentBytes, 'x');
  store->saveSession(huge);
  EXPECT_EQ(logs.countContaining("Failed to save session " + s.id.toString() + ": "), 1u);
  EXPECT_EQ(test::readFile(file(s)), before);
  EXPECT_FALSE(store->sessions()[0].summary);
}

TEST_F(SessionStoreFiles, DecompressGrowsUpToTenTimesTheCapacity) {
  auto store = makeStore();
  const std::string data(5000, 'a');
  // The capacity is a starting size that may grow tenfold: 1000 allows up to 10000 bytes, enough
  // for all 5000. With 100 the ceiling is 1000, and the next line gets the first 1000 bytes
  // without any error, so a caller cannot tell from the result that it was cut.
  EXPECT_EQ(store->decompress(base::deflateRaw(data), 1000), data);
  EXPECT_EQ(store->decompress(base::deflateRaw(data), 100), data.substr(0, 1000));  // cut off
  // Empty input gives empty output and is not a failure. It must stay distinct from the missing
  // result that garbage gives, which is also logged.
  EXPECT_EQ(store->decompress("", 100), "");
  EXPECT_EQ(logs.count("Decompression failed"), 0u);
  EXPECT_FALSE(store->decompress("garbage!", 100));
  EXPECT_EQ(logs.count("Decompression failed"), 1u);
  EXPECT_EQ(store->compress(""), "");
  EXPECT_EQ(base::inflateRaw(*store->compress(data), 10000).bytes, data);
}

TEST_F(SessionStoreFiles, LoadSessionReadingOrder) {
  fs::create_directories(folder);
  const Session legacy = sessionCreatedAt(1, "legacy content");
  // Started while the folder is still empty, so the files written later are neither listed nor
  // converted, and loadSession has to read them itself.
  auto store = makeStore();

  // Memory first, even when the file differs.
  const Session listed = store->createSession("in memory", AudioSource::microphone);
  Session other = listed;
  other.name = "on disk";
  // Overwrites the file behind the store's back; if loadSession read the disk first, it would
  // return "on disk".
  writeCompressed(file(listed), encodeSession(other));
  EXPECT_EQ(store->loadSession(listed.id)->name, "in memory");

  // Inflates but does not decode: the legacy file is read.
  writeCompressed(file(legacy), "{\"broken\":");
  test::writeFile(file(legacy, ".json"), encodeSession(legacy));
  auto loaded = store->loadSession(legacy.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "legacy content");
  EXPECT_EQ(logs.countContaining("Failed to load session " + legacy.id.toString() + ": "), 1u);

  // Does not inflate: nothing, and the legacy file is not tried.
  test::writeFile(file(legacy), "\x07\xff\xff not deflate");
  EXPECT_FALSE(store->loadSession(legacy.id));
  EXPECT_EQ(logs.count("Failed to decompress session " + legacy.id.toString()), 1u);

  // Only a legacy file; then nothing at all; a broken legacy file.
  fs::remove(file(legacy));
  // The same legacy file that was passed over a moment ago is read again once the unreadable
  // compressed file is gone.
  EXPECT_EQ(store->loadSession(legacy.id)->name, "legacy content");
  EXPECT_FALSE(store->loadSession(base::Uuid::random()));
  test::writeFile(file(legacy, ".json"), "{");
  EXPECT_FALSE(store->loadSession(legacy.id));
  EXPECT_EQ(logs.countContaining("Failed to load legacy session " + legacy.id.toString() + ": "), 1u);

  EXPECT_EQ(store->sessions().size(), 1u);  // nothing read from a file was listed
  // Reading a legacy file through loadSession does not convert it; conversion belongs to the
  // start-up and removal to a save.
  EXPECT_TRUE(fs::exists(file(legacy, ".json")));
}

TEST_F(SessionStoreFiles, DefaultedKeysAreWrittenByTheNextSave) {
  fs::create_directories(folder);
  const Session s = sessionCreatedAt(0, "old");
  auto doc = nlohmann::json::parse(encodeSession(s));
  // Removing the keys imitates a document written without them. It must still decode, with
  // defaults in their place.
  for (auto key : {"processingState", "tags", "speakerNames", "speakerSentiments"}) doc.erase(key);
  test::writeFile(file(s, ".json"), doc.dump());
  auto store = makeStore();
  ASSERT_EQ(store->sessions().size(), 1u);
  // The save here is the start-up conversion, which encodes the decoded session anew, so the
  // defaults appear in the compressed file. The second argument caps the inflated size at 1048576
  // bytes.
  const auto written = nlohmann::json::parse(base::inflateRaw(test::readFile(file(s)), 1 << 20).bytes);
  for (auto key : {"processingState", "tags", "speakerNames", "speakerSentiments"}) {
    EXPECT_TRUE(written.contains(key)) << key;
  }
}

}  // namespace
}  // namespace mirel::session

namespace mirel::session {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The content a re-transcription keeps until it finishes: a launch after a
// kill puts it back byte for byte, in the running store too; a finished run
// drops it; a deleted session never comes back through it.
class SessionStoreEarlierContent : public StoreTest {
 protected:
  // Goes through the store's own mutations, so the file on disk is up to date when the test reads
  // it. The session is loaded again for the return value because `s` was copied before the
  // segments and tags were added.
  Session made(SessionStore& store) {
    Session s = store.createSession("Budget review", AudioSource::microphone);
    store.appendSegment(s.id, makeSegment(0, 5, "Good morning everyone."));
    store.appendSegment(s.id, makeSegment(5, 10, "Today we review the budget."));
    store.stopRecording(s.id);
    store.updateTags(s.id, {"budget"});
    return *store.loadSession(s.id);
  }
  // What a re-transcription does to the session before its last chunk.
  static void halfTranscribed(SessionStore& store, const base::Uuid& id) {
    // Clears the old transcript first, so from here on the earlier content exists only in the kept
    // copy. A test must therefore call keepEarlierContent before this helper.
    store.replaceSegments(id, {});
    store.updateTags(id, {});
    store.updateProcessingState(id, Session::ProcessingState::processing, std::string("Transcribing... (2/9)"));
    store.appendSegment(id, makeSegment(0, 5, "Good mourning"));
  }
};

TEST_F(SessionStoreEarlierContent, ALaunchAfterAKillPutsTheSessionBackByteForByte) {
  base::Uuid id;
  std::string before;
  {
    auto store = makeStore();
    id = made(*store).id;
    before = test::readFile(file(id));
    ASSERT_TRUE(store->keepEarlierContent(id));
    halfTranscribed(*store, id);
    // Makes sure the half-done run really reached the disk; otherwise the comparison after the
    // next start would pass without anything having been put back.
    ASSERT_NE(test::readFile(file(id)), before);
  }  // killed: nothing more is written
  auto store = makeStore();
  EXPECT_EQ(test::readFile(file(id)), before);
  EXPECT_FALSE(fs::exists(file(id, ".earlier.gz")));
  ASSERT_TRUE(store->loadSession(id));
  EXPECT_EQ(store->loadSession(id)->segments.size(), 2u);
  EXPECT_EQ(store->loadSession(id)->tags, std::set<std::string>{"budget"});
  // The processing state comes from the restored content, so the session returns at rest and not
  // as one that the start-up reset had to repair.
  EXPECT_EQ(store->loadSession(id)->processingState, Session::ProcessingState::none);
  EXPECT_EQ(logs.countContaining("is back as it was before a transcription that did not finish"), 1u);
}

TEST_F(SessionStoreEarlierContent, TheFirstKeptContentStaysAndComesBackInTheRunningStore) {
  auto store = makeStore();
  const Session s = made(*store);
  const std::string before = test::readFile(file(s));
  ASSERT_TRUE(store->keepEarlierContent(s.id));
  halfTranscribed(*store, s.id);
  // A second run over the first one's half: what the user had stays kept.
  ASSERT_TRUE(store->keepEarlierContent(s.id));
  // The kept file is a plain copy of the stored bytes, which is what makes an exact restore
  // possible. Had the second call replaced it, it would hold the one segment "Good mourning".
  EXPECT_EQ(test::readFile(file(s, ".earlier.gz")), before);
  ASSERT_TRUE(store->restoreEarlierContent(s.id));
  EXPECT_EQ(test::readFile(file(s)), before);
  EXPECT_FALSE(store->hasEarlierContent(s.id));
  EXPECT_EQ(store->loadSession(s.id)->segments.size(), 2u);
  // The restore has to change the list as well as the file; a list left with the half transcript
  // would write it back at the next save.
  EXPECT_EQ(store->sessions()[0].segments.size(), 2u);
  EXPECT_FALSE(store->restoreEarlierContent(s.id)) << "nothing kept any more";
}

TEST_F(SessionStoreEarlierContent, AFinishedRunOrADeletedSessionLeavesNothingToPutBack) {
  base::Uuid finished, deleted;
  {
    auto store = makeStore();
    finished = made(*store).id;
    deleted = made(*store).id;
    for (const auto& id : {finished, deleted}) {
      ASSERT_TRUE(store->keepEarlierContent(id));
      halfTranscribed(*store, id);
    }
    // Dropping the kept copy is what marks the run as finished. Without it the next start would
    // put the old two segments back over the new transcript.
    store->dropEarlierContent(finished);
    store->deleteSession(deleted);
    EXPECT_FALSE(fs::exists(file(deleted, ".earlier.gz")));
  }
  auto store = makeStore();
  ASSERT_TRUE(store->loadSession(finished));
  // One segment is the mark of the new transcript, as the earlier content had two.
  ASSERT_EQ(store->loadSession(finished)->segments.size(), 1u) << "the new transcript stays";
  EXPECT_EQ(store->loadSession(finished)->segments[0].text, "Good mourning");
  EXPECT_FALSE(store->loadSession(deleted));
  EXPECT_EQ(store->sessions().size(), 1u);
}

TEST_F(SessionStoreEarlierContent, NothingKeptMeansTheRunMustNotStart) {
  auto store = makeStore();
  const Session s = made(*store);
  // The copy is made through an atomic write, so a failure leaves no partial kept file, and the
  // false result tells the caller that there is nothing to fall back on.
  base::setAtomicWriteFaultForTesting(base::AtomicWriteStage::write);
  EXPECT_FALSE(store->keepEarlierContent(s.id));
  base::setAtomicWriteFaultForTesting(std::nullopt);
  EXPECT_FALSE(store->hasEarlierContent(s.id));
  EXPECT_FALSE(store->keepEarlierContent(base::Uuid::random())) << "no such session";
  // A kept file that does not read as its session is left alone at launch.
  test::writeFile(file(s, ".earlier.gz"), "not a session");
  const std::string current = test::readFile(file(s));
  // The unreadable kept file must neither replace the good session nor be deleted, so the start-up
  // logs it once and leaves both files as they were.
  auto again = makeStore();
  EXPECT_EQ(test::readFile(file(s)), current);
  EXPECT_TRUE(fs::exists(file(s, ".earlier.gz")));
  EXPECT_EQ(logs.countContaining("cannot be read; left as it is"), 1u);
}

}  // namespace
}  // namespace mirel::session
