// Starting, stopping and abandoning a recording, the capture error, the
// mid-session toggles and the permission notices.
#include <exception>
#include <sstream>

#include "platform/screen/frame_grabber.h"
#include "app/core/app_delegate.h"
#include "app/core/app_delegate_run.h"
#include "base/weak_closure.h"
#include "common/settings_keys.h"
#include "screen/interrupted_movies.h"

namespace mirel::app {

namespace keys = common::keys;
using session::AudioSource;

namespace {

// The sound server grants every client its sources: only a sandbox or the
// server's own policy refuses the microphone.
constexpr const char* kMicrophoneRefused =
    "The microphone was refused to Mirel. Allow Mirel to use the microphone in the sandbox's or the desktop's "
    "privacy settings, then record again.";

// A screen recording's stop. When the stop fails after a movie was written
// (the capture ended by itself, say), the folder is still worth attaching.
struct ScreenRecordingStop {
  // Set when the stop succeeded; keptFolder and error are filled in only when it threw, so a
  // reader takes the folder from stopped first and from keptFolder otherwise.
  std::optional<screen::ScreenRecordingManager::Stopped> stopped;
  std::optional<std::filesystem::path> keptFolder;
  std::string error;
};

// Runs on the pool and turns a std::exception into data, so the continuation on the main queue can
// still learn of a kept folder. An exception of another type passes through and shows up there as
// a result that is not ok.
ScreenRecordingStop stopScreenRecording(screen::ScreenRecordingManager& manager) {
  ScreenRecordingStop result;
  // Read before the stop, so the catch branch does not depend on what the manager still knows
  // after a failure.
  const auto folder = manager.directoryURL();
  try {
    result.stopped = manager.stopRecording();
  } catch (const std::exception& e) {
    result.error = e.what();
    // A folder without a movie in it is left out, so a failed stop does not attach an empty
    // recording to the session.
    if (folder && screen::folderHoldsMovie(*folder)) result.keptFolder = folder;
  }
  return result;
}

// Rethrowing is the way to read what an exception_ptr holds. The pointer must not be null, since
// rethrowing a null one is undefined; callers pass the error of a result they have already found
// not ok.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// The sizes assume 16,000 samples a second: 4,800,000 / 16,000 = 300 s, and 480,000 / 16,000 = 30
// s. They are starting capacities, not limits; a longer recording makes the vector grow. At four
// bytes a float the larger one takes about 19 MB.
constexpr std::size_t kReservedRecordingSamples = 4'800'000;  // five minutes
constexpr std::size_t kReservedPendingSamples = 480'000;      // thirty seconds

}  // namespace

// Takes the error of any failed screen recording start and picks out the one case the user should
// hear about. Other failures return without a word here, because the callers have already logged
// them.
void AppDelegate::sayScreenRecordingRefusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::screen::ScreenCaptureError& e) {
    if (e.kind() != platform::screen::ScreenCaptureError::Kind::refused) return;
  } catch (...) {
    return;
  }
  // Said once: the desktop asks again at each recording, and a user who
  // keeps saying no knows.
  if (screenRecordingRefusalSaid_) return;
  screenRecordingRefusalSaid_ = true;
  logger_.info("Screen recording was not allowed by the desktop; the audio recording goes on");
  notificationService_->showNotification("Screen Recording Not Allowed",
                                         "The desktop did not allow the screen to be recorded. The audio "
                                         "recording goes on.");
}

// One key toggles: it starts from idle and stops from recording, and a press in any other state
// falls through both branches. With transcription disabled no model is needed, so the engine's
// readiness is not asked for.
void AppDelegate::handleRecordingHotkeyDown() {
  const bool allowed = isTranscriptionDisabled() || engine_.engine->isReady();
  if (!allowed) {
    if (recordingState_ != RecordingState::idle) return;
    notifyRecordingUnavailable();
    // The popover says the same, with the button to the Models tab.
    if (!isModelLoadInProgress_ && modelState_.kind != transcription::TranscriptionEngineState::Kind::loading)
      popover_->showPopover();
    return;
  }
  if (recordingState_ == RecordingState::idle) {
    startRecording();
  } else if (recordingState_ == RecordingState::recording) {
    stopRecordingAndFinalize();
  }
}

// Works in two halves. The guards and permission checks come first and return without having
// touched buffers or session; after them the run is set up in a fixed order: buffers, session,
// engine, capture, and then the parts that need a running capture. A failing startCapture() has to
// undo the earlier parts, so anything added before it needs a matching undo in its catch block.
void AppDelegate::startRecording() {
  const bool active = transcriptState_->isListening.get() || transcriptState_->isTranscribing.get();
  print("[Recording] startRecording() called, recordingState=" + std::string(caseName(recordingState_)) +
        ", isActive=" + (active ? "true" : "false"));
  if (recordingState_ != RecordingState::idle) {
    print("[Recording] startRecording() ABORTED: already in state " + std::string(caseName(recordingState_)));
    return;
  }
  // A dictation owns the engine's live state, the overlay and the icon
  // until it has finished; a recording beside it would lose them.
  if (isDictationStarting_ || dictationState_ != DictationState::idle) {
    print("[Recording] startRecording() ABORTED: dictation in progress");
    return;
  }
  // Read once, so that the whole start, its failure path included, follows the same answer.
  const bool disabled = isTranscriptionDisabled();
  if (!disabled && !engine_.engine->isReady()) {
    print("[Recording] startRecording() ABORTED: model not ready");
    notifyRecordingUnavailable();
    return;
  }

  const AudioSource source = audioSourceManager_.selectedSource();
  // Only the sources that include the microphone ask for its authorization. System audio alone
  // skips to the source manager's own check below.
  if (source == AudioSource::microphone || source == AudioSource::systemAudioAndMicrophone) {
    using Status = audio::MicrophoneAuthorizationStatus;
    switch (deps_.microphoneAuthorization->status()) {
      case Status::authorized:
        break;
      case Status::notDetermined: {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        // The answer comes later, so this call ends here and a grant calls startRecording() again
        // from the top. All guards then run a second time, which matters because a dictation may
        // have begun or the model gone while the user was deciding. The weak pointer lets the
        // delegate go away in the meantime.
        audioSourceManager_.requestMicrophonePermission([weak](bool granted) {
          auto d = weak.lock();
          if (!d) return;
          if (granted) {
            d->logger_.info("Microphone permission granted, starting recording");
            d->startRecording();
          } else {
            d->logger_.error("Microphone permission denied");
            d->notificationService_->showNotification(
                "Microphone Permission Required",
                kMicrophoneRefused);
            d->audioSourceManager_.openMicrophoneSettings();
          }
        });
        return;
      }
      // Every status other than authorized or undetermined counts as a refusal. Asking again is
      // left out; the user is sent to the settings instead.
      default:
        notificationService_->showNotification(
            "Microphone Permission Required", kMicrophoneRefused);
        audioSourceManager_.openMicrophoneSettings();
        return;
    }
  }
  // Reached by microphone sources only once they are authorized, so for them this is a second
  // condition, while for system audio it is the first.
  if (audioSourceManager_.permissionStatus(source) != audio::AudioSourceManager::PermissionStatus::granted) {
    showPermissionNotification(source);
    return;
  }

  // 6. A fresh run.
  recordingID_ = base::Uuid::random();
  // Emptied before the capture starts, so no sample, onset or position of an earlier run can enter
  // this one.
  pending_.clear();
  allAudioSamples_.clear();
  // Clearing a vector keeps its capacity, but finishRecording() moves this one out and leaves an
  // empty one behind, so after a normal stop the memory has to be reserved again. Doing it here
  // spares the audio path repeated reallocation and copying.
  if (allAudioSamples_.capacity() < kReservedRecordingSamples) allAudioSamples_.reserve(kReservedRecordingSamples);
  if (pending_.samples().capacity() < kReservedPendingSamples) pending_.reserve(kReservedPendingSamples);
  recordedSamples_ = 0;
  gate_.reset();
  gateOnset_.clear();
  keepSamplesForSaving_ = false;

  // 7.
  if (settings_.boolean(keys::largeRoomModeEnabled)) {
    audioPreprocessor_ = std::make_unique<audio::AudioPreprocessor>();
    logger_.info("Large Room Mode: audio preprocessor activated");
  } else {
    // Dropped explicitly, so a preprocessor from an earlier run with the setting on does not
    // process this one.
    audioPreprocessor_.reset();
  }

  // 8. The recording does not wait for the speaker models.
  if (settings_.boolean(keys::speakerDetectionEnabled)) {
    auto diarization = speakerDiarizationService_;
    // The models are prepared before the realtime session, in one task, so the order holds. The
    // task keeps its own handle to the service and does not touch the delegate; a failure is only
    // logged and the recording goes on.
    pool_.submit([diarization] {
           diarization->prepareModels();
           diarization->prepareRealtimeSession();
         })
        .then(queue_, base::weakly(weak_from_this(), [](AppDelegate& d, base::TaskResult<void> result) {
                if (!result.ok()) {
                  d.logger_.error("Failed to prepare speaker diarization models: %s", describe(result.error()));
                }
              }));
  }

  // 9-12.
  const session::Session created = sessionStore_.createSession(std::nullopt, source);
  sessionStore_.updateTranscriptionModel(created.id, selectedModel());
  transcriptState_->startSession(created.id);
  // With transcription disabled the audio is all the recording yields, so it is saved whatever the
  // setting says. This flag also decides below whether a journal is opened, and at the stop
  // whether a file is written.
  if (disabled || settings_.boolean(keys::saveSessionAudio)) transcriptState_->isSavingAudio.set(true);
  const bool stealth = settings_.boolean(keys::stealthModeEnabled);
  if (!stealth) overlayWindow_->show();
  downloadOverlay_->hide();

  // 13.
  if (!disabled) {
    // A missing setting counts as waveform, so a non-streaming engine then gets no live text
    // handler.
    const std::string overlayMode = settings_.string(keys::overlayMode).value_or("waveform");
    isUsingStreamingTranscription_ = engine_.engine->supportsStreaming();
    if (!isUsingStreamingTranscription_) {
      installLiveTextHandler(overlayMode == "transcription");
    } else {
      transcriptState_->isStreaming.set(true);
      // A streaming engine gets the handler in every overlay mode. It is queued before the session
      // start, so the first partial text already finds it.
      installLiveTextHandler(true);
      activeStreamingLanguage_ = settings_.string(keys::selectedLanguage).value_or("auto");
      startStreamingTranscription(*activeStreamingLanguage_);
    }
  }

  // 14.
  std::shared_ptr<audio::AudioCaptureProvider> provider;
  switch (source) {
    case AudioSource::systemAudio: provider = audioSourceManager_.makeSystemAudioCaptureService(); break;
    case AudioSource::systemAudioAndMicrophone: provider = audioSourceManager_.makeMixedAudioCaptureService(); break;
    default: provider = deps_.makeMicrophoneCapture(); break;
  }
  // Prepared and fitted with its callbacks before startCapture(), so no early block or error is
  // lost.
  provider->prepare();
  audioCapture_ = provider;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The delegate owns the provider, so a strong pointer here would form a cycle and neither would
  // be freed. Level and buffer callbacks run directly on whatever thread the provider uses. The
  // stealth value is the one read at the start; changing the setting later does not reach this
  // run.
  provider->onAudioLevel = [weak, stealth](float level) {
    if (auto d = weak.lock()) d->handleAudioLevel(level, stealth);
  };
  provider->onAudioBuffer = [weak](std::vector<float> block) {
    if (auto d = weak.lock()) d->processRecordingBuffer(std::move(block));
  };
  // Unlike the other two, an error is posted to the main queue. Handling it stops the capture and
  // releases the provider, which should not happen from inside the provider's own callback. The
  // queue is held by plain pointer and must outlive the provider.
  provider->onError = [weak, q = &queue_](const audio::AudioCaptureProviderError& error) {
    q->post([weak, error] {
      if (auto d = weak.lock()) d->handleCaptureError(error);
    });
  };

  // 15.
  std::ostringstream description;
  description << audio::displayName(source) << " capture " << static_cast<const void*>(provider.get());
  print("[Recording] About to call audioCapture?.startCapture(), audioCapture=" + description.str());
  // The state is still idle here and turns to recording only after a successful start. The catch
  // block therefore takes back what the steps above opened: overlay, transcript state, the stored
  // session, and the engine's handler and streaming session.
  try {
    provider->startCapture();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    print("[Recording] CATCH: Failed to start audio capture: " + what);
    logger_.error("Failed to start audio capture: %s", what);
    recordingState_ = RecordingState::idle;
    overlayWindow_->hide();
    updateStatusIcon(StatusIcon::failure);
    transcriptState_->reset();
    sessionStore_.deleteSession(created.id);
    // The streaming session and the live-text handler opened above go too.
    if (!disabled) detachEngineAfterRecording(isUsingStreamingTranscription_, false);
    // Cleared after the detach call above, which needs the old value to know whether there is a
    // streaming session to end.
    isUsingStreamingTranscription_ = false;
    activeStreamingLanguage_.reset();
    notificationService_->showNotification("Recording Failed", what);
    return;
  }

  // 16.
  recordingState_ = RecordingState::recording;
  // A new shared object for each recording. Work that outlasts the stop, such as the audio write
  // and the hand-over to post-processing, holds its own pointer, so the next recording can replace
  // run_ without disturbing it.
  run_ = std::make_shared<RecordingRun>();
  run_->recordingID = recordingID_;
  run_->sessionId = created.id;
  updateStatusIcon(StatusIcon::active);
  startAutoSaveTimer();
  // The audio the stop will write is kept on disk as it comes, so a crash loses little.
  if (transcriptState_->isSavingAudio.get()) openRecordingJournal(created.id, nullptr);
  const std::string idText = created.id.toString();
  print("[Recording] Recording started successfully for session: " + idText);
  logger_.info("Started recording session: %s", idText);

  // 17-18.
  if (screenRecordingManager_ && settings_.boolean(keys::screenRecordingEnabled) &&
      !screenRecordingManager_->isRecording()) {
    // Started on the pool and only after the audio runs, so a slow or refused screen capture
    // neither delays nor ends the audio recording. The false marks a start with the session; the
    // mid-session toggle passes true.
    auto manager = screenRecordingManager_;
    const base::Uuid id = created.id;
    pool_.submit([manager, id] { return manager->startRecording(id, false); })
        .then(queue_, base::weakly(weak, [idText](AppDelegate& d, base::TaskResult<std::filesystem::path> r) {
                if (r.ok()) {
                  d.logger_.info("Screen recording started for session: %s", idText);
                } else {
                  d.logger_.error("Failed to start screen recording: %s", describe(r.error()));
                  d.sayScreenRecordingRefusal(r.error());
                }
              }));
  }
  if (screenshotManager_ && settings_.boolean(keys::screenshotSeriesEnabled) && !screenshotManager_->isCapturing()) {
    auto manager = screenshotManager_;
    const base::Uuid id = created.id;
    pool_.submit([manager, id] { manager->startCapture(id); })
        .then(queue_, base::weakly(weak, [idText](AppDelegate& d, base::TaskResult<void> r) {
                if (r.ok()) {
                  d.logger_.info("Screenshot capture started for session: %s", idText);
                } else {
                  d.logger_.error("Failed to start screenshot capture: %s", describe(r.error()));
                }
              }));
  }
}

// Passing false is not a no-op: it sends an empty handler to the engine and so removes one left
// from before.
void AppDelegate::installLiveTextHandler(bool install) {
  transcription::TranscriptionEngine::PartialResultCallback handler;
  if (install) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    base::MainQueue* queue = &queue_;
    // The engine calls this on its own thread, while the overlay text belongs to the main queue.
    // The text is copied into the posted task, and the delegate is looked up only when that task
    // runs.
    handler = [weak, queue](const std::string& text) {
      queue->post([weak, text] {
        if (auto d = weak.lock()) {
          d->logger_.debug("Recording live text: %s", text);
          d->transcriptState_->overlayText.set(text);
        }
      });
    };
  }
  // Remembered here because transcribeBesideRecording() needs to know what to put back after its
  // own work.
  liveTextHandler_ = handler;
  auto engine = engine_.engine;
  onEngine([engine, handler] { engine->setPartialResultCallback(handler); });
}

base::TaskHandle<std::string> AppDelegate::transcribeBesideRecording(std::function<std::string()> work) {
  // Queued behind the recording's own engine calls (installing, removing
  // the handler), so the handler put back is the one installed then.
  return engineQueue_->async([engine = engine_.engine, handler = liveTextHandler_, work = std::move(work)] {
    // A destructor does the restoring, so the handler returns even when work() throws. It holds
    // references only, which is enough because the engine pointer and the handler live in the
    // enclosing closure and outlast it.
    struct Restore {
      transcription::TranscriptionEngine& engine;
      const transcription::TranscriptionEngine::PartialResultCallback& handler;
      ~Restore() { engine.setPartialResultCallback(handler); }
    };
    // Silences partial results during the other work; otherwise its text would show up in the
    // recording's overlay as live text.
    engine->setPartialResultCallback(nullptr);
    Restore restore{*engine, handler};
    return work();
  });
}

// Starts the session on the engine's queue and handles the outcome later. The recording does not
// wait for it, so by the time a failure arrives this run may be over; the recording's id is kept
// to tell.
void AppDelegate::startStreamingTranscription(const std::string& language) {
  auto binding = engine_;
  const base::Uuid run = recordingID_;
  onEngine(
      [this, binding, language] {
        // Language and settings go in before the session starts, so the session begins with them.
        binding.engine->setLanguage(language);
        applyEngineSettingsOnPool(binding, false);
        binding.engine->startStreamingSession();
      },
      [this, run](base::TaskResult<void> result) {
        if (result.ok()) {
          logger_.info("Streaming transcription session started");
          return;
        }
        logger_.error("Failed to start streaming session: %s", describe(result.error()));
        // A failure is logged in any case, but only the run that asked for the session may have
        // its flags changed. If a new recording has begun since, its id differs and its own
        // streaming state is left alone.
        if (recordingID_ != run) return;
        // The recording goes on as a non-streaming one. With the flag down, the stop passes
        // wasStreaming as false and does not try to end a session that never started.
        isUsingStreamingTranscription_ = false;
        transcriptState_->isStreaming.set(false);
        activeStreamingLanguage_.reset();
      });
}

// Shared by the normal stop, the abandoned recording and the failed start. It goes through the
// engine's queue, so it takes effect after the engine calls this recording has already queued.
void AppDelegate::detachEngineAfterRecording(bool wasStreaming, bool logEnd) {
  liveTextHandler_ = nullptr;
  auto engine = engine_.engine;
  onEngine(
      [engine, wasStreaming] {
        // Removed before the session is ended, so text produced by the ending no longer reaches
        // the overlay.
        engine->setPartialResultCallback(nullptr);
        if (!wasStreaming) return;
        // A failure to end the session is swallowed, since the returned text is not used and the
        // recording is already being finished.
        try {
          (void)engine->endStreamingSession();  // the stop's words reach the session through the tail
        } catch (const std::exception&) {
        }
      },
      [this, wasStreaming, logEnd](base::TaskResult<void>) {
        if (wasStreaming && logEnd) logger_.info("Streaming session ended");
      });
}

void AppDelegate::stopRecordingAndFinalize() {
  print("[Recording] stopRecordingAndFinalize() called, recordingState=" + std::string(caseName(recordingState_)));
  if (recordingState_ != RecordingState::recording) {
    print("[Recording] stopRecordingAndFinalize() ABORTED: not recording (state=" +
          std::string(caseName(recordingState_)) + ")");
    return;
  }
  finishRecording(false);
}

// Ends a run for both the user's stop and a capture error. The order matters: stop the capture,
// flush and take the tail, move the samples out, and only then release the buffers. The session id
// and the saving flag are read before the transcript state is stopped. Slow work goes to the pool,
// the writer and the engine, and maybeStartPostProcessing() joins the parts that must be complete.
void AppDelegate::finishRecording(bool afterCaptureError) {
  const bool disabled = isTranscriptionDisabled();
  // 2.
  const bool wasStreaming = isUsingStreamingTranscription_;
  // Cleared once the old value is kept in wasStreaming, which the engine's detaching needs further
  // down.
  isUsingStreamingTranscription_ = false;
  activeStreamingLanguage_.reset();
  // 3.
  if (audioCapture_) audioCapture_->stopCapture();
  stopAutoSaveTimer();
  // 4. The whole recording is handed over once, shared by the audio writer
  // and the post-processor, never copied on this thread. The noise
  // suppressor's last samples join the tail first (a chunk, if they fill one).
  flushPreprocessorIntoPending();
  // With no audio pending the tail is an empty vector that starts at the current recording
  // position with no overlap. The job is still created in that case, because earlier chunks may
  // need post-processing.
  std::optional<PendingAudio::Chunk> tailChunk = pending_.tail();
  std::vector<float> tail = tailChunk ? std::move(tailChunk->samples) : std::vector<float>();
  const double tailStart = tailChunk ? tailChunk->start : recordingPosition();
  const std::size_t tailOverlap = tailChunk ? tailChunk->overlapSamples : 0;
  const bool tailRepeatsSpeech = tailChunk && tailChunk->overlapRepeatsSpeech;
  const std::optional<base::Uuid> sessionId = transcriptState_->sessionId.get();
  auto all = std::make_shared<const std::vector<float>>(std::move(allAudioSamples_));
  // Replaced by a fresh vector, so the member is known to be empty and holds no memory while the
  // shared copy lives on in the writer and the job.
  allAudioSamples_ = std::vector<float>();
  const bool speakerDetection = settings_.boolean(keys::speakerDetectionEnabled);
  // 5.
  overlayWindow_->hide();
  // 6.
  if (!disabled) detachEngineAfterRecording(wasStreaming, true);
  // Local handle for the callbacks below; the member may point to another run or to nothing by the
  // time they fire.
  auto run = run_;
  if (sessionId) {
    const std::string idText = sessionId->toString();
    const base::Uuid id = *sessionId;
    // 7.
    if (screenRecordingManager_ && screenRecordingManager_->isRecording()) {
      auto manager = screenRecordingManager_;
      // Stopping may take time, so it runs on the pool and the folder is attached afterwards on
      // the main queue. The session id is captured by value because the transcript state may have
      // moved on by then.
      pool_.submit([manager] { return stopScreenRecording(*manager); })
          .then(queue_, base::weakly(weak_from_this(), [id, idText](AppDelegate& d, base::TaskResult<ScreenRecordingStop> r) {
                  if (!r.ok()) return;
                  const ScreenRecordingStop stop = r.get();
                  if (!stop.error.empty()) d.logger_.error("Failed to stop screen recording: %s", stop.error);
                  // If the stop threw after a movie was written, stopped is empty and keptFolder
                  // is set: the error is logged above and the folder is attached all the same.
                  // With neither there is nothing to attach.
                  const auto folder = stop.stopped ? std::optional(stop.stopped->folder) : stop.keptFolder;
                  if (!folder) return;
                  d.sessionStore_.attachVideoFolder(id, folder->string());
                  d.logger_.info("Screen recording stopped and attached to session: %s", idText);
                }));
    }
    // 8.
    if (screenshotManager_ && screenshotManager_->isCapturing()) {
      // Done on this thread, unlike the screen recording, so the folder is attached before the
      // session is marked as stopped.
      if (auto folder = screenshotManager_->stopCapture()) {
        sessionStore_.attachScreenshotFolder(id, folder->string());
        logger_.info("Screenshot capture stopped and attached to session: %s", idText);
      }
    }
    // 9. Written on the writer queue; post-processing waits for it.
    if ((settings_.boolean(keys::saveSessionAudio) || transcriptState_->isSavingAudio.get()) && !all->empty()) {
      // Raised before the write is handed over, so its completion cannot come first and leave the
      // flag up for good, which would hold back post-processing forever.
      if (run) run->audioWritePending = true;
      saveSessionAudioFile(
          all, id,
          [this, run] {
            // The completion may arrive before the job below exists. The run is not finalized
            // then, so the call does nothing and the one at the end of finishRecording() does the
            // hand-over.
            if (!run) return;
            run->audioWritePending = false;
            maybeStartPostProcessing(run);
          },
          std::move(journal_));
      // Ownership went to the writer above. Resetting the member makes it plainly empty, so the
      // closing call below does not touch the journal now in use.
      journal_.reset();
    }
    // 10.
    sessionStore_.stopRecording(id);
  }
  // Earlier saves the disk refused are tried again now.
  if (storageRetryTimer_ != base::MainQueue::kNoTimer) retryFailedSaves();
  // Nothing to write: nothing to keep.
  closeRecordingJournal(true);
  // 11.
  recordingState_ = RecordingState::idle;
  transcriptState_->stopSession();
  // 12.
  releaseBuffers();
  // 13.
  refreshNonRecordingUI(false);
  // 14.
  if (!disabled && sessionId && run) {
    speakers::SessionPostProcessor::Job job;
    job.sessionId = *sessionId;
    job.tail = std::move(tail);
    // The samples are attached only for speaker detection, as decided by the setting at the time
    // of the stop. It is the same shared vector the writer reads, so nothing is copied.
    if (speakerDetection) job.diarizationAudio = all;
    job.engine = engine_.engine;
    job.tailStartTime = tailStart;
    job.tailOverlapSamples = tailOverlap;
    job.tailOverlapRepeatsSpeech = tailRepeatsSpeech;
    run->job = std::move(job);
    // Set after the job is in place, because maybeStartPostProcessing() takes this flag as proof
    // that there is a job to fill in.
    run->finalized = true;
    // Counted up before the call that may count it down at once. With no chunk and no write
    // outstanding it goes from 0 to 1 and back to 0 within that call.
    ++pendingFinalizations_;
    maybeStartPostProcessing(run);
  }
  // 15.
  logger_.info("Recording stopped%s, post-processing %s", disabled ? " (audio-only)" : "",
               disabled ? "skipped" : "started in background");
  (void)afterCaptureError;
}

// May be called whenever one of its conditions could have changed; the call that finds all of them
// met does the work. Say a stop leaves no chunk running but a write pending: the call from
// finishRecording() returns, then the writer's callback lowers audioWritePending and its call goes
// through.
void AppDelegate::maybeStartPostProcessing(const std::shared_ptr<RecordingRun>& run) {
  if (!run->finalized || run->handedOver || run->chunkTasks > 0 || run->audioWritePending) return;
  // Makes the hand-over happen once. A later call returns at the test above and never sees the job
  // that has been reset.
  run->handedOver = true;
  // Every chunk has finished: the last one's text is final.
  run->job->precedingText = run->lastChunkText;
  run->job->precedingSegmentId = run->lastSegmentId;
  run->job->liveContext = run->liveContext;
  run->job->latestSegmentId = run->latestSegment;
  // An abandoned run skips the processing but still takes the rest of the path, so the count below
  // falls and the waiters are not left hanging.
  if (!run->abandoned) postProcessor_->process(std::move(*run->job));
  run->job.reset();
  if (--pendingFinalizations_ == 0) {
    // Taken out of the member before any is passed on, so a waiter registered meanwhile goes to a
    // list this loop is not walking. They are not run here but passed to the post-processor, which
    // now has the last job if there was one.
    auto waiters = std::move(settleWaiters_);
    settleWaiters_.clear();
    for (auto& waiter : waiters) postProcessor_->whenIdle(std::move(waiter));
  }
}

// To be called only after the capture is stopped and whatever should survive has been moved out;
// it discards the rest. Both the normal stop and the abandoning path do so in that order.
void AppDelegate::releaseBuffers() {
  pending_.clear();
  gateOnset_.clear();
  allAudioSamples_.clear();
  audioCapture_.reset();
  audioPreprocessor_.reset();
  streamingFeedBuffer_.clear();
  // Asked to stop before the handle is dropped, since other holders of the task would not learn of
  // it from the reset alone.
  if (streamingFeedTask_) streamingFeedTask_->request_stop();
  streamingFeedTask_.reset();
  keepSamplesForSaving_ = false;
}

// Abandons a recording without finishing it: no tail is taken, no audio file is written and no job
// is built. It tests no state first, so each part checks for itself whether there is something to
// stop.
void AppDelegate::resetRecordingState() {
  // 1-2.
  const bool wasStreaming = isUsingStreamingTranscription_;
  isUsingStreamingTranscription_ = false;
  activeStreamingLanguage_.reset();
  // A new id makes answers still under way stale. A streaming start that fails after this finds a
  // different id and leaves the state alone.
  recordingID_ = base::Uuid::random();
  // 3-4. The journal stays: the next launch rebuilds the abandoned audio from it.
  recordingState_ = RecordingState::idle;
  // Stopped before releaseBuffers() drops the provider and empties the vectors that the incoming
  // blocks fill.
  if (audioCapture_) audioCapture_->stopCapture();
  closeRecordingJournal(false);
  releaseBuffers();
  stopAutoSaveTimer();
  overlayWindow_->hide();
  // 5.
  detachEngineAfterRecording(wasStreaming, false);
  // 6.
  if (screenRecordingManager_ && screenRecordingManager_->isRecording()) {
    auto manager = screenRecordingManager_;
    // The result is ignored on purpose of the abandoning: no folder is attached to the session,
    // unlike in finishRecording().
    pool_.submit([manager] { return manager->stopRecording(); });
  }
  if (screenshotManager_ && screenshotManager_->isCapturing()) (void)screenshotManager_->stopCapture();
  // 7.
  if (const auto sessionId = transcriptState_->sessionId.get()) {
    // The flag and the cancelling cover different moments. The flag stops a run that is finalized
    // but still waiting for chunks or a write; cancelProcessing() is for a job the post-processor
    // already has. The ids are compared because run_ may belong to another session.
    if (run_ && run_->sessionId == *sessionId) run_->abandoned = true;
    postProcessor_->cancelProcessing(*sessionId);
    sessionStore_.stopRecording(*sessionId);
  }
  run_.reset();
  // 8-9.
  transcriptState_->reset();
  refreshNonRecordingUI(false);
}

// The error is tested first, so it wins over a load in progress: with kind error and
// isModelLoadInProgress_ true the user reads why the model failed, not that it is still loading.
void AppDelegate::notifyRecordingUnavailable() {
  std::string body;
  if (modelState_.kind == transcription::TranscriptionEngineState::Kind::error) {
    body = "The transcription model could not be loaded: " + modelState_.message +
           "\n\nDownload a model, or choose a downloaded one, in Settings \u2192 Models to record.";
  } else if (isModelLoadInProgress_ || modelState_.kind == transcription::TranscriptionEngineState::Kind::loading) {
    body = "The transcription model is still loading. Try again in a moment.";
  } else {
    body = "No transcription model is ready. Download or choose one in Settings \u2192 Models to record.";
  }
  notificationService_->showNotification("Cannot Start Recording", body);
}

// Runs on the main queue, where the provider's callback posted it. By then the user may have
// stopped the recording already, so finishing depends on the state while the report to the user
// does not.
void AppDelegate::handleCaptureError(const audio::AudioCaptureProviderError& error) {
  const std::string description = error.what();
  print("[Recording] onError fired: " + description);
  logger_.error("Audio capture error: %s", description);
  // The session keeps what was recorded: it is finished as a stop would.
  if (recordingState_ == RecordingState::recording) finishRecording(true);
  // Set after finishRecording(), which refreshes the idle interface, so the failure icon is the
  // one that stays.
  updateStatusIcon(StatusIcon::failure);
  if (error.kind() == audio::AudioCaptureProviderError::Kind::permissionDenied) {
    audioSourceManager_.showScreenRecordingPermissionAlert(false);
  } else {
    notificationService_->showNotification("Audio Capture Error", description);
  }
}

void AppDelegate::handleHotkeyRegistrationFailure(std::int32_t status) {
  logger_.error("Hotkey registration failed with status: %d", status);
  // The numeric status goes to the log only; the user gets the hotkey manager's own wording.
  notificationService_->showNotification("Hotkey Registration Failed", hotkeyManager_->recordingFailureMessage());
}

void AppDelegate::showPermissionNotification(AudioSource source) {
  switch (source) {
    case AudioSource::microphone:
      notificationService_->showNotification(
          "Microphone Permission Required", kMicrophoneRefused);
      audioSourceManager_.openMicrophoneSettings();
      break;
    case AudioSource::systemAudio:
    {
      // The reason the source manager found (no sound server, no sink to
      // monitor), with what the user can do about it.
      std::string reason =
          audioSourceManager_.systemAudioUnavailableReason().value_or("The sound server cannot record the desktop's sound");
      // The reason is joined to a sentence that begins with a full stop, so it must come without
      // one. The fallback gives "The sound server cannot record the desktop's sound. Check that
      // the sound server runs", and so on.
      notificationService_->showNotification(
          "System Audio Unavailable",
          reason + ". Check that the sound server runs and has an output device (see the desktop's sound settings), "
                   "or choose Microphone in the audio-source menu.");
      break;
    }
    case AudioSource::systemAudioAndMicrophone:
      notificationService_->showNotification("Microphone Permission Required",
                                             "Mixed audio records the microphone, which was refused to Mirel. Allow "
                                             "Mirel to use the microphone in the sandbox's or the desktop's privacy "
                                             "settings, then record again.");
      audioSourceManager_.openMicrophoneSettings();
      break;
    // Neither of these is a live capture source, so there is no permission to speak of.
    case AudioSource::manual:
    case AudioSource::audioImport:
      break;
  }
}

// ---- mid-session toggles --------------------------------------------------

void AppDelegate::setScreenRecordingDuringSession(bool on) {
  const auto sessionId = transcriptState_->sessionId.get();
  // Without a session there is nothing to attach a recording to, so the toggle has no effect in
  // either direction.
  if (!sessionId || !screenRecordingManager_) return;
  auto manager = screenRecordingManager_;
  const base::Uuid id = *sessionId;
  const std::string idText = id.toString();
  if (on) {
    // Switching on needs a running recording and no screen capture yet. Switching off below asks
    // only whether one is running.
    if (recordingState_ != RecordingState::recording || manager->isRecording()) return;
    pool_.submit([manager, id] { return manager->startRecording(id, true); })
        .then(queue_, base::weakly(weak_from_this(), [idText](AppDelegate& d, base::TaskResult<std::filesystem::path> r) {
                if (r.ok()) {
                  d.logger_.info("Mid-session screen recording started for: %s", idText);
                } else {
                  d.logger_.error("Failed to start mid-session screen recording: %s", describe(r.error()));
                  d.sayScreenRecordingRefusal(r.error());
                }
              }));
  } else {
    if (!manager->isRecording()) return;
    pool_.submit([manager] { return stopScreenRecording(*manager); })
        .then(queue_, base::weakly(weak_from_this(), [id, idText](AppDelegate& d, base::TaskResult<ScreenRecordingStop> r) {
                if (!r.ok()) return;
                const ScreenRecordingStop stop = r.get();
                // Same choice as at the normal stop: a failed stop that left a movie behind logs
                // an error and still attaches its folder.
                const auto folder = stop.stopped ? std::optional(stop.stopped->folder) : stop.keptFolder;
                if (folder) d.sessionStore_.attachVideoFolder(id, folder->string());
                if (stop.error.empty()) {
                  d.logger_.info("Mid-session screen recording stopped for: %s", idText);
                } else {
                  d.logger_.error("Failed to stop mid-session screen recording: %s", stop.error);
                }
              }));
  }
}

// Starting goes to the pool and is reported later; stopping happens at once on this thread, so the
// folder is attached before the call returns.
void AppDelegate::setScreenshotsDuringSession(bool on) {
  const auto sessionId = transcriptState_->sessionId.get();
  if (!sessionId || !screenshotManager_) return;
  const base::Uuid id = *sessionId;
  const std::string idText = id.toString();
  if (on) {
    if (recordingState_ != RecordingState::recording || screenshotManager_->isCapturing()) return;
    auto manager = screenshotManager_;
    pool_.submit([manager, id] { manager->startCapture(id); })
        .then(queue_, base::weakly(weak_from_this(), [idText](AppDelegate& d, base::TaskResult<void> r) {
                if (r.ok()) {
                  d.logger_.info("Mid-session screenshot capture started for: %s", idText);
                } else {
                  d.logger_.error("Failed to start mid-session screenshot capture: %s", describe(r.error()));
                }
              }));
  } else {
    if (!screenshotManager_->isCapturing()) return;
    if (auto folder = screenshotManager_->stopCapture()) sessionStore_.attachScreenshotFolder(id, folder->string());
    logger_.info("Mid-session screenshot capture stopped for: %s", idText);
  }
}

// Switching on keeps samples from now on and journals them; switching off writes what has been
// collected while the recording itself continues. Hence both directions copy allAudioSamples_
// instead of moving it as finishRecording() does.
void AppDelegate::setAudioSavingDuringSession(bool on) {
  if (on) {
    if (recordingState_ != RecordingState::recording) return;
    transcriptState_->isSavingAudio.set(true);
    // With both keeping settings off nothing would be there to save.
    keepSamplesForSaving_ = true;
    if (const auto sessionId = transcriptState_->sessionId.get()) {
      // The journal receives the samples kept so far, so it does not begin only at the moment of
      // the switch. At the start of a recording there are none yet and a null pointer is passed
      // instead.
      openRecordingJournal(*sessionId, std::make_shared<const std::vector<float>>(allAudioSamples_));
    }
    logger_.info("Mid-session audio saving enabled");
    return;
  }
  const auto sessionId = transcriptState_->sessionId.get();
  if (!sessionId) return;
  transcriptState_->isSavingAudio.set(false);
  keepSamplesForSaving_ = false;
  if (!allAudioSamples_.empty()) {
    // The journal goes along with the samples it backs, and no completion is given because no
    // post-processing waits for this write.
    saveSessionAudioFile(std::make_shared<const std::vector<float>>(allAudioSamples_), *sessionId, {},
                         std::move(journal_));
    journal_.reset();
    logger_.info("Mid-session audio saving stopped and saved for: %s", sessionId->toString());
  }
  // Closes a journal that was opened but had no samples to save. After a save the member is
  // already empty.
  closeRecordingJournal(true);
}

}  // namespace mirel::app
