/*
 * Builds the sessions and the store that the session tests run on, and reads back what a store
 * leaves on disk. dateAt gives fixed instants for session dates and for the fixture's `now`, which
 * the store reads through a lambda, so a test moves time by assigning `now`. Session files pass
 * through raw deflate on the way out and inflate plus decodeSession on the way in, so memory and
 * disk can be compared field by field. StoreTest installs its own manual main queue before a store
 * can be made and removes it when the test ends.
 */
#include "session_test_support.h"

#include <cstdio>
#include <fstream>

#include "base/compression.h"
#include "session/session_coding.h"

namespace mirel::session::testing_support {

namespace fs = std::filesystem;

Date dateAt(double seconds) {
  // 2025-03-01T14:05:09Z
  const auto base = std::chrono::sys_seconds(std::chrono::seconds(1740837909));
  // The cast truncates to the clock's tick, since system_clock counts whole ticks while `seconds`
  // may be fractional. Negative values give earlier instants: -86400 is the same time on 28
  // February.
  return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

TranscriptSegment makeSegment(double start, double end, std::string text, std::optional<std::int64_t> speaker,
                              std::optional<float> confidence) {
  TranscriptSegment s;
  s.id = base::Uuid::random();
  s.timestamp = dateAt(start);
  s.startTime = start;
  s.endTime = end;
  s.text = std::move(text);
  s.speakerId = speaker;
  s.confidence = confidence;
  return s;
}

Session makeFullSession() {
  Session s;
  s.id = base::Uuid::random();
  s.name = "Réunion d'équipe – 東京 / Q1";
  s.createdAt = dateAt(0.75);
  s.updatedAt = dateAt(125.5);
  s.audioSource = AudioSource::systemAudioAndMicrophone;
  s.segments = {makeSegment(0, 5.5, "Hello there", 0, 0.9f), makeSegment(5.5, 10.25, "Hi / hello", 1),
                makeSegment(10.25, 15, "Bye", 10, 0.25f)};
  // Moves the timestamp off the 5.5 s that startTime would give, so the two fields disagree and
  // neither can stand in for the other.
  s.segments[1].timestamp = dateAt(7.999);
  s.isRecording = false;
  s.videoFilePath = "/home/user/.local/share/Mirel/sessions/X/videos/screen.mp4";
  s.videoFolderPath = "/home/user/.local/share/Mirel/sessions/X/videos";
  s.screenshotFolderPath = "/home/user/.local/share/Mirel/sessions/X/screenshots";
  s.summary = "A summary\nwith two lines";
  s.summaryPromptRefinement = "Keep it short";
  s.tags = {"planning", "q1/q2", "éclair"};
  s.processingState = Session::ProcessingState::completed;
  s.processingStatus = "Finalizing...";
  s.audioFilePath = "/home/user/.local/share/Mirel/sessions/X.m4a";
  s.transcriptionModel = "openai_whisper-large-v3";
  s.userEdits = {Session::UserEdit::transcript, Session::UserEdit::name};
  s.speakerSegments = std::vector<SpeakerSegment>{{0, 0, 5.5}, {1, 5.5, 10.25}, {10, 10.25, 15}};
  s.speakerNames = {{0, "Ann"}, {1, "Bob"}, {10, "Zoë"}};
  s.speakerSentiments = {{"Ann", "positive"}, {"Bob", "neutral"}};
  return s;
}

void expectSameFields(const Session& e, const Session& a) {
  EXPECT_EQ(e.id, a.id);
  EXPECT_EQ(e.name, a.name);
  EXPECT_EQ(e.createdAt, a.createdAt);
  EXPECT_EQ(e.updatedAt, a.updatedAt);
  EXPECT_EQ(e.audioSource, a.audioSource);
  EXPECT_EQ(e.segments, a.segments);
  EXPECT_EQ(e.isRecording, a.isRecording);
  EXPECT_EQ(e.videoFilePath, a.videoFilePath);
  EXPECT_EQ(e.videoFolderPath, a.videoFolderPath);
  EXPECT_EQ(e.screenshotFolderPath, a.screenshotFolderPath);
  EXPECT_EQ(e.summary, a.summary);
  EXPECT_EQ(e.summaryPromptRefinement, a.summaryPromptRefinement);
  EXPECT_EQ(e.tags, a.tags);
  EXPECT_EQ(e.processingState, a.processingState);
  EXPECT_EQ(e.processingStatus, a.processingStatus);
  EXPECT_EQ(e.audioFilePath, a.audioFilePath);
  EXPECT_EQ(e.transcriptionModel, a.transcriptionModel);
  // ASSERT leaves only this helper, not the calling test. It has to stop here on a mismatch
  // because the loop below dereferences both optionals and indexes both vectors up to the expected
  // size.
  ASSERT_EQ(e.speakerSegments.has_value(), a.speakerSegments.has_value());
  if (e.speakerSegments) {
    ASSERT_EQ(e.speakerSegments->size(), a.speakerSegments->size());
    for (std::size_t i = 0; i < e.speakerSegments->size(); ++i) {
      EXPECT_EQ((*e.speakerSegments)[i].speakerId, (*a.speakerSegments)[i].speakerId);
      EXPECT_EQ((*e.speakerSegments)[i].startTime, (*a.speakerSegments)[i].startTime);
      EXPECT_EQ((*e.speakerSegments)[i].endTime, (*a.speakerSegments)[i].endTime);
    }
  }
  EXPECT_EQ(e.speakerNames, a.speakerNames);
  EXPECT_EQ(e.speakerSentiments, a.speakerSentiments);
  EXPECT_EQ(e.userEdits, a.userEdits);
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> result;
  std::error_code ec;
  // A folder that does not exist yields an empty map, so a snapshot can be taken before anything
  // was written.
  if (!fs::exists(folder, ec)) return result;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), folder).string();
    result[rel] = it->is_directory() ? "<dir>" : test::readFile(it->path());
  }
  return result;
}

Session readStored(const fs::path& file) {
  return decodeSession(base::inflateRaw(test::readFile(file), 1 << 26).bytes);
}

void writeCompressed(const fs::path& file, const std::string& json) {
  // StoreTest only names the sessions folder, so the first file written has to create it.
  fs::create_directories(file.parent_path());
  test::writeFile(file, base::deflateRaw(json));
}

std::string runPython(const std::string& script, const std::string& arg) {
  test::TempDir dir;
  const fs::path scriptFile = dir.path() / "check.py";
  test::writeFile(scriptFile, script);
  // 2>&1 sends stderr down the same pipe, so a Python traceback appears in the failure message and
  // in the returned text.
  const std::string command = "/usr/bin/python3 '" + scriptFile.string() + "' '" + arg + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Reading to the end first keeps the script from blocking on a full pipe; pclose then waits for
  // it, and 0 means a normal exit with code 0.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  return out;
}

StoreTest::StoreTest() : folder(temp.path() / "Mirel" / "sessions"), now(dateAt(0)) {
  mainQueue = std::make_shared<base::ManualMainQueue>();
  base::MainQueue::setShared(mainQueue);
}

StoreTest::~StoreTest() { base::MainQueue::setShared(nullptr); }

std::unique_ptr<SessionStore> StoreTest::makeStore() {
  SessionStore::Dependencies deps;
  // Asked at call time, so clearing folderAvailable affects a store that already exists. The
  // lambdas and deps.bus point into the fixture, which must therefore outlive the store.
  deps.sessionsDirectory = [this]() -> std::optional<fs::path> {
    if (!folderAvailable) return std::nullopt;
    return folder;
  };
  deps.now = [this] { return now; };
  deps.bus = &bus;
  return std::make_unique<SessionStore>(std::move(deps));
}

}  // namespace mirel::session::testing_support
