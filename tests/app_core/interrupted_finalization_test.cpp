// A kill while a stopped recording was "Finalizing..." left its last seconds
// untranscribed. At the next start the session is marked, and once the
// engine is ready with the model the session was recorded with, the audio
// after its last segment goes through the post-processor again; a session
// of another model keeps its mark for a re-transcription.
#include <gtest/gtest.h>

#include "app_core_fakes.h"
#include "audio/audio_utils.h"
#include "base/compression.h"
#include "session/session_coding.h"

namespace mirel::app::test {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;
using State = session::Session::ProcessingState;

class InterruptedFinalization : public AppCoreTest {
 protected:
  fs::path sessions() const { return home.dataHome() / "Mirel" / "sessions"; }

  // A stopped session as a kill left it: transcribed up to `transcribed`
  // seconds of `seconds` of audio, with the given processing status.
  session::Session stored(const std::string& model, const std::string& status, double transcribed, int seconds) {
    session::Session s;
    s.id = base::Uuid::random();
    s.name = status + " " + model;
    s.createdAt = s.updatedAt = clock;
    s.audioSource = session::AudioSource::microphone;
    s.isRecording = false;
    s.transcriptionModel = model;
    s.processingState = State::processing;
    s.processingStatus = status;
    session::TranscriptSegment segment;
    segment.id = base::Uuid::random();
    segment.timestamp = clock;
    segment.startTime = 0;
    segment.endTime = transcribed;
    segment.text = "what was heard";
    s.segments.push_back(segment);
    const fs::path audio = sessions() / (s.id.toString() + ".m4a");
    audio::AudioUtils::saveAsM4A(std::vector<float>(static_cast<std::size_t>(seconds) * 16000, 0.1f), audio);
    s.audioFilePath = audio.string();
    mirel::test::writeFile(sessions() / (s.id.toString() + ".json.gz"), base::deflateRaw(session::encodeSession(s)));
    return s;
  }
  // The store the next start reads.
  void restartStore() {
    session::SessionStore::Dependencies deps;
    const auto folder = sessions();
    deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    deps.now = [this] { return clock; };
    deps.bus = &bus;
    store = std::make_unique<session::SessionStore>(deps);
  }
};

TEST_F(InterruptedFinalization, TheTailIsTranscribedWithTheSessionsModelOnceItIsReady) {
  settings.setString(keys::selectedModel, "my-model");
  const auto killed = stored("my-model", "Finalizing...", 5.0, 8);
  const auto otherModel = stored("another-model", "Finalizing...", 2.0, 4);
  const auto diarizing = stored("my-model", "Speaker Detection...", 8.0, 8);
  restartStore();
  auto status = [&](const session::Session& s) { return store->loadSession(s.id)->processingStatus; };
  EXPECT_EQ(status(killed), "Transcript incomplete");
  EXPECT_EQ(status(otherModel), "Transcript incomplete");
  EXPECT_EQ(status(diarizing), std::nullopt) << "its tail was transcribed before the kill";

  build();
  delegate->applicationDidFinishLaunching();
  pump([&] { return !postProcessor->jobs.empty(); });
  settle();
  ASSERT_EQ(postProcessor->jobs.size(), 1u);
  const auto& job = postProcessor->jobs.front();
  EXPECT_EQ(job.sessionId, killed.id);
  EXPECT_DOUBLE_EQ(job.tailStartTime, 5.0);
  // The three seconds after the last segment, as the audio file gives them back.
  EXPECT_NEAR(static_cast<double>(job.tail.size()), 3.0 * 16000, 1600.0);
  EXPECT_EQ(job.engine, delegate->transcriptionEngine());
  EXPECT_FALSE(job.diarizationAudio);
  EXPECT_EQ(status(otherModel), "Transcript incomplete") << "left for a re-transcription";

  // The engine turning ready again does not hand the same tail over twice.
  engine()->markReady();
  settle();
  EXPECT_EQ(postProcessor->jobs.size(), 1u);
}

TEST_F(InterruptedFinalization, WithoutAReadyModelTheMarkStays) {
  settings.setString(keys::selectedModel, "none");
  const auto killed = stored("none", "Finalizing...", 1.0, 3);
  restartStore();
  build();
  delegate->applicationDidFinishLaunching();
  settle();
  EXPECT_TRUE(postProcessor->jobs.empty());
  EXPECT_EQ(store->loadSession(killed.id)->processingStatus, "Transcript incomplete");
  EXPECT_EQ(store->loadSession(killed.id)->processingState, State::none);
}

}  // namespace
}  // namespace mirel::app::test
