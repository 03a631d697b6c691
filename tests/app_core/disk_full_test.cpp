// A recording onto a full disk: the sessions folder is a 2 MB tmpfs of the
// test's own (mounting needs root, as the suite has in CI), which the
// recording's journal fills about 32 s in. One notice names the full disk,
// the live panel says the recording is in memory only, and what was captured
// reaches the audio file once the tmpfs is grown: at the stop, or by the
// retry when the stop came while the disk was still full.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app_core_fakes.h"
#include "audio/audio_utils.h"
#include "session/recording_journal.h"
#include "session/transcript_state.h"

namespace mirel::app::test {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;

class DiskFullTest : public AppCoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (the CI runs the suite as root)";
    if (::mount("tmpfs", sessions().c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    settings.setBool(keys::saveSessionAudio, true);
  }
  ~DiskFullTest() override {
    delegate.reset();
    if (mounted_) ::umount2(sessions().c_str(), MNT_DETACH);
  }
  fs::path sessions() const { return home.dataHome() / "Mirel" / "sessions"; }
  void grow() { ASSERT_EQ(::mount("tmpfs", sessions().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0755"), 0) << std::strerror(errno); }

  // Feeds `seconds` of a slow ramp, so the audio file's content can be told apart from silence.
  void feed(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) deliver(block(0.1f + 0.001f * static_cast<float>(i % 100)));
  }
  std::size_t diskFullNotices() const {
    std::size_t n = 0;
    for (const auto& [title, body] : notifications->shown)
      if (body.find("The disk is full") != std::string::npos) ++n;
    return n;
  }
  // What is on disk, read by a store of its own.
  std::optional<session::Session> reread(const base::Uuid& id) {
    session::SessionStore::Dependencies d;
    const auto folder = sessions();
    d.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    d.bus = &bus;
    session::SessionStore fresh(d);
    return fresh.loadSession(id);
  }
  void expectWholeAudio(const base::Uuid& id, std::size_t samples) {
    const auto stored = reread(id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->isRecording);
    ASSERT_TRUE(stored->audioFilePath);
    const auto audio = audio::AudioUtils::loadAudioFile(*stored->audioFilePath);
    ASSERT_TRUE(audio);
    EXPECT_NEAR(static_cast<double>(audio->size()), static_cast<double>(samples), 1600.0);
    EXPECT_FALSE(fs::exists(sessions() / session::RecordingJournal::fileName(id))) << "the journal went after the file";
  }

  // Records `seconds` onto the full disk and stops: the audio file does not fit.
  base::Uuid stopOnTheFullDisk(int seconds) {
    startRecordingReady();
    const auto id = *delegate->transcriptState()->sessionId.get();
    feed(seconds);
    pump([&] { return diskFullNotices() == 1; });
    delegate->stopRecordingAndFinalize();
    // The writer's failure reaches the main queue once it tried.
    pump([&] { return delegate->unsavedAudioSeconds() > 0; });
    settle();
    EXPECT_FALSE(store->loadSession(id)->audioFilePath) << "the audio file did not fit";
    unsaved = delegate->unsavedAudioSeconds();
    EXPECT_GT(unsaved, 1.0) << "the journal filled the disk before the end";
    EXPECT_LT(unsaved, seconds) << "what the journal holds is not counted";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", unsaved);
    unsavedText = text;
    return id;
  }
  // Asks to quit; the question names the audio at stake and offers both ways.
  void askToQuit() {
    delegate->quitWaitChanged = [this](AppDelegate::QuitWait wait, double seconds) {
      waits.push_back(wait);
      EXPECT_DOUBLE_EQ(seconds, unsaved);
    };
    delegate->requestQuit([this] { ++quits; });
    ASSERT_EQ(alerts->requests.size(), 1u);
    const auto& asked = alerts->requests.front();
    EXPECT_NE(asked.informativeText.find(unsavedText + " s of recorded audio could not be saved because the disk is full"),
              std::string::npos)
        << asked.informativeText;
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Wait for Space", "Quit Anyway"}));
    EXPECT_EQ(asked.cancelButton, std::optional<std::size_t>(0)) << "closing the question keeps the audio";
    EXPECT_GE(log->count("popover.show"), 1u);
  }

  bool mounted_ = false;
  double unsaved = 0;
  std::string unsavedText;
  std::vector<AppDelegate::QuitWait> waits;
  int quits = 0;
};

TEST_F(DiskFullTest, TheFullDiskIsSaidAndTheWholeRecordingIsSavedAtStopOnceSpaceReturns) {
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  feed(60);
  pump([&] { return diskFullNotices() == 1; });
  EXPECT_TRUE(delegate->transcriptState()->isKeptInMemoryOnly.get()) << "the live panel says so";
  EXPECT_EQ(delegate->allAudioSamples().size(), 60u * 16000u) << "the recording went on in memory";
  EXPECT_EQ(delegate->recordingState(), AppDelegate::RecordingState::recording);

  grow();
  delegate->stopRecordingAndFinalize();
  EXPECT_FALSE(store->loadSession(id)->isRecording);
  pump([&] { return store->loadSession(id)->audioFilePath.has_value(); });
  settle();
  expectWholeAudio(id, 60u * 16000u);
  EXPECT_EQ(diskFullNotices(), 1u) << "one notice for the episode";
  EXPECT_FALSE(delegate->transcriptState()->isKeptInMemoryOnly.get());
}

TEST_F(DiskFullTest, AStopOnTheFullDiskIsSavedByTheRetryWhenSpaceReturns) {
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  feed(40);
  pump([&] { return diskFullNotices() == 1; });
  delegate->stopRecordingAndFinalize();
  settle();
  // Not shown as recording while the application runs, whatever the file says.
  EXPECT_FALSE(store->loadSession(id)->isRecording);
  EXPECT_FALSE(store->loadSession(id)->audioFilePath) << "the audio file did not fit";
  // Nothing fits yet: the retries leave everything in memory.
  queue->advance(std::chrono::seconds(10));
  settle();
  EXPECT_FALSE(store->loadSession(id)->audioFilePath);

  grow();
  queue->advance(std::chrono::seconds(10));
  pump([&] { return store->loadSession(id)->audioFilePath.has_value(); });
  settle();
  expectWholeAudio(id, 40u * 16000u);
  EXPECT_EQ(diskFullNotices(), 1u);
  EXPECT_EQ(notifications->shown.size(), 1u);
}

// A quit while the disk still refuses audio that no journal holds: the
// user is told how much and chooses. Waiting saves the whole recording once
// space returns, then quits; quitting anyway says what was lost.
TEST_F(DiskFullTest, AQuitOnTheFullDiskThatWaitsForSpaceSavesTheWholeRecordingFirst) {
  const auto id = stopOnTheFullDisk(40);
  alerts->answers = {0};
  askToQuit();
  EXPECT_EQ(waits, (std::vector<AppDelegate::QuitWait>{AppDelegate::QuitWait::askingAboutFullDisk,
                                                       AppDelegate::QuitWait::waitingForSpace}));
  EXPECT_EQ(delegate->quitWait(), AppDelegate::QuitWait::waitingForSpace);
  // Still full: nothing quits.
  queue->advance(std::chrono::seconds(3));
  settle();
  EXPECT_EQ(quits, 0);
  grow();
  queue->advance(std::chrono::seconds(1));
  pump([&] { return quits == 1; });
  expectWholeAudio(id, 40u * 16000u);
  delegate->applicationWillTerminate();
  EXPECT_EQ(alerts->requests.size(), 1u) << "asked once";
  EXPECT_EQ(notifications->shown.size(), 1u) << "only the full disk's notice: nothing was lost";
}

TEST_F(DiskFullTest, AQuitOnTheFullDiskThatDoesNotWaitSaysWhatIsLost) {
  stopOnTheFullDisk(40);
  alerts->answers = {1};
  askToQuit();
  EXPECT_EQ(quits, 1);
  delegate->applicationWillTerminate();
  ASSERT_EQ(notifications->shown.size(), 2u);
  EXPECT_EQ(notifications->shown.back().first, "Recording Not Saved");
  EXPECT_EQ(notifications->shown.back().second.rfind(unsavedText + " s of recorded audio", 0), 0u)
      << notifications->shown.back().second;
}

// The journal starts over once space returns mid-recording, so a crash after
// that loses nothing of what was kept in memory meanwhile.
TEST_F(DiskFullTest, TheJournalResumesWithEverythingKeptWhenSpaceReturnsMidRecording) {
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  feed(40);
  pump([&] { return diskFullNotices() == 1; });
  grow();
  queue->advance(std::chrono::seconds(10));
  pump([&] { return !delegate->transcriptState()->isKeptInMemoryOnly.get(); });
  feed(5);
  const auto journal = sessions() / session::RecordingJournal::fileName(id);
  pump([&] { return fs::file_size(journal) == session::RecordingJournal::kHeaderBytes + 45u * 16000u * sizeof(float); });
  EXPECT_EQ(session::RecordingJournal::read(journal), delegate->allAudioSamples());
  delegate->stopRecordingAndFinalize();
  pump([&] { return store->loadSession(id)->audioFilePath.has_value(); });
  settle();
  expectWholeAudio(id, 45u * 16000u);
}

}  // namespace
}  // namespace mirel::app::test
