// Switching speaker detection on with the real diarization service, its
// models served by the loopback model hub: the download states reach the
// bus, the service ends ready and the window raises no alert.
#include <gtest/gtest.h>

#include "base/hashing.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "settings_fixture.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support_hub/fake_hub.h"
#include "ui/settings/audio_tab_view_model.h"

namespace mirel::ui::settings::test {
namespace {

using Phase = speakers::DiarizationDownloadState::Phase;

class SpeakerDetectionHub : public SettingsFixture {};

TEST_F(SpeakerDetectionHub, SwitchingOnDownloadsTheModelsAndLeavesTheServiceReadyWithoutAnAlert) {
  mirel::test::TempDir generated;
  // The models are written to disk and read back as strings, so the same bytes can be served by
  // the hub, hashed and measured below.
  mirel::test::writeToneModels(generated.path());
  const std::string segmentation = mirel::test::readFile(generated.path() / "segmentation.onnx");
  const std::string embedding = mirel::test::readFile(generated.path() / "embedding.onnx");
  mirel::test::FakeHub hub;
  hub.addRepo("test-org/segmentation", {{"model.onnx", segmentation}});
  hub.addRepo("test-org/embeddings", {{"tone.onnx", embedding}});

  speakers::SherpaToolkitOptions options;
  // Each entry gives the repository, its commit, the name on the hub, the digest, the size and the
  // local name. The repositories are added to the hub first because commitOf is asked about them
  // here, and digest and size come from the very strings that are served.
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
  auto service = std::make_shared<speakers::ToolkitDiarizationService>(std::move(deps));

  // The observer is in place before the switch is turned on, otherwise the first phase could be
  // missed and the check on phases.front() would fail.
  std::vector<Phase> phases;
  auto token = bus.addObserver(common::Constants::diarizationDownloadStateDidChange, [&](const base::Event& e) {
    if (auto* s = e.objectAs<speakers::DiarizationDownloadState>()) phases.push_back(s->phase);
  });

  // Detection starts switched off in the store, so turning it on through the window is a real
  // change.
  store.setBool(common::keys::speakerDetectionEnabled, false);
  auto window = makeWindow(service);
  window->audio()->setSpeakerDetectionEnabled(true);
  ASSERT_TRUE(waitFor([&] { return service->state().kind == speakers::SpeakerDiarizationService::State::Kind::ready; },
                      std::chrono::seconds(60)));
  // The end of the download is waited for separately, since a ready service does not prove that
  // the last event has already been delivered.
  ASSERT_TRUE(waitFor([&] { return !phases.empty() && phases.back() == Phase::finished; }));
  EXPECT_EQ(phases.front(), Phase::started);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::failed), 0);
  // One request for each of the two model files: a repeated or skipped download would change the
  // count.
  EXPECT_EQ(hub.fileRequests().size(), 2u);
  EXPECT_FALSE(window->errorAlertShown()) << window->errorMessage().toStdString();
  EXPECT_TRUE(store.boolean(common::keys::speakerDetectionEnabled));
  bus.removeObserver(token);
}

}  // namespace
}  // namespace mirel::ui::settings::test
