/*
 * Runs one screen movie at a time through the phases idle, starting, recording and stopping. Each
 * change of phase happens in a short closure on the main queue, while the slow start and stop of
 * the capture service run between two such closures on the calling thread. A start claims the
 * phase, starts the service and then publishes the running movie; a stop takes a copy of it, stops
 * the service and returns to idle. A stop that meets a pending start waits on a shared future for
 * the outcome.
 */
#include "screen/screen_movie_recorder.h"

#include <system_error>

#include "base/paths.h"
#include "common/settings_keys.h"
#include "platform/screen/frame_grabber.h"
#include "screen/main_thread_call.h"
#include "screen/numbered_files.h"
#include "screen/screenshot_series.h"
#include "screen/screen_recording_error.h"

namespace mirel::screen {

namespace keys = common::keys;
using detail::callOnMain;
using ManagerCode = ScreenRecordingManagerError::Code;

namespace {

std::optional<std::filesystem::path> defaultSessionsDirectory() {
  auto data = base::paths::applicationDataDirectory();
  if (!data) return std::nullopt;
  return *data / "sessions";
}

}  // namespace

ScreenMovieRecorder::ScreenMovieRecorder(Deps deps)
    : deps_(std::move(deps)),
      settings_(deps_.settings ? *deps_.settings : base::SettingsStore::standard()),
      queue_(deps_.queue ? deps_.queue : base::MainQueue::sharedPointer()) {
  if (!queue_) throw std::logic_error("ScreenMovieRecorder needs the main queue");
  if (!deps_.sessionsDirectory) deps_.sessionsDirectory = defaultSessionsDirectory;
  if (!deps_.makeService) {
    // settings_ is a reference, so this keeps the address of the store itself, not of a member;
    // the store must outlive each service made here.
    deps_.makeService = [settings = &settings_] {
      return std::make_unique<ScreenRecordingService>(ScreenRecordingService::defaultDeps(settings));
    };
  }
  if (!deps_.displayAvailable) deps_.displayAvailable = screenAvailable;
}

ScreenMovieRecorder::~ScreenMovieRecorder() = default;

ScreenRecordingService::VideoQuality ScreenMovieRecorder::videoQuality(const base::SettingsStore& settings) {
  const std::string quality = common::settings::screenRecordingQuality(settings);
  if (quality == "low") return ScreenRecordingService::VideoQuality::low;
  if (quality == "high") return ScreenRecordingService::VideoQuality::high;
  return ScreenRecordingService::VideoQuality::medium;
}

std::string ScreenMovieRecorder::nextVideoFileName(const std::vector<std::string>& names) {
  return numberedName("recording_", highestNumber(names, "recording_", ".mp4") + 1, ".mp4");
}

bool ScreenMovieRecorder::isRecording() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::idle;
}

std::optional<std::filesystem::path> ScreenMovieRecorder::directoryURL() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->directory;
}

bool ScreenMovieRecorder::isAvailable() const { return deps_.displayAvailable(); }

void ScreenMovieRecorder::setPhase(Phase phase) {
  bool was = false;
  {
    std::lock_guard lock(mutex_);
    was = phase_ != Phase::idle;
    phase_ = phase;
  }
  // Emitted after the lock is released, so a listener may call isRecording(), which takes the same
  // mutex. Only a change between idle and not idle is told: starting to recording stays silent.
  if (was != (phase != Phase::idle)) changed.emit();
}

std::optional<std::filesystem::path> ScreenMovieRecorder::videosDirectory(const base::Uuid& sessionId) {
  const auto sessions = deps_.sessionsDirectory();
  if (!sessions) {
    logger_.error("Cannot access Application Support directory");
    return std::nullopt;
  }
  std::filesystem::path folder = *sessions / sessionId.toString() / "videos";
  // A folder that cannot be made ends the start in the writer instead.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::filesystem::path ScreenMovieRecorder::startRecording(const base::Uuid& sessionId, bool force) {
  // Check and claim share one closure on the main thread, so of two starts the second finds the
  // phase taken. What can throw before setPhase() does so with nothing claimed yet.
  Running prepared = callOnMain(*queue_, [&]() -> Running {
    if (!force && !settings_.boolean(keys::screenRecordingEnabled))
      throw ScreenRecordingManagerError(ManagerCode::notEnabled);
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::idle) throw ScreenRecordingManagerError(ManagerCode::alreadyRecording);
    }
    logger_.info("Starting screen recording for session: %s", sessionId.toString());
    const auto folder = videosDirectory(sessionId);
    if (!folder) throw ScreenRecordingManagerError(ManagerCode::cannotCreateURL);
    const std::filesystem::path url = *folder / nextVideoFileName(folderNames(*folder));
    std::shared_ptr<ScreenRecordingService> service = deps_.makeService();
    service->configure(common::settings::screenRecordingFrameRate(settings_), videoQuality(settings_));
    startOutcome_ = std::make_shared<std::promise<bool>>();
    startOutcomeFuture_ = startOutcome_->get_future().share();
    stopRequested_ = false;
    setPhase(Phase::starting);
    return Running{std::move(service), sessionId, url, *folder};
  });

  std::exception_ptr failure;
  try {
    // Kept out of the closures because it blocks until the first picture or a timeout. A failure
    // is held back so that the phase is reset before the caller sees it.
    prepared.service->startRecording(prepared.videoURL);
  } catch (...) {
    failure = std::current_exception();
  }
  callOnMain(*queue_, [&] {
    auto outcome = std::move(startOutcome_);
    if (failure) {
      setPhase(Phase::idle);
      if (outcome) outcome->set_value(false);
      return;
    }
    {
      // A waiting stop reads running_ once the outcome is true, so it is set first.
      std::lock_guard lock(mutex_);
      running_ = prepared;
    }
    // A stop that came meanwhile waits on the outcome and stops it itself.
    setPhase(stopRequested_ ? Phase::stopping : Phase::recording);
    logger_.info("Screen recording started successfully: %s", prepared.videoURL.filename().string());
    if (outcome) outcome->set_value(true);
  });
  if (failure) std::rethrow_exception(failure);
  return prepared.videoURL;
}

std::optional<ScreenRecordingManager::Stopped> ScreenMovieRecorder::stopRecording() {
  struct Plan {
    std::optional<Running> run;
    std::optional<std::shared_future<bool>> pendingStart;
  };
  Plan plan = callOnMain(*queue_, [&]() -> Plan {
    std::unique_lock lock(mutex_);
    const Phase phase = phase_;
    // Only the first stop gets the future; a second finds stopRequested_ set and falls through to
    // the empty answer, so the service is stopped once.
    if (phase == Phase::starting && !stopRequested_) {
      stopRequested_ = true;
      return Plan{std::nullopt, startOutcomeFuture_};
    }
    if (phase != Phase::recording || !running_) {
      lock.unlock();
      logger_.error("No active screen recording to stop");
      return {};
    }
    Plan p{running_, std::nullopt};
    // setPhase() locks the same mutex, which is not recursive.
    lock.unlock();
    setPhase(Phase::stopping);
    return p;
  });
  if (plan.pendingStart) {
    // False means the start failed and has already set the phase back to idle.
    if (!plan.pendingStart->get()) return std::nullopt;
    plan.run = callOnMain(*queue_, [&]() -> std::optional<Running> {
      std::lock_guard lock(mutex_);
      return running_;
    });
  }
  if (!plan.run) return std::nullopt;

  logger_.info("Stopping screen recording");
  std::filesystem::path movie;
  std::exception_ptr failure;
  try {
    movie = plan.run->service->stopRecording();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after a failed stop too; without it the phase would stay at stopping and refuse each
  // later start.
  callOnMain(*queue_, [&] {
    {
      std::lock_guard lock(mutex_);
      running_.reset();
    }
    setPhase(Phase::idle);
  });
  if (failure) std::rethrow_exception(failure);
  logger_.info("Screen recording stopped");
  return Stopped{movie, plan.run->directory};
}

}  // namespace mirel::screen
