/*
 * Runs hold-to-talk dictation: key down starts the microphone, key up stops it, and the whole take
 * is then transcribed in one batch and passed to the output. The state goes from idle to recording
 * to transcribing and back, with a separate flag for a start still under way. Streaming, where the
 * engine has it, feeds live text to the overlay and its result is discarded. Slow engine work runs
 * off the main queue and its results are posted back there. Each dictation has a fresh ID, which
 * late callbacks compare so that they cannot touch a newer one.
 */
#include "app/core/dictation_controller.h"

#include <iostream>

#include "audio/audio_capture_service.h"
#include "common/settings_keys.h"
#include "transcription/hallucination_filter.h"

namespace mirel::app {

namespace keys = common::keys;

namespace {
const char* caseName(AppDelegate::DictationState s) {
  switch (s) {
    case AppDelegate::DictationState::idle: return "idle";
    case AppDelegate::DictationState::recording: return "recording";
    case AppDelegate::DictationState::transcribing: return "transcribing";
  }
  return "idle";
}
const char* flag(bool b) { return b ? "true" : "false"; }

// The calls read inside out: high-pass, then noise suppression, then gain. The caller keeps one
// preprocessor for all blocks of a dictation, so the filters carry on from one block to the next.
std::vector<float> cleaned(audio::AudioPreprocessor& p, std::vector<float> samples) {
  return p.applyAGC(p.applyNoiseSuppression(p.applyHighPassFilter(samples)));
}

// A whole take at once: the suppressor's delay compensated and its held
// samples flushed, so the engine hears exactly what was recorded.
std::vector<float> cleanedWhole(std::vector<float> samples) {
  // A new preprocessor for each take, so nothing left over from the streamed blocks colours the
  // batch result.
  audio::AudioPreprocessor p;
  return p.applyAGC(p.applyNoiseSuppressionWhole(p.applyHighPassFilter(samples)));
}
}  // namespace

// The callbacks hold weak() and lock it before use, which needs the controller to be owned by a
// shared pointer.
std::shared_ptr<DictationController> DictationController::create(Dependencies dependencies) {
  return std::make_shared<DictationController>(std::move(dependencies));
}

// The fallbacks read deps_ because d has already been moved from. The host and
// makeMicrophoneCapture have no fallback and are used unchecked, so both must be set.
DictationController::DictationController(Dependencies d)
    : deps_(std::move(d)),
      queue_(deps_.queue ? *deps_.queue : base::MainQueue::shared()),
      pool_(deps_.pool ? *deps_.pool : base::TaskPool::shared()),
      settings_(deps_.settings ? *deps_.settings : base::SettingsStore::standard()) {}

void DictationController::print(const std::string& line) const {
  if (deps_.printLine) {
    deps_.printLine(line);
  } else {
    std::cout << line << std::endl;
  }
}

void DictationController::notify(const std::string& title, const std::string& body) {
  if (deps_.notices) deps_.notices->showNotification(title, body);
}

// Reports the starting flag along with the state, even if the state has not changed. A caller that
// changes both sets the flag first, or the host hears the old one.
void DictationController::setState(State s) {
  state_ = s;
  deps_.host->reportDictation(state_, isDictationStarting_);
}

// Decides by state what a press means: start, ignore, or drop the running transcription and start
// again. The start itself is posted, so this returns before any capture begins.
void DictationController::handleDictateKeyDown() {
  print(std::string("[Dictation] handleDictateKeyDown() state=") + caseName(state_) +
        " isDictationStarting=" + flag(isDictationStarting_));
  auto engine = deps_.host->engine();
  if (!engine || !engine->isReady()) {
    print("[Dictation] handleDictateKeyDown: engine not ready, ignoring");
    return;
  }
  if (!settings_.boolean(keys::dictateEnabled)) {
    print("[Dictation] handleDictateKeyDown: dictation disabled in settings, ignoring");
    return;
  }
  switch (state_) {
    case State::idle:
      if (isDictationStarting_) {
        print("[Dictation] handleDictateKeyDown: already starting, ignoring");
        return;
      }
      print("[Dictation] handleDictateKeyDown: launching startDictation()");
      // A release from here on belongs to this press, even one that comes
      // before the start task runs (a quick tap).
      keyReleasedDuringInit_ = false;
      queue_.post([w = weak()] { if (auto s = w.lock()) s->startDictation(); });
      // Admits one start at a time from the key, before the task runs.
      isDictationStarting_ = true;
      return;
    case State::recording:
      print("[Dictation] handleDictateKeyDown: already recording, ignoring");
      return;
    case State::transcribing:
      print("[Dictation] handleDictateKeyDown: was transcribing, cancelling and restarting");
      // Gives the dictation a new ID and asks its task to stop, so the old take's text is not
      // output.
      cancelDictation();
      // Both flags are set after the cancellation, which clears isDictationStarting_ itself.
      keyReleasedDuringInit_ = false;
      isDictationStarting_ = true;
      queue_.post([w = weak()] { if (auto s = w.lock()) s->startDictation(); });
      return;
  }
}

// While recording, a release ends the take. In idle it can come before the microphone is open, so
// it is only noted and startCapture() acts on it later.
void DictationController::handleDictateKeyUp() {
  print(std::string("[Dictation] handleDictateKeyUp() state=") + caseName(state_) +
        " isDictationStarting=" + flag(isDictationStarting_));
  switch (state_) {
    case State::idle:
      print("[Dictation] handleDictateKeyUp: still idle (init in progress?), setting dictateKeyReleasedDuringInit=true");
      keyReleasedDuringInit_ = true;
      return;
    case State::recording:
      print("[Dictation] handleDictateKeyUp: was recording, calling stopDictationAndTranscribe()");
      stopDictationAndTranscribe();
      return;
    case State::transcribing:
      print(std::string("[Dictation] handleDictateKeyUp: state=") + caseName(state_) + ", no action");
      return;
  }
}

// Ends a start, whether it succeeded or failed. A path that skipped this would leave the flag set,
// and further presses in idle would be ignored as already starting.
void DictationController::endStart() {
  isDictationStarting_ = false;
  deps_.host->reportDictation(state_, false);
  print("[Dictation] startDictation() END (isDictationStarting=false)");
}

// Passes through up to two waits, the permission prompt and the opening of a streaming session,
// before startCapture() opens the microphone. The engine is checked again because this runs later
// than the key press that asked for it.
void DictationController::startDictation() {
  print("[Dictation] startDictation() BEGIN");
  isDictationStarting_ = true;
  deps_.host->reportDictation(state_, true);
  auto engine = deps_.host->engine();
  if (!engine || !engine->isReady()) {
    print("[Dictation] startDictation: engine not ready, aborting");
    logger_.error("Cannot start dictation: model not ready");
    return endStart();
  }
  using Status = audio::MicrophoneAuthorizationStatus;
  // Without an authorization object the microphone counts as allowed, and a refusal then shows up
  // as a failed capture start.
  const Status status = deps_.microphoneAuthorization ? deps_.microphoneAuthorization->status() : Status::authorized;
  if (status == Status::notDetermined) {
    // The starting flag stays set while the prompt is open, so more presses are ignored. The
    // answer is posted to the main queue before it touches the controller, and a grant runs this
    // method again from the top.
    deps_.microphoneAuthorization->requestAccess([w = weak(), q = &queue_](bool granted) {
      q->post([w, granted] {
        auto self = w.lock();
        if (!self) return;
        if (granted) {
          self->logger_.info("Microphone permission granted, starting dictation");
          // A release while the prompt was open is not remembered.
          self->keyReleasedDuringInit_ = false;
          self->startDictation();
        } else {
          self->logger_.error("Microphone permission denied for dictation");
          self->notify("Microphone Permission Required",
                       "The microphone was refused to Mirel. Allow Mirel to use the microphone in the sandbox's or the desktop's "
                       "privacy settings, then dictate again.");
          self->endStart();
        }
      });
    });
    return;
  }
  if (status == Status::denied || status == Status::restricted) {
    notify("Microphone Permission Required", "The microphone was refused to Mirel. Allow Mirel to use the microphone in the sandbox's or the desktop's "
                       "privacy settings, then dictate again.");
    return endStart();
  }

  // Replaced before any asynchronous work starts, so callbacks of an earlier dictation no longer
  // match.
  const base::Uuid id = base::Uuid::random();
  dictationID_ = id;
  if (dictationTask_) dictationTask_->request_stop();
  dictationTask_.reset();
  // Beside a recording, the transcript, the overlay and streaming belong to that recording. The
  // flag keeps this dictation away from them through to finishDictation(), and leaves just the
  // batch transcription.
  batchOnly_ = deps_.host->isRecording();
  if (!batchOnly_) deps_.host->transcriptState().reset();

  capture_ = deps_.makeMicrophoneCapture();
  capture_->prepare();
  captured_.clear();
  blockCount_ = 0;
  // This preprocessor cleans only the blocks streamed to the engine. The stored take stays raw and
  // is cleaned as a whole at the stop.
  if (settings_.boolean(keys::largeRoomModeEnabled)) {
    preprocessor_ = std::make_unique<audio::AudioPreprocessor>();
    logger_.info("Large Room Mode: audio preprocessor activated for dictation");
  } else {
    preprocessor_.reset();
  }

  const bool stealth = settings_.boolean(keys::stealthModeEnabled);
  if (!batchOnly_) {
    // The user's mode is saved only when it differs. For example, "waveform" is saved, switched to
    // "transcription" and put back at the end; if it was "transcription" already, nothing is saved
    // and nothing is restored.
    const std::string mode = settings_.string(keys::overlayMode).value_or("waveform");
    if (mode != "transcription") {
      savedOverlayMode_ = mode;
      settings_.setString(keys::overlayMode, "transcription");
    }
    if (!stealth && deps_.overlay) deps_.overlay->show();
  }
  if (deps_.downloadOverlay) deps_.downloadOverlay->hide();

  const bool useStreaming = !batchOnly_ && engine->supportsStreaming();
  if (!batchOnly_) {
    // Partial results only ever reach the overlay's live text.
    std::weak_ptr<DictationController> w = weak();
    base::MainQueue* q = &queue_;
    pool_.submit([engine, w, q] {
      engine->setPartialResultCallback([w, q](const std::string& text) {
        q->post([w, text] {
          if (auto s = w.lock()) {
            // Checked again on arrival, since a late partial result must not write into the live
            // text of a recording that has begun meanwhile.
            if (!s->batchOnly_) s->deps_.host->transcriptState().overlayText.set(text);
          }
        });
      });
    });
  }
  print(std::string("[Dictation] useStreaming=") + flag(useStreaming));
  if (!useStreaming) return startCapture(id, stealth, batchOnly_);

  deps_.host->transcriptState().isStreaming.set(true);
  const std::string language = settings_.string(keys::selectedLanguage).value_or("auto");
  print("[Dictation] Setting language=" + language + ", syncing Voxtral settings");
  print("[Dictation] Awaiting startStreamingSession()...");
  // Language and engine settings go in before the session opens. The task returns whether the
  // engine is really streaming, because a start that does not throw may still leave it inactive.
  pool_.submit([engine, language, sync = deps_.host->engineSettings(false)] {
        engine->setLanguage(language);
        if (sync) sync();
        engine->startStreamingSession();
        return engine->isStreaming();
      })
      .then(queue_, [w = weak(), id, stealth, engine](base::TaskResult<bool> r) {
        auto self = w.lock();
        if (!self) return;
        bool active = false;
        try {
          // Rethrows a failure from the task. It is only logged: active stays false and the
          // dictation goes on without live text, since the final text comes from the batch pass
          // anyway.
          active = r.get();
          self->print("[Dictation] Streaming session initialized OK");
          self->logger_.info("Dictation streaming session initialized");
        } catch (const std::exception& e) {
          self->print(std::string("[Dictation] Streaming session init FAILED: ") + e.what());
          self->logger_.error("Failed to start dictation streaming session: %s", e.what());
          self->deps_.host->transcriptState().isStreaming.set(false);
        }
        // A cancellation during the wait has changed the ID. The session just opened then has no
        // dictation to serve, so it is closed and no microphone is opened.
        if (!(self->dictationID_ == id)) {
          self->print("[Dictation] Dictation cancelled during streaming session init (ID mismatch)");
          self->logger_.info("Dictation cancelled during streaming session init");
          self->pool_.submit([engine] {
            if (engine->isStreaming()) engine->endStreamingSession();
          });
          return self->endStart();
        }
        self->print(std::string("[Dictation] Streaming session active=") + flag(active));
        self->isUsingStreamingDictation_ = active;
        self->startCapture(id, stealth, false);
      });
}

// Takes the ID, stealth and batchOnly as they were at the start, and wires the callbacks before
// capture begins so that the first block is not missed.
void DictationController::startCapture(base::Uuid id, bool stealth, bool batchOnly) {
  std::weak_ptr<DictationController> w = weak();
  // Beside a recording the level belongs to the recording's overlay.
  capture_->onAudioLevel = [w, stealth, batchOnly](float level) {
    if (auto s = w.lock(); s && !batchOnly) s->deps_.host->handleAudioLevel(level, stealth);
  };
  print(std::string("[Dictation] Setting up audio callbacks, isUsingStreamingDictation=") +
        flag(isUsingStreamingDictation_));
  // Bound to this dictation's ID, so a block that arrives after a cancellation or a new start is
  // dropped by the handler.
  capture_->onAudioBuffer = [w, id](std::vector<float> block) {
    if (auto s = w.lock()) s->handleDictationAudioBuffer(std::move(block), id);
  };
  capture_->onError = [w](const audio::AudioCaptureProviderError& error) {
    std::string description = error.what();
    auto self = w.lock();
    if (!self) return;
    // Posted rather than handled in place, because finishDictation() releases the capture and
    // would do so from inside the capture's own callback. The description is copied first, as the
    // error is only borrowed for the call.
    self->queue_.post([w, description] {
      auto s = w.lock();
      if (!s) return;
      s->logger_.error("Dictation audio capture error: %s", description);
      s->finishDictation(s->dictationID_);
      s->notify("Audio Capture Error", description);
    });
  };
  print("[Dictation] Starting audio capture...");
  try {
    capture_->startCapture();
  } catch (const std::exception& e) {
    logger_.error("Failed to start dictation audio capture: %s", e.what());
    // Undoes what startDictation() set up: state, live text, overlay, saved mode and any open
    // streaming session. A dictation beside a recording skips the shared parts, which it did not
    // touch.
    isUsingStreamingDictation_ = false;
    setState(State::idle);
    if (!batchOnly) {
      deps_.host->transcriptState().reset();
      if (deps_.overlay) deps_.overlay->hide();
      restoreOverlayMode();
      deps_.host->updateStatusIcon(StatusIcon::failure);
      auto engine = deps_.host->engine();
      if (engine) pool_.submit([engine] { if (engine->isStreaming()) engine->endStreamingSession(); });
    }
    capture_.reset();
    notify("Dictation Failed", "Could not access the microphone. Please check your system permissions.");
    return endStart();
  }
  setState(State::recording);
  if (!batchOnly) deps_.host->updateStatusIcon(StatusIcon::active);
  print(std::string("[Dictation] Audio capture started, state=.recording, streaming=") +
        flag(isUsingStreamingDictation_));
  logger_.info("Started dictation (streaming: %{bool}d)", isUsingStreamingDictation_);
  // Handles a quick tap: the key went up while the state was still idle, so the release was only
  // noted. The take is stopped here, after the state became recording, and goes through the normal
  // stop path.
  if (keyReleasedDuringInit_) {
    keyReleasedDuringInit_ = false;
    print("[Dictation] Key was released during init! Stopping immediately.");
    logger_.info("Dictation key was released during init, stopping immediately");
    stopDictationAndTranscribe();
  }
  // Reports whatever state holds by now. After a quick tap that may be transcribing, or idle if no
  // samples had arrived.
  endStart();
}

// Keeps each block of the current dictation raw for the batch pass, then sends a copy to the
// engine when streaming.
void DictationController::handleDictationAudioBuffer(std::vector<float> block, base::Uuid id) {
  if (!(dictationID_ == id) || !capture_) return;
  captured_.insert(captured_.end(), block.begin(), block.end());
  if (!isUsingStreamingDictation_) return;
  const auto count = ++blockCount_;
  // Logs blocks 1, 2 and 3, then 20, 40 and so on, to keep the log short.
  if (count < 4 || count % 20 == 0) {
    print("[Dictation] onAudioBuffer #" + std::to_string(count) + ": " + std::to_string(block.size()) + " samples");
  }
  // Done after the raw block was stored. Storing the cleaned one would have the take filtered a
  // second time at the stop.
  if (preprocessor_ && !block.empty()) block = cleaned(*preprocessor_, std::move(block));
  auto engine = deps_.host->engine();
  if (!engine) return;
  pool_.submit([engine, block = std::move(block)] { engine->feedAudio(block); })
      .then(queue_, [w = weak(), count](base::TaskResult<void> r) {
        auto s = w.lock();
        if (!s) return;
        try {
          // A failed feed is logged and nothing more. It costs live text, while the stored take
          // still goes to the batch pass.
          r.get();
        } catch (const std::exception& e) {
          s->print("[Dictation] feedAudio #" + std::to_string(count) + " FAILED: " + e.what());
          s->logger_.error("Dictation feedAudio failed: %s", e.what());
        }
      });
}

// Stops the microphone before collecting the samples, so the take is complete, then closes the
// streaming session and starts the batch pass. An empty take goes straight back to idle without a
// notice.
void DictationController::stopDictationAndTranscribe() {
  print(std::string("[Dictation] stopDictationAndTranscribe() BEGIN wasStreaming=") + flag(isUsingStreamingDictation_));
  if (capture_) capture_->stopCapture();
  setState(State::transcribing);
  if (!batchOnly_) deps_.host->updateStatusIcon(StatusIcon::busy);
  const base::Uuid id = dictationID_;
  const bool wasStreaming = isUsingStreamingDictation_;
  // Cleared once its value is copied, so a block still arriving is not fed to a session about to
  // be closed.
  isUsingStreamingDictation_ = false;
  // The microphone service keeps its own complete take (blocks still on
  // their way to the main thread included); other providers give what
  // arrived.
  std::vector<float> samples;
  if (auto* service = dynamic_cast<audio::AudioCaptureService*>(capture_.get())) {
    samples = service->getCapturedSamples();
  } else {
    samples = std::move(captured_);
  }
  // A moved-from vector has no guaranteed contents, and the other branch leaves the blocks in
  // place, so both are emptied here.
  captured_.clear();
  if (settings_.boolean(keys::largeRoomModeEnabled) && !samples.empty()) samples = cleanedWhole(std::move(samples));
  print("[Dictation] stopDictationAndTranscribe: samples=" + std::to_string(samples.size()) +
        " wasStreaming=" + flag(wasStreaming));
  auto engine = deps_.host->engine();
  if (wasStreaming && engine) {
    pool_.submit([engine] {
      if (engine->isStreaming()) engine->endStreamingSession();  // text discarded
    });
  }
  if (samples.empty()) {
    print("[Dictation] No samples accumulated, finishing");
    return finishDictation(id);
  }
  print("[Dictation] Running batch transcription on " + std::to_string(samples.size()) + " samples...");
  transcribeDictation(std::move(samples), id);
}

// Runs the take through the engine and outputs the text, unless the dictation was cancelled or
// replaced meanwhile. Language and filter settings are read once here, so a change during the work
// does not affect this take.
void DictationController::transcribeDictation(std::vector<float> samples, base::Uuid id) {
  auto engine = deps_.host->engine();
  // One stop source shared by the controller, the work and its completion. cancelDictation()
  // requests the stop through dictationTask_, and the other two see it even after that pointer is
  // reset.
  auto task = std::make_shared<std::stop_source>();
  dictationTask_ = task;
  if (!engine) return finishDictation(id);
  const std::string language = settings_.string(keys::selectedLanguage).value_or("auto");
  const bool filter = settings_.boolean(keys::hallucinationFilterEnabled);
  std::function<std::string()> work = [engine, language, samples = std::move(samples), task,
                                       sync = deps_.host->engineSettings(true)] {
    if (task->stop_requested()) throw base::TaskCancelled();
    // Whisper's vocabulary, then the language and Voxtral's fields, as
    // before every chunk of a recording.
    if (sync) sync();
    engine->setLanguage(language);
    if (task->stop_requested()) throw base::TaskCancelled();
    std::string text = engine->transcribe(samples);
    // The engine call is not interrupted by a stop request. A cancellation that came during it is
    // noticed here, and the text is thrown away.
    if (task->stop_requested()) throw base::TaskCancelled();
    return text;
  };
  std::optional<base::TaskHandle<std::string>> beside;
  // The host is offered the job first when a recording runs. It gets a copy of the work, so if it
  // returns nothing the original can still be moved to the pool.
  if (batchOnly_) beside = deps_.host->transcribeBesideRecording(work);
  const base::TaskHandle<std::string> transcribing = beside ? *beside : pool_.submit(std::move(work));
  transcribing.then(queue_, [w = weak(), id, task, filter](base::TaskResult<std::string> r) {
    auto s = w.lock();
    // The finishDictation() call here does nothing when the ID has changed, so a newer dictation
    // is left alone.
    if (!s) return;
    // A newer dictation or a cancellation dropped this one.
    if (task->stop_requested() || !(s->dictationID_ == id)) return s->finishDictation(id);
    try {
      // Rethrows whatever the work threw. A cancellation is swallowed without a notice, other
      // failures are shown to the user, and all of them go on to finishDictation() below.
      const std::string text = r.get();
      if (text.empty()) {
        s->notify("No Speech Detected",
                  "Could not detect any speech in the recording. Try speaking louder or closer to the microphone.");
      } else if (filter && transcription::HallucinationFilter::isHallucination(text)) {
        // Just the first 80 bytes are logged, to bound the line for long text.
        s->logger_.info("Hallucination filter: discarded dictation output: \"%s\"", text.substr(0, 80));
        s->notify("No Speech Detected",
                  "The transcription appeared to be noise artifacts. Try speaking louder or closer to the microphone.");
      } else if (s->deps_.output) {
        s->deps_.output(text);
      }
    } catch (const base::TaskCancelled&) {
    } catch (const std::exception& e) {
      s->logger_.error("Dictation transcription failed: %s", e.what());
      s->notify("Transcription Failed", std::string("Could not transcribe audio: ") + e.what());
    }
    s->finishDictation(id);
  });
}

// The saved mode is cleared once it is put back, so a second call cannot overwrite a mode the user
// chose later.
void DictationController::restoreOverlayMode() {
  if (!savedOverlayMode_) return;
  settings_.setString(keys::overlayMode, *savedOverlayMode_);
  savedOverlayMode_.reset();
}

// Returns to idle from the normal end, an empty take or a capture error. The ID check makes a late
// call harmless: if A was cancelled and B has started, A's completion still carries A's ID and
// leaves B's capture alone.
void DictationController::finishDictation(const base::Uuid& id) {
  print(std::string("[Dictation] finishDictation() called, ID match=") + flag(id == dictationID_));
  if (!(id == dictationID_)) return;
  dictationTask_.reset();
  isUsingStreamingDictation_ = false;
  capture_.reset();
  preprocessor_.reset();
  setState(State::idle);
  if (!batchOnly_) {
    deps_.host->transcriptState().reset();
    if (deps_.overlay) deps_.overlay->hide();
    restoreOverlayMode();
    // Removes the partial-result callback so the engine stops sending live text after the
    // dictation.
    if (auto engine = deps_.host->engine()) pool_.submit([engine] { engine->setPartialResultCallback({}); });
  }
  // Reset only after the block above, which needs it to know whether the overlay and transcript
  // were this dictation's.
  batchOnly_ = false;
  deps_.host->refreshIdleInterface();
}

// Drops the dictation at once without waiting for the engine. The streaming flag is copied before
// it is cleared, because the cleanup task below still needs it.
void DictationController::cancelDictation() {
  const bool wasStreaming = isUsingStreamingDictation_;
  print(std::string("[Dictation] cancelDictation() called, wasStreaming=") + flag(wasStreaming));
  // No pending callback carries this new ID, so blocks, session starts and results of the dropped
  // dictation no longer match.
  dictationID_ = base::Uuid::random();
  if (dictationTask_) dictationTask_->request_stop();
  dictationTask_.reset();
  isDictationStarting_ = false;
  isUsingStreamingDictation_ = false;
  if (capture_) capture_->stopCapture();
  capture_.reset();
  captured_.clear();
  preprocessor_.reset();
  setState(State::idle);
  if (!batchOnly_) {
    deps_.host->transcriptState().reset();
    if (deps_.overlay) deps_.overlay->hide();
    restoreOverlayMode();
    if (auto engine = deps_.host->engine()) {
      // One task does both steps, so the callback is gone before the session ends and any last
      // text has nowhere to go. It captures the engine and a copy of the logger, not the
      // controller, and so can outlive it.
      pool_.submit([engine, wasStreaming, l = logger_] {
        engine->setPartialResultCallback({});
        if (wasStreaming && engine->isStreaming()) {
          engine->endStreamingSession();
          l.info("Cancelled dictation streaming session cleaned up");
        }
      });
    }
  }
  batchOnly_ = false;
  deps_.host->refreshIdleInterface();
}

}  // namespace mirel::app
