// The start-up load reads and decodes files on several threads; what it
// lists, in which order, what it logs and what it leaves on disk must be
// exactly what reading them one by one on one thread gives.
#include <gtest/gtest.h>

#include <random>

#include "base/compression.h"
#include "session/session_coding.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

struct LoadResult {
  std::vector<std::string> sessions;  // each listed session as stored JSON, in list order
  std::vector<std::string> logLines;  // "<level> <category>: <message>", in order
  std::map<std::string, std::string> folderAfter;
};

// A folder as years of use leave it: `count` sessions with many equal
// creation times (so only the listing order separates them), some still in
// the old plain form, some left processing by a crash, a stray copy of one
// session under another name, and damaged files of every kind.
struct FolderScene {
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes, in creation order
  std::vector<std::string> damagedNames;
  std::string strayCopyName;
  std::string unreadableName;  // a folder where a file should be

  explicit FolderScene(int count) {
    std::mt19937 random(7);
    std::vector<Session> made;
    for (int i = 0; i < count; ++i) {
      Session s = makeFullSession();
      char id[37];
      std::snprintf(id, sizeof id, "%08X-0000-4000-8000-%012X", static_cast<unsigned>(random()),
                    static_cast<unsigned>(i));
      s.id = base::Uuid::parse(id).value();
      s.name = "Meeting " + std::to_string(i);
      s.createdAt = dateAt(60.0 * static_cast<double>(random() % 40));  // 40 distinct times for all of them
      s.updatedAt = s.createdAt;
      s.processingState = i % 97 == 5 ? Session::ProcessingState::processing : Session::ProcessingState::completed;
      s.segments.push_back(makeSegment(15, 20, "segment of meeting " + std::to_string(i), i % 3));
      if (i % 150 == 7) {
        files.emplace_back(s.id.toString() + ".json", encodeSession(s));
      } else {
        files.emplace_back(s.id.toString() + ".json.gz", base::deflateRaw(encodeSession(s)));
      }
      made.push_back(std::move(s));
    }
    // The same id under another name: the named file wins, the copy is logged.
    Session copy = made[42];
    copy.name = "stray copy";
    strayCopyName = "copy of meeting 42.json.gz";
    files.emplace_back(strayCopyName, base::deflateRaw(encodeSession(copy)));

    // Damaged files of every kind, spread through the folder so that threads
    // meet them at the same time.
    const std::string whole = base::deflateRaw(encodeSession(made[0]));
    const std::vector<std::pair<const char*, std::string>> kinds = {
        {".json.gz", "not deflate data"},
        {".json.gz", whole.substr(0, whole.size() / 3)},
        {".json.gz", base::deflateRaw("{\"id\": 12")},
        {".json.gz", ""},
        {".json", "{\"name\": 3}"},
    };
    std::vector<std::pair<std::string, std::string>> mixed;
    for (std::size_t i = 0; i < files.size(); ++i) {
      mixed.push_back(std::move(files[i]));
      if (i % 40 != 20) continue;
      const auto& [extension, bytes] = kinds[(i / 40) % kinds.size()];
      char name[48];
      std::snprintf(name, sizeof name, "0A000000-0000-4000-8000-%012zX%s", i, extension);
      mixed.emplace_back(name, bytes);
      damagedNames.push_back(name);
    }
    files = std::move(mixed);
    unreadableName = "0A000000-0000-4000-8000-FFFFFFFFFFFF.json.gz";
    damagedNames.push_back(unreadableName);
  }

  // The same names made in the same order give the same listing order.
  void writeTo(const fs::path& folder) const {
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) test::writeFile(folder / name, bytes);
    fs::create_directories(folder / unreadableName);
  }
};

LoadResult loadWith(const fs::path& folder, std::size_t threads) {
  base::EventBus bus;
  base::LogCapture logs;
  SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder]() -> std::optional<fs::path> { return folder; };
  deps.now = [] { return dateAt(10'000); };
  deps.bus = &bus;
  deps.loadThreads = threads;
  LoadResult result;
  {
    SessionStore store(std::move(deps));
    for (const auto& s : store.sessions()) result.sessions.push_back(encodeSession(s));
  }
  for (const auto& r : logs.records()) {
    result.logLines.push_back(std::string(base::logLevelName(r.level)) + " " + r.category + ": " + r.message);
  }
  result.folderAfter = snapshot(folder);
  return result;
}

class SessionParallelLoad : public StoreTest {};

TEST_F(SessionParallelLoad, TwoThousandSessionsLoadAsOnOneThread) {
  constexpr int kSessions = 2000;
  const FolderScene scene(kSessions);
  const fs::path oneThread = temp.path() / "one", manyThreads = temp.path() / "many";
  scene.writeTo(oneThread);
  scene.writeTo(manyThreads);
  std::vector<std::string> listedOne, listedMany;
  for (const auto& e : fs::directory_iterator(oneThread)) listedOne.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(manyThreads)) listedMany.push_back(e.path().filename().string());
  ASSERT_EQ(listedOne, listedMany) << "the file system lists the two copies in different orders";

  const LoadResult expected = loadWith(oneThread, 1);
  const LoadResult parallel = loadWith(manyThreads, 8);

  // The scene is what it should be: every good session listed, each damaged
  // file and the stray copy reported, the old files converted.
  ASSERT_EQ(expected.sessions.size(), static_cast<std::size_t>(kSessions));
  auto countLines = [&](const std::string& text) {
    return std::count_if(expected.logLines.begin(), expected.logLines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  for (const auto& name : scene.damagedNames) EXPECT_EQ(countLines(name), 1) << name;
  EXPECT_EQ(countLines("Session file " + scene.strayCopyName + " carries the id of "), 1);
  EXPECT_EQ(countLines("Loaded 2000 sessions from disk (2028 compressed, 14 legacy)"), 1);
  EXPECT_EQ(countLines("Migrated 14 sessions to compressed format"), 1);
  EXPECT_EQ(countLines("Reset 21 sessions stuck in processing state"), 1);

  EXPECT_EQ(parallel.sessions, expected.sessions);
  EXPECT_EQ(parallel.logLines, expected.logLines);
  // Both folders end alike (converted, repaired); name the files that differ
  // rather than print megabytes of both.
  std::vector<std::string> differing;
  for (const auto& [name, bytes] : expected.folderAfter) {
    auto it = parallel.folderAfter.find(name);
    if (it == parallel.folderAfter.end() || it->second != bytes) differing.push_back(name);
  }
  EXPECT_EQ(parallel.folderAfter.size(), expected.folderAfter.size());
  EXPECT_TRUE(differing.empty()) << differing.size() << " files differ, the first " << differing.front();
}

}  // namespace
}  // namespace mirel::session
