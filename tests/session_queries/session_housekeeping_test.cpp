// Tag removal everywhere, retention clean-up in several time zones, and the
// storage size over a real sessions folder.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "base/iso8601.h"
#include "queries_test_support.h"
#include "session/session_coding.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

Date at(const char* iso) {
  auto parsed = base::parseISO8601(iso);
  EXPECT_TRUE(parsed) << iso;
  // ASSERT cannot be used in a function that returns a value, so unparsable text fails the test
  // and goes on with a default date.
  return parsed.value_or(Date{});
}

// TZ for one test; localtime follows it at once.
class ScopedTimeZone {
 public:
  // env_ is initialised before the body runs, so tzset already reads the new zone.
  explicit ScopedTimeZone(const std::string& zone) : env_("TZ", zone) { tzset(); }
  ~ScopedTimeZone() = default;

 private:
  test::ScopedEnv env_;
};

class SessionHousekeeping : public QueryStoreTest {
 protected:
  // The test body's ScopedTimeZone is destroyed before the fixture, so this tzset picks up the
  // restored TZ and the next test does not start in a leftover zone.
  ~SessionHousekeeping() override { tzset(); }
};

TEST_F(SessionHousekeeping, RemoveTagRewritesOnlyCarriersAndTheActiveCopy) {
  auto both = makeSession("both", 1);
  both.tags = {"x", "y"};
  auto other = makeSession("other", 2);
  other.tags = {"y"};
  auto bare = makeSession("bare", 3);
  auto store = storeWith({both, other, bare});

  // Creation at 100 and removal at 500 lie apart, so updatedAt tells which step last wrote a
  // session.
  now = dateAt(100);
  const Session active = store->createSession("live", AudioSource::microphone);
  store->updateTags(active.id, {"x"});
  const auto otherFile = test::readFile(file(other));
  const auto bareFile = test::readFile(file(bare));

  int sessionsSignals = 0, activeSignals = 0;
  auto c1 = store->sessionsChanged.connect([&] { ++sessionsSignals; });
  auto c2 = store->activeSessionChanged.connect([&] { ++activeSignals; });
  now = dateAt(500);
  store->removeTagFromAllSessions("x");

  for (const auto& s : store->sessions()) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.tags.contains("x"));
    const bool carried = s.id == both.id || s.id == active.id;
    // makeSession sets updatedAt equal to createdAt, so for sessions without the tag equality
    // means nothing touched them.
    EXPECT_EQ(s.updatedAt, carried ? dateAt(500) : s.createdAt);
    if (carried) EXPECT_EQ(readStored(file(s)).tags, s.tags);  // written to disk
  }
  EXPECT_EQ(test::readFile(file(other)), otherFile);
  EXPECT_EQ(test::readFile(file(bare)), bareFile);
  ASSERT_TRUE(store->activeSession());
  EXPECT_TRUE(store->activeSession()->tags.empty());
  // The active copy is separate from the list entry: it loses the tag, yet keeps 100 where the
  // list entry now says 500.
  EXPECT_EQ(store->activeSession()->updatedAt, dateAt(100));  // not touched
  EXPECT_EQ(activeSignals, 1);
  EXPECT_GE(sessionsSignals, 2);
  EXPECT_EQ(logs.count("Removed tag 'x' from all sessions"), 1u);
}

TEST_F(SessionHousekeeping, RemovingAnUnusedTagSavesNothingAndStillLogs) {
  auto tagged = makeSession("tagged", 1);
  tagged.tags = {"Work"};
  auto store = storeWith({tagged});
  const auto before = snapshot(folder);
  int signals = 0;
  auto c = store->sessionsChanged.connect([&] { ++signals; });

  // Tags are matched by exact case, so "work" does not hit "Work".
  store->removeTagFromAllSessions("work");

  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(signals, 0);
  EXPECT_EQ(store->sessions()[0].tags, std::set<std::string>{"Work"});
  EXPECT_EQ(logs.count("Removed tag 'work' from all sessions"), 1u);
}

TEST_F(SessionHousekeeping, RetentionCutOffIsCalendarDaysInLocalTime) {
  // The offset in each string fixes the instant, while the zone decides what a day is. The cut-off
  // is the same wall-clock time `days` dates earlier, and a session exactly on it stays: in Berlin
  // 10:00 on 2 April goes back to 10:00 on 26 March, so 09:30 is deleted and 10:00 kept.
  struct Case {
    const char* zone;
    const char* now;
    std::int64_t days;
    std::vector<std::pair<const char*, bool>> sessions;  // createdAt, deleted
  };
  const Case cases[] = {
      // Summer time began on 30 March: 168 hours back would be 09:00 and keep 09:30.
      {"Europe/Berlin", "2025-04-02T10:00:00+02:00", 7,
       {{"2025-03-26T09:30:00+01:00", true}, {"2025-03-26T10:00:00+01:00", false},
        {"2025-03-26T10:30:00+01:00", false}}},
      // Summer time ended on 3 November: 168 hours back would be 11:00 and delete 10:30.
      {"America/New_York", "2024-11-05T10:00:00-05:00", 7,
       {{"2024-10-29T09:59:00-04:00", true}, {"2024-10-29T10:30:00-04:00", false}}},
      {"UTC", "2025-03-31T10:00:00Z", 30,
       {{"2025-03-01T09:59:00Z", true}, {"2025-03-01T10:01:00Z", false}, {"2024-01-01T00:00:00Z", true}}},
      // Southern summer time ended on 6 April: 168 hours back would be 11:00 and delete 10:30.
      {"Australia/Sydney", "2025-04-10T10:00:00+10:00", 7,
       {{"2025-04-03T09:59:00+11:00", true}, {"2025-04-03T10:30:00+11:00", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    // Survivors of one case would be loaded by the next: New York's 10:30 session from 29 October
    // 2024 is past the UTC cut-off and would raise that count from 2 to 3.
    fs::remove_all(folder);
    std::vector<Session> sessions;
    for (const auto& [created, deleted] : c.sessions) {
      auto s = makeSession(created);
      // Only createdAt is moved; updatedAt stays on 1 March 2025, so the age must come from
      // createdAt.
      s.createdAt = at(created);
      sessions.push_back(s);
    }
    auto store = storeWith(sessions);
    // Three cases log the same line, "Deleted 1 sessions older than 7 days", so each has to start
    // with an empty log.
    logs.clear();
    now = at(c.now);
    store->deleteSessionsOlderThan(c.days);

    std::int64_t deleted = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      SCOPED_TRACE(c.sessions[i].first);
      const bool expectDeleted = c.sessions[i].second;
      deleted += expectDeleted;
      EXPECT_EQ(fs::exists(file(sessions[i])), !expectDeleted);
      EXPECT_EQ(store->loadSession(sessions[i].id).has_value(), !expectDeleted);
    }
    EXPECT_EQ(logs.count("Deleted " + std::to_string(deleted) + " sessions older than " + std::to_string(c.days) +
                         " days"),
              1u);
  }
}

TEST_F(SessionHousekeeping, RetentionBelowOneDayDeletesNothing) {
  ScopedTimeZone zone("UTC");
  auto ancient = makeSession("ancient", -1e9);
  auto store = storeWith({ancient, makeSession("new", 0)});
  // With `now` at 10 the newer session is already 10 s old, so a cut-off taken as zero days back
  // would delete it.
  now = dateAt(10);
  for (std::int64_t days : {0, -3}) {
    store->deleteSessionsOlderThan(days);
    EXPECT_EQ(logs.count("Deleted 0 sessions older than " + std::to_string(days) + " days"), 1u);
  }
  EXPECT_EQ(store->sessions().size(), 2u);
  EXPECT_TRUE(fs::exists(file(ancient)));
  // One day back from here is dateAt(10), so the session from dateAt(0) is 10 s too old and both
  // go.
  now = dateAt(86400 + 10);
  store->deleteSessionsOlderThan(1);
  EXPECT_EQ(logs.count("Deleted 2 sessions older than 1 days"), 1u);
  EXPECT_TRUE(store->sessions().empty());
}

TEST_F(SessionHousekeeping, RetentionKeepsTheGivenIdsAndCountsWhatWent) {
  ScopedTimeZone zone("UTC");
  now = dateAt(0);
  auto old1 = makeSession("old 1", -40 * 86400.0);
  auto old2 = makeSession("old 2", -35 * 86400.0);
  auto busy = makeSession("busy", -31 * 86400.0);
  auto young = makeSession("young", -29 * 86400.0);
  auto store = storeWith({young, busy, old2, old1});
  // The count a caller shows uses the same cut-off as the deletion.
  EXPECT_EQ(store->sessionsOlderThan(30), (std::vector<base::Uuid>{busy.id, old2.id, old1.id}));
  EXPECT_TRUE(store->sessionsOlderThan(0).empty());

  // busy is past the cut-off and survives only through this list; young, at 29 days, would stay
  // anyway. The logged count is what was deleted, 2, not the 3 that were old enough.
  store->deleteSessionsOlderThan(30, {busy.id, young.id});

  EXPECT_EQ(logs.count("Deleted 2 sessions older than 30 days"), 1u);
  std::vector<base::Uuid> left;
  for (const auto& s : store->sessions()) left.push_back(s.id);
  EXPECT_EQ(left, (std::vector<base::Uuid>{young.id, busy.id}));
  EXPECT_TRUE(fs::exists(file(busy)));
  EXPECT_FALSE(fs::exists(file(old1)));
  EXPECT_FALSE(fs::exists(file(old2)));
}

TEST_F(SessionHousekeeping, StorageSizeCountsWhatTheSessionsOwn) {
  const fs::path media = temp.path() / "media";
  fs::create_directories(media / "videos");
  fs::create_directories(media / "shots" / "nested");
  // In a video folder only names ending in lower-case .mp4 count, so the 3000 and 5000 bytes below
  // must stay out of the total.
  test::writeFile(media / "videos" / "a.mp4", std::string(1000, 'v'));
  test::writeFile(media / "videos" / "b.mov", std::string(3000, 'v'));
  test::writeFile(media / "videos" / "c.MP4", std::string(5000, 'v'));
  test::writeFile(media / "shots" / "1.jpg", std::string(200, 's'));
  test::writeFile(media / "shots" / ".hidden", std::string(30, 's'));
  test::writeFile(media / "shots" / "nested" / "deep.jpg", std::string(7000, 's'));
  test::writeFile(media / "screen.mov", std::string(400, 'm'));

  auto withMedia = makeSession("media", 1);
  withMedia.audioFilePath = (folder / "AUDIO.m4a").string();
  // A .mov counts here because the session names the file itself.
  withMedia.videoFilePath = (media / "screen.mov").string();
  withMedia.videoFolderPath = (media / "videos").string();
  withMedia.screenshotFolderPath = (media / "shots").string();
  // Paths that lead nowhere add zero instead of failing the sum.
  auto missing = makeSession("missing media", 2);
  missing.audioFilePath = (folder / "GONE.m4a").string();
  missing.videoFolderPath = (media / "no-such-folder").string();
  auto store = storeWith({withMedia, missing});

  // Written after the store was made, so the figure has to come from the folder as it is at the
  // call. The orphan, the text file and archive.gz are large, so counting one by mistake would
  // stand out.
  test::writeFile(folder / "AUDIO.m4a", std::string(20, 'a'));
  test::writeFile(folder / "orphan.m4a", std::string(50000, 'o'));
  test::writeFile(folder / "notes.txt", std::string(60000, 't'));
  test::writeFile(folder / "legacy.json", std::string(5, 'j'));
  test::writeFile(folder / "other.json.gz", std::string(7, 'g'));
  test::writeFile(folder / "archive.gz", std::string(80000, 'z'));

  // Compressed sizes depend on the random ids, so they are measured instead of written as
  // constants.
  const std::int64_t sessionFiles = static_cast<std::int64_t>(fs::file_size(file(withMedia)) + fs::file_size(file(missing)));
  // Session files, legacy.json, other.json.gz, the audio and video files, a.mp4 and the
  // screenshots folder's own files (a folder entry has no file size; nothing below it counts).
  const std::int64_t expected = sessionFiles + 5 + 7 + 20 + 400 + 1000 + 200 + 30;
  EXPECT_EQ(store->storageSize(), expected);
  // The walk over a snapshot gives the same figure on another thread.
  const auto snapshot = store->storageSnapshot();
  // Starts at -1 so that a walk that never ran cannot match; join comes before the read, so the
  // two threads do not race on it.
  std::int64_t walked = -1;
  std::thread([&] { walked = store->storageSize(snapshot); }).join();
  EXPECT_EQ(walked, expected);
}

TEST_F(SessionHousekeeping, StorageSizeIsZeroWithoutAListableFolder) {
  auto store = storeWith({makeSession("one", 1)});
  fs::remove_all(folder);
  // A plain file in the folder's place makes the listing fail, which gives zero and one log line.
  test::writeFile(folder, "not a folder");
  EXPECT_EQ(store->storageSize(), 0);
  EXPECT_EQ(logs.countContaining("Failed to calculate storage size: "), 1u);

  logs.clear();
  // No folder at all is not an error: zero again, but nothing logged.
  folderAvailable = false;
  EXPECT_EQ(store->storageSize(), 0);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace mirel::session
