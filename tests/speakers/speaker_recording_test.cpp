// A recording with speaker detection through the private PulseAudio daemon:
// the controller prepares the real diarization service (models from the
// loopback hub) once, and each live segment carries its realtime speaker.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "../app_core/app_core_fakes.h"
#include "base/hashing.h"
#include "common/settings_keys.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/pipe_source.h"
#include "support_hub/fake_hub.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;

// Adds a real audio source to the application fixture, while the engine and post-processor stay
// scripted.
class SpeakerRecordingTest : public AppCoreTest {
 protected:
  void SetUp() override {
    if (!mirel::test::PipeSource::daemonPresent()) {
      GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures starts one)";
    }
    // The source is optional because it can only be built once the daemon is known to be there. A
    // skip or a failed assertion here keeps the test body from running.
    microphone.emplace();
    ASSERT_TRUE(microphone->loaded()) << microphone->error();
  }

  bool printedLine(const std::string& line) {
    std::lock_guard lock(printMutex);
    return std::find(diarizationLines.begin(), diarizationLines.end(), line) != diarizationLines.end();
  }

  std::optional<mirel::test::PipeSource> microphone;
  // Guards the printed lines, which the service may add from a thread other than the one searching
  // them.
  std::mutex printMutex;
  std::vector<std::string> diarizationLines;
};

TEST_F(SpeakerRecordingTest, LiveSegmentsCarryTheirRealtimeSpeaker) {
  mirel::test::TempDir generated;
  mirel::test::writeToneModels(generated.path());
  mirel::test::FakeHub hub;
  const auto segmentation = mirel::test::readFile(generated.path() / "segmentation.onnx");
  const auto embedding = mirel::test::readFile(generated.path() / "embedding.onnx");
  hub.addRepo("test-org/speakers", {{"segmentation.onnx", segmentation}, {"embedding.onnx", embedding}});
  speakers::SherpaToolkitOptions options;
  options.hub.endpoint = hub.url();
  options.numThreads = 2;
  // Name serves both as the path in the repository and as the local file name, unlike a repository
  // that keeps its models in subfolders.
  for (const auto& [name, bytes] : {std::pair{"segmentation.onnx", segmentation}, {"embedding.onnx", embedding}}) {
    options.files.push_back({"test-org/speakers", hub.commitOf("test-org/speakers"), name, base::sha256Hex(bytes),
                             bytes.size(), name});
  }
  speakers::ToolkitDiarizationService::Dependencies service;
  service.toolkit = speakers::makeSherpaToolkit(options);
  service.settings = &settings;
  service.bus = &bus;
  service.queue = queue.get();
  service.print = [this](std::string_view line) {
    std::lock_guard lock(printMutex);
    diarizationLines.emplace_back(line);
  };
  // Shared, because the test goes on using the service after handing it to the delegate.
  auto diarization = std::make_shared<speakers::ToolkitDiarizationService>(std::move(service));

  settings.setBool(keys::speakerDetectionEnabled, true);
  settings.setBool(keys::hallucinationFilterEnabled, false);
  realCapture = true;
  auto deps = fakeDependencies();
  deps.speakerDiarizationService = diarization;
  delegate = AppDelegate::create(std::move(deps));
  delegate->applicationDidFinishLaunching();
  settle();
  if (!engine()->isReady()) engine()->markReady();

  // The download shows in the delegate's panel until it has finished.
  hub.setFileBehaviour("test-org/speakers", "embedding.onnx", mirel::test::FakeHub::Behaviour::hold);
  // Preparation blocks until the download ends, so it runs on its own thread while this one pumps
  // the queue that delivers the notices.
  auto preparing = std::async(std::launch::async, [&] { diarization->prepareModels(); });
  ASSERT_TRUE(pump([&] {
    return downloadOverlay->shown && downloadOverlay->status == "Downloading speaker detection models..." &&
           downloadOverlay->progress == 0.5;
  }));
  hub.release();
  preparing.get();
  ASSERT_TRUE(pump([&] { return !downloadOverlay->shown; }));

  for (const char* text : {"one", "two", "three", "four"}) engine()->scriptText(text);

  for (int recording = 0; recording < 2; ++recording) {
    SCOPED_TRACE(recording);
    {
      // The lines of the first recording are dropped; otherwise the wait for the prepared session
      // below would find the old line and return at once.
      std::lock_guard lock(printMutex);
      diarizationLines.clear();
    }
    if (recording == 1) {
      for (const char* text : {"five", "six"}) engine()->scriptText(text);
    }
    delegate->startRecording();
    ASSERT_EQ(delegate->recordingState(), AppDelegate::RecordingState::recording);
    const auto id = *delegate->transcriptState()->sessionId.get();
    // Audio must not start before the session is ready, or the first chunk could go without a
    // speaker or be numbered by the session before.
    ASSERT_TRUE(pump([&] { return printedLine("[Diarization] Realtime diarization session prepared and ready"); }));

    using mirel::test::kToneA;
    using mirel::test::kToneB;
    // One tone of five seconds for each expected segment.
    const std::vector<double> plan = recording == 0 ? std::vector<double>{kToneA, kToneA, kToneB, kToneA}
                                                    : std::vector<double>{kToneB, kToneA};
    auto audio = mirel::test::tones(plan, 5.0);
    // One more second of the last voice carries the audio past the final five-second border. For
    // four tones that makes 21 s written, and the wait below ends at 20.5 s.
    const auto tail = mirel::test::tone(plan.back(), 1.0);
    audio.insert(audio.end(), tail.begin(), tail.end());
    // Written from a second thread, so that this one can keep pumping while the audio plays.
    std::thread writer([&] { EXPECT_TRUE(microphone->write(audio)); });
    const double length = 5.0 * double(plan.size()) + 0.5;
    const bool heard = pump([&] { return delegate->recordingPosition() >= length; });
    // The result is checked after the join: an assertion that returned earlier would destroy a
    // running thread, which ends the whole process.
    writer.join();
    ASSERT_TRUE(heard);
    ASSERT_TRUE(pump([&] { return store->loadSession(id)->segments.size() == plan.size(); }));
    delegate->stopRecordingAndFinalize();
    ASSERT_TRUE(pump([&] { return postProcessor->jobs.size() == std::size_t(recording + 1); }));

    const auto session = store->loadSession(id);
    std::vector<std::optional<common::SpeakerId>> speakers;
    for (const auto& s : session->segments) speakers.push_back(s.speakerId);
    // Ids follow the order of hearing within one recording. The second starts with the other tone,
    // which was 1 before and is now 0, so no numbering carries over.
    const std::vector<std::optional<common::SpeakerId>> expected =
        recording == 0 ? std::vector<std::optional<common::SpeakerId>>{0, 0, 1, 0}
                       : std::vector<std::optional<common::SpeakerId>>{0, 1};
    EXPECT_EQ(speakers, expected);
  }
  // The models were fetched and loaded by the first recording only.
  EXPECT_EQ(hub.fileRequests().size(), 2u);
  EXPECT_EQ(diarization->state().kind, speakers::SpeakerDiarizationService::State::Kind::ready);
}

}  // namespace
}  // namespace mirel::app::test
