#pragma once
// The screen recording manager: one movie of the main display at a time for
// a session, numbered on in <sessions>/<UUID>/videos. Its state lives on the
// main thread; startRecording and stopRecording are called from pool tasks,
// post there and wait, and run the capture's start and stop on the calling
// thread.
//
// A start in flight counts as recording: a second start gets alreadyRecording;
// a stop arriving meanwhile waits for it and then stops it (or returns
// nothing when it failed); a stop during a stop returns nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "screen/screen_recording_manager.h"
#include "screen/screen_recording_service.h"

namespace mirel::screen {

class ScreenMovieRecorder final : public ScreenRecordingManager {
 public:
  struct Deps {
    base::SettingsStore* settings = nullptr;  // the standard store when null
    std::shared_ptr<base::MainQueue> queue;   // the shared queue when null
    // <data>/Mirel/sessions; nothing when there is no data folder.
    std::function<std::optional<std::filesystem::path>()> sessionsDirectory;
    std::function<std::unique_ptr<ScreenRecordingService>()> makeService;
    std::function<bool()> displayAvailable;
  };

  ScreenMovieRecorder() : ScreenMovieRecorder(Deps{}) {}
  explicit ScreenMovieRecorder(Deps deps);
  ~ScreenMovieRecorder() override;

  bool isRecording() const override;
  std::filesystem::path startRecording(const base::Uuid& sessionId, bool force) override;
  std::optional<Stopped> stopRecording() override;
  std::optional<std::filesystem::path> directoryURL() const override;
  bool isAvailable() const override;

  // Exactly "low" and "high"; anything else is medium.
  static ScreenRecordingService::VideoQuality videoQuality(const base::SettingsStore& settings);
  // The next "recording_NNN.mp4" among a folder's names.
  static std::string nextVideoFileName(const std::vector<std::string>& names);

 private:
  enum class Phase { idle, starting, recording, stopping };
  struct Running {
    std::shared_ptr<ScreenRecordingService> service;
    base::Uuid sessionId;
    std::filesystem::path videoURL;
    std::filesystem::path directory;
  };

  void setPhase(Phase phase);  // main thread
  std::optional<std::filesystem::path> videosDirectory(const base::Uuid& sessionId);

  base::Logger logger_{"ScreenRecordingManager"};
  Deps deps_;
  base::SettingsStore& settings_;
  std::shared_ptr<base::MainQueue> queue_;

  // Main thread (readers elsewhere take the mutex).
  mutable std::mutex mutex_;
  Phase phase_ = Phase::idle;
  std::optional<Running> running_;
  // Stops waiting for a pending start: true when it started.
  std::shared_ptr<std::promise<bool>> startOutcome_;
  std::shared_future<bool> startOutcomeFuture_;
  bool stopRequested_ = false;
};

}  // namespace mirel::screen
