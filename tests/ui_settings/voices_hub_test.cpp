// A voice profile recorded from the pipe microphone and saved through the
// real diarization service, its tiny tone models served by the loopback
// model hub: one profile whose embedding is the model's and whose WAV and
// duration agree, also while another preparation of the models is in
// flight.
#include <gtest/gtest.h>

#include <thread>

#include "base/hashing.h"
#include "desktop_test_support.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/pipe_source.h"
#include "support_hub/fake_hub.h"
#include "ui/settings/audio_tab_view_model.h"
#include "voices_fixture.h"

namespace mirel::ui::settings::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VoicesHub : public VoicesFixture {};

TEST_F(VoicesHub, FourSecondsOfPipeToneBecomeOneProfileThroughTheRealService) {
  if (!std::getenv("PULSE_SERVER") || !mirel::test::PipeSource::daemonPresent()) {
    GTEST_SKIP() << "no PulseAudio daemon (scripts/ci/start-fixtures starts one)";
  }
  mirel::test::TempDir generated;
  mirel::test::writeToneModels(generated.path());
  const std::string segmentation = mirel::test::readFile(generated.path() / "segmentation.onnx");
  const std::string embedding = mirel::test::readFile(generated.path() / "embedding.onnx");
  mirel::test::FakeHub hub;
  hub.addRepo("test-org/segmentation", {{"model.onnx", segmentation}});
  hub.addRepo("test-org/embeddings", {{"tone.onnx", embedding}});
  speakers::SherpaToolkitOptions options;
  options.files = {
      {"test-org/segmentation", hub.commitOf("test-org/segmentation"), "model.onnx", base::sha256Hex(segmentation),
       segmentation.size(), "segmentation.onnx"},
      {"test-org/embeddings", hub.commitOf("test-org/embeddings"), "tone.onnx", base::sha256Hex(embedding),
       embedding.size(), "embedding.onnx"},
  };
  options.hub.endpoint = hub.url();
  options.numThreads = 1;
  speakers::ToolkitDiarizationService::Dependencies deps;
  deps.toolkit = speakers::makeSherpaToolkit(options);
  deps.settings = &store;
  deps.bus = &bus;
  deps.queue = queue.get();
  deps.print = [](std::string_view) {};
  auto real = std::make_shared<speakers::ToolkitDiarizationService>(std::move(deps));
  adjustWindow = [this, real, previous = adjustWindow](SettingsViewModel::Dependencies& d) {
    previous(d);
    d.diarization = real;
    d.makeVoiceCapture = {};
  };

  mirel::test::PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  voices().openAddProfileSheet();
  auto& sheet = *voices().addProfileSheet();
  sheet.setProfileName("Tone");
  sheet.toggleRecording();
  ASSERT_TRUE(sheet.isRecording()) << window->errorMessage().toStdString();
  {
    mirel::test::PipeMicrophone mic(source.fifo().c_str(), mirel::test::tone(mirel::test::kToneA, 4.5));
    ASSERT_TRUE(waitFor([&] { return sheet.sampleCount() >= 64000; }, std::chrono::seconds(20)));
    sheet.toggleRecording();
  }
  queue->runPending();
  const int n = sheet.sampleCount();
  ASSERT_TRUE(sheet.canSave());
  // Switching speaker detection on starts a preparation of its own; the
  // save's preparation waits for that one instead of racing it.
  store.setBool(common::keys::speakerDetectionEnabled, false);
  window->audio()->setSpeakerDetectionEnabled(true);
  sheet.saveVoiceProfile();
  ASSERT_TRUE(waitFor([&] { return !profiles->profiles().empty() || window->showError(); }, std::chrono::seconds(90)));
  ASSERT_FALSE(window->showError()) << window->errorMessage().toStdString();
  ASSERT_EQ(profiles->profiles().size(), 1u);
  const auto& p = profiles->profiles().front();
  const auto wav = profiles->audioFileURL(p);
  ASSERT_TRUE(wav);
  const auto stored = audio::AudioUtils::loadWAVSamples(*wav);
  ASSERT_TRUE(stored);
  EXPECT_EQ(static_cast<int>(stored->size()), n);
  EXPECT_DOUBLE_EQ(p.audioDuration, n / 16000.0);
  // The model's own answer for the stored sample: same dimension.
  const auto again = real->extractEmbedding(*stored);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(p.embedding.size(), again.size());
  EXPECT_EQ(p.embedding.size(), 80u) << "the tiny tone model's dimension";
}

}  // namespace
}  // namespace mirel::ui::settings::test
