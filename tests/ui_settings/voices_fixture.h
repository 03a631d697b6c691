/*
 * Gives the Voices tests a window whose collaborators they control. The fixture's constructor
 * installs a hook that puts the store, player, diarization service and microphone factory into the
 * window's dependencies, and voices() builds that window on first use. Flags such as withStore and
 * realMicrophone therefore have to be set before that call. The factory records the scripted
 * microphones it makes, so a test can inspect them or feed them samples. Audio made here is 16 kHz
 * mono, the rate the scripted service assumes when it judges length.
 */
#pragma once
// The Voices tab's world for its tests: the settings fixture with a real
// voice-profile store in the private data folder, a player of its own, a
// scripted diarization service (state, failure, a fixed embedding and a
// hold inside the extraction) and a scripted microphone.
#include <QLocale>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_capture_provider.h"
#include "audio/audio_player_service.h"
#include "audio/audio_utils.h"
#include "settings_fixture.h"
#include "speakers/voice_profile_store.h"
#include "ui/settings/voice_profile_list_model.h"

namespace mirel::ui::settings::test {

// The mutex lets a test steer the service while an extraction is blocked on another thread. The
// lock is given up during that wait, so the other methods stay usable.
class ScriptedVoiceService : public speakers::SpeakerDiarizationService {
 public:
  State state() const override {
    std::lock_guard lock(mutex_);
    return ready_ ? State{State::Kind::ready, {}} : State{};
  }
  void prepareModels() override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed attempts count too. A failure leaves the ready
    // flag as it was.
    ++prepareCalls;
    if (failure) throw speakers::DiarizationError::modelsNotLoaded();
    ready_ = true;
  }
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override { return {}; }
  std::vector<float> extractEmbedding(std::span<const float> samples) override {
    std::unique_lock lock(mutex_);
    // The call is recorded before it can block, so a test can wait for extractionCount() to rise
    // and know that the extraction has begun.
    ++extractions;
    lastSampleCount = samples.size();
    cv_.wait(lock, [&] { return !held_; });
    // Checked after the hold, so setReady(false) during the wait makes the held extraction fail.
    if (!ready_) throw speakers::DiarizationError::modelsNotLoaded();
    // 48000 samples are 3 s at 16 kHz. A sample of 24000 is refused and reported as 1.5 s long.
    if (samples.size() < 48000) throw speakers::DiarizationError::audioTooShort(3, samples.size() / 16000.0);
    return embedding;
  }
  void setReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Notified after the lock is dropped, so a woken thread can take it at once. All waiters are
    // woken because more than one extraction may be held.
    cv_.notify_all();
  }
  int extractionCount() {
    std::lock_guard lock(mutex_);
    return extractions;
  }

  bool failure = false;
  std::vector<float> embedding = {0.25f, -0.5f, 0.75f, 1.0f};
  int prepareCalls = 0;
  std::size_t lastSampleCount = 0;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false, held_ = false;
  int extractions = 0;
};

// A microphone the test feeds through the handlers the sheet sets.
class ScriptedCapture : public audio::AudioCaptureProvider {
 public:
  bool isCapturing() const override { return capturing; }
  void startCapture() override {
    // Refused starts are counted too, whereas stopCapture counts only calls that end a running
    // capture.
    ++starts;
    if (capturing) throw audio::AudioCaptureProviderError::captureInProgress();
    if (startError) throw *startError;
    capturing = true;
  }
  void stopCapture() override {
    if (capturing) ++stops;
    capturing = false;
  }
  void prepare() override {}

  bool capturing = false;
  int starts = 0, stops = 0;
  std::optional<audio::AudioCaptureProviderError> startError;
};

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string.
inline std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The length is cut to whole samples: 2.0 s gives 32000. The amplitude is the peak, not the mean
// level.
inline std::vector<float> sine(double seconds, float amplitude = 0.5f, double hz = 440) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
  }
  return out;
}

class VoicesFixture : public SettingsFixture {
 protected:
  VoicesFixture() {
    // A fixed locale keeps the decimal point in number texts the same on every machine.
    QLocale::setDefault(QLocale::c());
    profiles = std::make_unique<speakers::VoiceProfileStore>(profilesFolder());
    adjustWindow = [this](SettingsViewModel::Dependencies& d) {
      d.voiceProfileStore = withStore ? profiles.get() : nullptr;
      d.player = player.get();
      d.diarization = service;
      d.makeVoiceCapture = [this]() -> std::shared_ptr<audio::AudioCaptureProvider> {
        if (realMicrophone) return nullptr;
        auto capture = std::make_shared<ScriptedCapture>();
        // The error is moved into one capture and cleared, so the next capture starts normally
        // unless a test sets it again.
        if (nextStartError) capture->startError = std::exchange(nextStartError, std::nullopt);
        captures.push_back(capture);
        return capture;
      };
      // Leaves the factory empty when the real microphone is wanted. The null return inside the
      // lambda covers a flag set after the window was built.
      if (realMicrophone) d.makeVoiceCapture = {};
    };
  }
  ~VoicesFixture() override {
    // A held extraction must be let go before the window is torn down, or it would wait forever.
    // The window then goes while the store and player it was given as raw pointers are still
    // alive.
    service->release();
    window.reset();
  }

  std::filesystem::path profilesFolder() const { return home.dataHome() / "Mirel" / "voice_profiles"; }
  VoiceProfileListModel& voices() {
    if (!window) window = makeWindow();
    return *window->voices();
  }
  // A stored profile whose sample is `samples` (none: no sample file).
  speakers::VoiceProfile addProfile(const std::string& name, const std::optional<std::vector<float>>& samples,
                                    double duration = -1) {
    std::optional<std::string> wav;
    if (samples) wav = audio::AudioUtils::createWAVData(*samples);
    // A negative duration means it is derived from the sample: 48000 samples give 3 s, and no
    // sample gives 0. Passing a value allows one that disagrees with the audio.
    if (duration < 0) duration = samples ? static_cast<double>(samples->size()) / 16000 : 0;
    return profiles->createProfile(name, {1, 2, 3}, wav, duration);
  }
  const speakers::VoiceProfile* stored(const base::Uuid& id) const {
    for (const auto& p : profiles->profiles()) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  // Valid only once the factory has made a scripted capture, since back() on an empty vector is
  // undefined.
  ScriptedCapture& lastCapture() { return *captures.back(); }

  std::unique_ptr<speakers::VoiceProfileStore> profiles;
  std::shared_ptr<audio::AudioPlayerService> player = audio::AudioPlayerService::create();
  std::shared_ptr<ScriptedVoiceService> service = std::make_shared<ScriptedVoiceService>();
  std::vector<std::shared_ptr<ScriptedCapture>> captures;
  std::optional<audio::AudioCaptureProviderError> nextStartError;
  bool withStore = true;
  bool realMicrophone = false;
  std::vector<QString> errors;
  std::unique_ptr<SettingsViewModel> window;
};

}  // namespace mirel::ui::settings::test
