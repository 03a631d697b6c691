// Recordings an earlier run left open: the journal's format, and the
// launch-time recovery that closes them and rebuilds their audio as M4A.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/audio_utils.h"
#include "session/recording_journal.h"
#include "session/session_coding.h"
#include "session_test_support.h"

namespace mirel::session {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::vector<float> tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = 0.25f * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000);
  return samples;
}

TEST(RecordingJournal, NamesReadsBackWholeSamplesAndRefusesOtherFiles) {
  test::TempDir temp;
  const base::Uuid id = base::Uuid::random();
  EXPECT_EQ(RecordingJournal::fileName(id), id.toString() + ".recording");
  EXPECT_EQ(RecordingJournal::idOf(RecordingJournal::fileName(id)), id);
  std::string lower = id.toString();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& name :
       std::vector<std::string>{lower + ".recording", id.toString() + ".json.gz", "notes.recording", ".recording"}) {
    EXPECT_FALSE(RecordingJournal::idOf(name)) << name;
  }

  const fs::path path = temp.path() / RecordingJournal::fileName(id);
  const auto first = tone(1600), second = tone(800);
  {
    RecordingJournal journal(path);
    journal.append(first);
    journal.append(second);
    journal.sync();
    EXPECT_EQ(journal.samplesWritten(), 2400u);
  }
  EXPECT_EQ(fs::file_size(path), RecordingJournal::kHeaderBytes + 2400 * sizeof(float));
  // A kill in the middle of a write leaves part of a sample: it is dropped.
  {
    std::string bytes = test::readFile(path);
    bytes += std::string("\x01\x02", 2);
    test::writeFile(path, bytes);
  }
  auto samples = RecordingJournal::read(path);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 2400u);
  EXPECT_EQ(std::vector<float>(samples->begin(), samples->begin() + 1600), first);
  EXPECT_EQ(std::vector<float>(samples->begin() + 1600, samples->end()), second);

  const std::vector<std::pair<std::string, std::string>> notJournals = {
      {"empty", ""},
      {"short header", "MIRELREC"},
      {"other magic", std::string("RIFFxxxx\x01\0\0\0\x80\x3e\0\0", 16)},
      {"other rate", std::string("MIRELREC\x01\0\0\0\x44\xac\0\0", 16)},
  };
  for (const auto& [what, bytes] : notJournals) {
    test::writeFile(path, bytes);
    EXPECT_FALSE(RecordingJournal::read(path)) << what;
  }
  EXPECT_FALSE(RecordingJournal::read(temp.path() / "missing.recording"));
}

class SessionRecovery : public StoreTest {
 protected:
  Session storedRecording(std::string name, double createdAt) {
    Session s = makeFullSession();
    s.name = std::move(name);
    s.createdAt = dateAt(createdAt);
    s.updatedAt = dateAt(createdAt + 5);
    s.isRecording = true;
    s.audioFilePath.reset();
    s.processingState = Session::ProcessingState::none;
    s.processingStatus.reset();
    writeCompressed(file(s), encodeSession(s));
    return s;
  }
  void writeJournal(const base::Uuid& id, const std::vector<float>& samples) {
    RecordingJournal journal(file(id, ".recording"));
    journal.append(samples);
  }
  // Runs the main queue until `done` or the time runs out.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (mainQueue->runPending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(SessionRecovery, ClosesOpenRecordingsRebuildsJournaledAudioAndLeavesOrphansAlone) {
  fs::create_directories(folder);
  const Session journaled = storedRecording("Weekly sync", 100);
  const Session plain = storedRecording("No audio kept", 50);
  Session damaged = storedRecording("Damaged journal", 10);
  const auto samples = tone(3 * 16000 + 123);
  writeJournal(journaled.id, samples);
  test::writeFile(file(damaged, ".recording"), "not a journal");
  const base::Uuid orphan = base::Uuid::random();
  writeJournal(orphan, tone(1600));
  const std::string orphanBytes = test::readFile(file(orphan, ".recording"));

  auto store = makeStore();
  // Loading alone repairs nothing: another reader of the folder must not
  // close a recording that is still running.
  EXPECT_TRUE(store->sessions()[0].isRecording);
  std::vector<Session> recovered;
  store->recoverInterruptedRecordings([&](const Session& s) { recovered.push_back(s); });

  // Closed at once, before any audio comes back; updatedAt kept.
  for (const Session& s : store->sessions()) EXPECT_FALSE(s.isRecording) << s.name;
  for (const Session& s : {journaled, plain, damaged}) {
    const Session onDisk = readStored(file(s));
    EXPECT_FALSE(onDisk.isRecording) << s.name;
    EXPECT_EQ(onDisk.updatedAt, s.updatedAt) << s.name;
  }
  EXPECT_EQ(logs.count("Closed 3 sessions left recording by an earlier run"), 1u);

  ASSERT_TRUE(pumpUntil([&] { return !recovered.empty(); }));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].id, journaled.id);
  EXPECT_EQ(recovered[0].name, "Weekly sync");
  const fs::path audio = folder / (journaled.id.toString() + ".m4a");
  EXPECT_EQ(recovered[0].audioFilePath, audio.string());
  const Session onDisk = readStored(file(journaled));
  EXPECT_EQ(onDisk.audioFilePath, audio.string());
  EXPECT_FALSE(onDisk.isRecording);
  // The transcript saved while recording stays as it was.
  ASSERT_EQ(onDisk.segments.size(), journaled.segments.size());
  for (std::size_t i = 0; i < onDisk.segments.size(); ++i) EXPECT_EQ(onDisk.segments[i].text, journaled.segments[i].text);
  EXPECT_FALSE(fs::exists(file(journaled, ".recording")));
  auto decoded = audio::AudioUtils::loadAudioFile(audio);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(static_cast<double>(decoded->size()) / 16000.0, 3.0, 0.1);
  EXPECT_EQ(logs.countContaining("Recovered an interrupted recording: session " + journaled.id.toString()), 1u);

  // Neither the damaged journal nor the orphan is touched.
  mainQueue->runPending();
  EXPECT_EQ(test::readFile(file(damaged, ".recording")), "not a journal");
  EXPECT_EQ(logs.count("Recording journal " + damaged.id.toString() + ".recording cannot be read; left as it is"), 1u);
  EXPECT_EQ(test::readFile(file(orphan, ".recording")), orphanBytes);
  EXPECT_EQ(logs.count("Recording journal " + orphan.toString() + ".recording belongs to no session; left as it is"), 1u);
  EXPECT_FALSE(fs::exists(folder / (plain.id.toString() + ".m4a")));
  EXPECT_FALSE(readStored(file(damaged)).audioFilePath);

  // A second launch finds nothing more to do.
  recovered.clear();
  auto again = makeStore();
  again->recoverInterruptedRecordings([&](const Session& s) { recovered.push_back(s); });
  mainQueue->runPending();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mainQueue->runPending();
  EXPECT_TRUE(recovered.empty());
}

TEST_F(SessionRecovery, AFailedRebuildKeepsTheJournalAndAnEmptyOneIsRemoved) {
  fs::create_directories(folder);
  const Session failing = storedRecording("Disk full", 20);
  const Session empty = storedRecording("Killed at once", 10);
  writeJournal(failing.id, tone(16000));
  writeJournal(empty.id, {});
  const std::string journalBytes = test::readFile(file(failing, ".recording"));

  SessionStore::Dependencies deps;
  deps.sessionsDirectory = [this] { return std::optional<fs::path>(folder); };
  deps.now = [this] { return now; };
  deps.bus = &bus;
  deps.saveAsM4A = [](std::span<const float>, const fs::path&) { throw std::runtime_error("No space left on device"); };
  SessionStore store(deps);
  int recovered = 0;
  store.recoverInterruptedRecordings([&](const Session&) { ++recovered; });
  ASSERT_TRUE(pumpUntil([&] {
    return logs.countContaining("Failed to rebuild the audio of session") == 1 &&
           logs.countContaining("held no audio; removed") == 1;
  }));
  EXPECT_EQ(logs.count("Failed to rebuild the audio of session " + failing.id.toString() +
                       ": No space left on device; its journal is kept"),
            1u);
  EXPECT_EQ(test::readFile(file(failing, ".recording")), journalBytes);
  EXPECT_FALSE(fs::exists(file(empty, ".recording")));
  EXPECT_EQ(recovered, 0);
  EXPECT_FALSE(readStored(file(failing)).audioFilePath);
  EXPECT_FALSE(readStored(file(failing)).isRecording);
}

TEST_F(SessionRecovery, DeletingASessionTakesItsJournal) {
  fs::create_directories(folder);
  const Session s = storedRecording("Gone", 0);
  writeJournal(s.id, tone(160));
  auto store = makeStore();
  store->deleteSession(s.id);
  EXPECT_FALSE(fs::exists(file(s, ".recording")));
  EXPECT_FALSE(fs::exists(file(s)));
}

// A quit or a kill between the audio file's rename and the link in its
// session: the next launch links the whole M4A that lies beside it. A
// journal, when there is one, is rebuilt instead; a half-written temporary or
// a link is never taken. An audio import left with neither audio nor text
// (killed while its audio was written) is removed; one with text stays.
TEST_F(SessionRecovery, LinksAnUnnamedM4aBesideItsSessionAndRemovesEmptyImports) {
  fs::create_directories(folder);
  auto stopped = [&](std::string name, double at, AudioSource source, bool withText) {
    Session s = storedRecording(std::move(name), at);
    s.isRecording = false;
    s.audioSource = source;
    if (!withText) s.segments.clear();
    writeCompressed(file(s), encodeSession(s));
    return s;
  };
  auto writeM4a = [&](const base::Uuid& id, double seconds) {
    audio::AudioUtils::saveAsM4A(tone(static_cast<std::size_t>(seconds * 16000)), folder / (id.toString() + ".m4a"));
  };
  const Session quitAfterStop = stopped("Quit after stop", 100, AudioSource::microphone, true);
  writeM4a(quitAfterStop.id, 2);
  const Session journaled = stopped("Journal is newer", 90, AudioSource::microphone, true);
  writeM4a(journaled.id, 1);
  writeJournal(journaled.id, tone(3 * 16000));
  const Session halfWritten = stopped("Half written", 80, AudioSource::microphone, true);
  test::writeFile(folder / ("." + halfWritten.id.toString() + ".m4a.tmp-1a2b3c"), "partial");
  const Session linked = stopped("Linked elsewhere", 70, AudioSource::microphone, true);
  test::writeFile(temp.path() / "elsewhere.m4a", "not ours");
  fs::create_symlink(temp.path() / "elsewhere.m4a", folder / (linked.id.toString() + ".m4a"));
  const Session emptyImport = stopped("Audio Import", 60, AudioSource::audioImport, false);
  const Session importWithText = stopped("Imported then typed", 50, AudioSource::audioImport, true);
  const Session importedWhole = stopped("Imported whole", 40, AudioSource::audioImport, false);
  writeM4a(importedWhole.id, 1);

  auto store = makeStore();
  store->recoverInterruptedRecordings(nullptr);
  ASSERT_TRUE(pumpUntil([&] { return readStored(file(journaled)).audioFilePath.has_value(); }));

  const auto audioOf = [&](const Session& s) { return (folder / (s.id.toString() + ".m4a")).string(); };
  EXPECT_EQ(readStored(file(quitAfterStop)).audioFilePath, audioOf(quitAfterStop));
  EXPECT_EQ(readStored(file(importedWhole)).audioFilePath, audioOf(importedWhole));
  EXPECT_EQ(readStored(file(journaled)).audioFilePath, audioOf(journaled));
  auto rebuilt = audio::AudioUtils::loadAudioFile(audioOf(journaled));
  ASSERT_TRUE(rebuilt);
  EXPECT_NEAR(static_cast<double>(rebuilt->size()) / 16000.0, 3.0, 0.1) << "the journal's audio, not the older file";
  EXPECT_FALSE(readStored(file(halfWritten)).audioFilePath);
  EXPECT_FALSE(readStored(file(linked)).audioFilePath);
  EXPECT_EQ(test::readFile(temp.path() / "elsewhere.m4a"), "not ours");
  EXPECT_FALSE(fs::exists(file(emptyImport)));
  EXPECT_FALSE(store->loadSession(emptyImport.id));
  EXPECT_TRUE(fs::exists(file(importWithText)));
  EXPECT_FALSE(readStored(file(importWithText)).audioFilePath);
  EXPECT_EQ(logs.countContaining("Removed the empty audio import session " + emptyImport.id.toString()), 1u);
  EXPECT_EQ(logs.countContaining("Linked the audio file"), 2u);
}

}  // namespace
}  // namespace mirel::session
