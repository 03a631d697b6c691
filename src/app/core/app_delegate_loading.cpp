// Engine selection, model loading, the download display, the GPU pre-flight
// and the live setting changes.
#include <cstdio>
#include <exception>

#include "app/core/app_delegate.h"
#include "app/core/app_delegate_run.h"
#include "base/weak_closure.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "llm/chat_model_speed.h"

namespace mirel::app {

namespace keys = common::keys;
using transcription::ModelDownloadState;
using transcription::TranscriptionEngineState;
using transcription::TranscriptionEngineType;

namespace {

// An exception_ptr can only be inspected by rethrowing it, so the text is fetched through a catch.
// The pointer must not be null, since rethrowing a null one is undefined; callers pass only the
// error of a failed result. Anything not derived from std::exception gets the fixed text.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Tells a load that was stopped on purpose from one that failed, so that loadTranscriptionModel
// can end quietly for the first and raise an alert for the second.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const base::TaskCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- GPU pre-flight -------------------------------------------------------

bool AppDelegate::runMetalPreflight() {
  // A false return means the matter is already dealt with: disableAIFeatures has changed the
  // settings and shown the alert, so the caller must not report it again.
  const GpuProbeResult probe = deps_.gpuProbe();
  switch (probe.outcome) {
    case GpuProbeResult::Outcome::noDevice:
      logger_.error("MLX compute device not available — default_device() (%s) is not usable", probe.device);
      disableAIFeatures("MLX could not find a usable compute device on this computer.");
      return false;
    case GpuProbeResult::Outcome::failedToStart:
      logger_.error("MLX pre-flight: the array framework could not start — %s", probe.error);
      disableAIFeatures("The MLX array framework could not start on this system (" + deps_.systemName() +
                        "): " + probe.error +
                        ".\n\nPlease update to the latest version of Mirel, or update your system.");
      return false;
    case GpuProbeResult::Outcome::usable:
      break;
  }
  logger_.info("MLX pre-flight check passed (device: %s)", probe.device);
  return true;
}

// Takes the first Whisper entry in catalogue order. The literal id covers a catalogue without one,
// so callers can store the result as the selected model without checking it.
std::string AppDelegate::fallbackWhisperModel() const {
  for (const auto& model : modelManager_.models()) {
    if (model.engineType == TranscriptionEngineType::whisper) return model.id;
  }
  return "base";
}

// Acts only while no model choice is stored. A switch to Whisper stores one, which ends the check
// for later launches; when Voxtral keeps up nothing is written, so the default stays a default and
// the check is made again.
void AppDelegate::checkDefaultEngineSpeed() {
  // A stored choice, Voxtral included, is the user's and stays.
  if (!deps_.readBandwidth || settings_.hasStoredValue(keys::selectedModel)) return;
  // Measured on the pool (a fraction of a second, once per machine); the
  // launch waits for it because the engine is chosen next.
  double gbps = 0;
  try {
    // get() blocks until the probe ends and rethrows its exception here, which is why the call
    // sits inside the try. A failed probe leaves the default engine as it is.
    gbps = pool_.submit([probe = deps_.readBandwidth] { return probe(); }).get();
  } catch (const std::exception& e) {
    logger_.error("Memory bandwidth probe failed: %s", e.what());
    return;
  }
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // readings. It also protects the division below.
  if (!(gbps > 0)) return;
  // A streaming step reads the whole model, twice per 80 ms of audio while
  // recording: once for the live text, once for the chunks.
  const double stepMs = 2.0 * kDefaultVoxtralStepBytes / (gbps * 1e9) * 1000.0;
  char figures[160];
  std::snprintf(figures, sizeof figures, "%.1f GB/s, %.0f ms per 80 ms step", gbps, stepMs);
  if (stepMs <= kStreamingStepMs) {
    logger_.info("Default engine check: Voxtral keeps up on this machine (%s)", figures);
    return;
  }
  const std::string whisperId = fallbackWhisperModel();
  // The setting and the engine change together: the coming load derives the family from the
  // setting, finds that engine_ already has it, and keeps this engine.
  settings_.setString(keys::selectedModel, whisperId);
  engine_ = deps_.engineFactory(TranscriptionEngineType::whisper, std::nullopt);
  logger_.info("Default engine check: Voxtral cannot keep up on this machine (%s); switched to Whisper (%s)",
               figures, whisperId);
  char reason[400];
  std::snprintf(reason, sizeof reason,
                "This computer reads memory at %.1f GB/s, so the default Voxtral model would need %.0f ms for every "
                "80 ms of speech and fall behind a recording.",
                gbps, stepMs);
  std::string text = reason;
  text += "\n\nTranscription has been switched to Whisper.";
  text += "\n\nYou can choose Voxtral again in Settings.";
  alertPresenter_->show({audio::AlertRequest::Style::warning, "Transcription Switched to Whisper", text, {"OK"}, {}});
}

void AppDelegate::checkDefaultChatModel() {
  // The choice needs both figures, so a missing probe of either kind skips the check, as does a
  // stored model.
  if (!deps_.sgemmRate || !deps_.readBandwidth || settings_.hasStoredValue(keys::llmModel)) return;
  llm::MachineSpeed speed;
  try {
    // Both are kept per machine: measured once, in well under a second.
    speed = pool_.submit([sgemm = deps_.sgemmRate, bandwidth = deps_.readBandwidth] {
                   // Braces evaluate their elements from left to right, so the two measurements
                   // run one after the other and do not compete for the processor or memory.
                   return llm::MachineSpeed{sgemm(), bandwidth()};
                 }).get();
  } catch (const std::exception& e) {
    logger_.error("Machine speed probe failed: %s", e.what());
    return;
  }
  // As with the engine check, a zero, negative or NaN figure means no decision; the default model
  // stays.
  if (!(speed.sgemmGflops > 0) || !(speed.readGBps > 0)) return;
  const llm::DefaultChatModelChoice choice = llm::chooseDefaultChatModel(speed);
  const std::string defaultId = settings_.string(keys::llmModel).value_or("qwen3");
  char figures[200];
  std::snprintf(figures, sizeof figures, "%.0f GFLOP/s, %.1f GB/s: the longest request takes about %.0f s of %.0f s",
                speed.sgemmGflops, speed.readGBps, choice.combinedSeconds, llm::kCombinedTimeoutSeconds);
  // When the choice equals the model already in force, nothing is stored, so the setting still
  // counts as unset on the next launch.
  if (choice.model->id == defaultId) {
    logger_.info("Default chat model check: %s fits this machine (%s)", choice.model->displayName, figures);
    return;
  }
  settings_.setString(keys::llmModel, choice.model->id);
  // The server manager read the setting before this check; it preloads the choice, not the default.
  llmServerManager_->adoptModel(choice.model->id);
  // A model is chosen and stored in both cases; fits changes only what the log says about it.
  if (choice.fits) {
    logger_.info("Default chat model check: %s is the largest that fits this machine (%s)",
                 choice.model->displayName, figures);
  } else {
    logger_.info("Default chat model check: no built-in model fits this machine; chose the smallest, %s (%s)",
                 choice.model->displayName, figures);
  }
}

// The chat features are switched off whatever the transcription model is. Transcription moves to
// Whisper only if it would have used Voxtral; a stored Whisper model, or "none", is left alone and
// the alert then omits the sentence about switching.
void AppDelegate::disableAIFeatures(const std::string& reason) {
  settings_.setBool(keys::llmEnabled, false);
  const auto selected = settings_.string(keys::selectedModel);
  // An unset value counts as Voxtral, matching the default that selectedModel() returns.
  if (!selected || *selected == "voxtral") {
    const std::string whisperId = fallbackWhisperModel();
    settings_.setString(keys::selectedModel, whisperId);
    // Nothing is loaded yet at this point of the launch; the old engine is dropped.
    engine_ = deps_.engineFactory(TranscriptionEngineType::whisper, std::nullopt);
    logger_.info("Transcription engine switched from Voxtral to Whisper (%s)", whisperId);
    showAIUnavailableAlert(reason, true);
  } else {
    showAIUnavailableAlert(reason, false);
  }
}

void AppDelegate::showAIUnavailableAlert(const std::string& reason, bool switched) {
  std::string text = reason;
  if (switched) text += "\n\nTranscription has been switched to Whisper.";
  text += "\nAI summarization and title generation have been disabled.";
  text += "\n\nYou can re-enable AI features in Settings once the issue is resolved.";
  alertPresenter_->show({audio::AlertRequest::Style::warning, "AI Features Unavailable", text, {"OK"}, {}});
}

// ---- engine selection -----------------------------------------------------

std::string AppDelegate::selectedModel() const {
  // The default is applied here, so callers never have to handle an unset value. "none" is a real
  // stored value that turns transcription off, not a sign of a missing one.
  return settings_.string(keys::selectedModel).value_or("voxtral");
}

bool AppDelegate::isTranscriptionDisabled() const { return selectedModel() == "none"; }

TranscriptionEngineType AppDelegate::engineTypeFor(const std::string& id) const {
  // An identifier the catalogue does not know (a deleted custom model) gets the default family.
  return modelManager_.engineType(id).value_or(TranscriptionEngineType::voxtral);
}

void AppDelegate::ensureTranscriptionEngine(TranscriptionEngineType type) {
  if (type == TranscriptionEngineType::none) return;
  // Models of one family share an engine object, so going from one Whisper model to another keeps
  // it; only a change of family builds a new one. Callers install the state handler after this
  // call because the engine may have been replaced.
  if (engine_.engine && engine_.type == type) return;
  engine_ = deps_.engineFactory(type, std::nullopt);
}

void AppDelegate::startModelLoadTask() {
  // Each load gets its own stop source, so stopping the old one cannot touch its successor. A load
  // that is posted but not yet begun is dropped by the first check in loadTranscriptionModel.
  if (modelLoadTask_) modelLoadTask_->request_stop();
  auto task = std::make_shared<std::stop_source>();
  modelLoadTask_ = task;
  queue_.post(base::weakly(weak_from_this(), [task](AppDelegate& d) { d.loadTranscriptionModel(task); }));
}

void AppDelegate::installStateHandler() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  base::MainQueue* queue = &queue_;
  // The engine may report from a pool thread, so the state is copied and posted to the main queue,
  // where the delegate's fields are used. The weak pointer keeps the engine, which the delegate
  // holds, from keeping the delegate alive in return.
  engine_.engine->setStateCallback([weak, queue](const TranscriptionEngineState& state) {
    queue->post([weak, state] {
      if (auto d = weak.lock()) d->handleEngineStateChange(state);
    });
  });
}

void AppDelegate::loadTranscriptionModel(std::shared_ptr<std::stop_source> task) {
  if (task->stop_requested()) return;
  const std::string id = selectedModel();
  // With transcription off there is nothing to load, yet the state is set to ready: the display
  // then settles on the idle icon instead of showing a load or an error.
  if (id == "none") {
    modelManager_.setLoadState(false, true);
    modelState_ = TranscriptionEngineState::ready();
    refreshNonRecordingUI(false);
    return;
  }
  ensureTranscriptionEngine(engineTypeFor(id));

  modelLoadID_ = base::Uuid::random();
  // Marks this load so that a late ending cannot clear the flag of a newer one. If load A is
  // stopped and load B starts, modelLoadID_ holds B's id; when A then ends, its id differs and
  // isModelLoadInProgress_ stays true until B ends.
  const base::Uuid loadID = modelLoadID_;
  isModelLoadInProgress_ = true;
  installStateHandler();

  // The pool task holds its own engine handle, so it keeps working on the engine it started with
  // even if engine_ is replaced meanwhile.
  auto engine = engine_.engine;
  pool_.submit([engine, stop = task->get_token()] { engine->ensureModelLoaded(stop); })
      .then(queue_, base::weakly(weak_from_this(), [loadID](AppDelegate& d, base::TaskResult<void> result) {
              // Success needs no display change here, because the engine's ready state arrives
              // through the callback and handleEngineStateChange. A cancelled load was stopped on
              // purpose, so it raises no alert.
              if (result.ok() || isCancellation(result.error())) {
                if (d.modelLoadID_ == loadID) d.isModelLoadInProgress_ = false;
                return;
              }
              const std::string description = describe(result.error());
              d.logger_.error("Failed to load model: %s", description);
              // Must be set before the refresh, which derives the display from modelState_. The
              // error kind outranks the loading kinds there, so the flag cleared further down does
              // not hide it.
              d.modelState_ = TranscriptionEngineState::error(description);
              d.modelManager_.setLoadState(false, false, description);
              d.refreshNonRecordingUI(false);
              d.showModelLoadFailedAlert(description);
              if (d.modelLoadID_ == loadID) d.isModelLoadInProgress_ = false;
            }));
}

// One stop source accompanies the whole chain of waiting, unloading and loading. A further model
// change stops it, and each stage checks it before going on, so a superseded change ends at its
// next stage and only the latest one loads.
void AppDelegate::handleModelChange() {
  if (modelLoadTask_) modelLoadTask_->request_stop();
  // A running recording is finished as the user would stop it; its
  // post-processing then runs to its end before the engine is touched.
  if (recordingState_ == RecordingState::recording) stopRecordingAndFinalize();

  const std::string id = selectedModel();
  auto task = std::make_shared<std::stop_source>();
  modelLoadTask_ = task;
  afterPostProcessingSettles(base::weakly(weak_from_this(), [task, id](AppDelegate& d) {
    if (task->stop_requested()) return;
    // Read after the wait, not before it, so that the engine unloaded is the one in use once
    // post-processing has settled.
    auto engine = d.engine_.engine;
    // The outcome of the unload is ignored on purpose of the flow: the continuation takes an
    // unnamed result, so the new model is loaded even if unloading threw.
    d.pool_.submit([engine] { engine->unloadModel(); })
        .then(d.queue_, base::weakly(d.weak_from_this(), [task, id](AppDelegate& d, base::TaskResult<void>) {
                if (task->stop_requested()) return;
                if (id == "none") {
                  d.modelManager_.setLoadState(false, true);
                  d.modelState_ = TranscriptionEngineState::ready();
                  d.refreshNonRecordingUI(false);
                  return;
                }
                d.ensureTranscriptionEngine(d.engineTypeFor(id));
                d.loadTranscriptionModel(task);
              }));
  }));
}

// An idle post-processor is not enough while finalizations are pending, because those recordings
// may still hand it work. The callback is then parked in settleWaiters_; otherwise whenIdle
// decides when it runs.
void AppDelegate::afterPostProcessingSettles(std::function<void()> done) {
  if (pendingFinalizations_ > 0) {
    settleWaiters_.push_back(std::move(done));
  } else {
    postProcessor_->whenIdle(std::move(done));
  }
}

void AppDelegate::handleEngineStateChange(const TranscriptionEngineState& state) {
  // Stored first, because the refresh at the end derives the display from it.
  modelState_ = state;
  using Kind = TranscriptionEngineState::Kind;
  switch (state.kind) {
    case Kind::notReady: modelManager_.setLoadState(false, false); break;
    case Kind::loading: modelManager_.setLoadState(true, false); break;
    case Kind::ready:
      modelManager_.setLoadState(false, true);
      // Transcripts left incomplete need a loaded model, so they are taken up at each ready
      // report, including one that follows a model change.
      finishIncompleteTranscripts();
      break;
    case Kind::error:
      logger_.error("Model error: %s", state.message);
      // An empty message gets a fixed text so that the model manager still receives a reason for
      // the failure.
      modelManager_.setLoadState(false, false, state.message.empty() ? "The model failed to load" : state.message);
      break;
  }
  refreshNonRecordingUI(false);
}

void AppDelegate::showModelLoadFailedAlert(const std::string& description) {
  audio::AlertRequest request;
  request.style = audio::AlertRequest::Style::warning;
  request.message = "Failed to Load Model";
  request.informativeText = "The transcription model could not be loaded: " + description +
                            "\n\nRecording is unavailable until a model loads. Download a model, or choose one "
                            "that is already downloaded or a local one, in Settings \u2192 Models.";
  request.buttons = {"Open Models Settings", "Retry", "OK"};
  // Answers are positions in the buttons list: 0 opens the settings, 1 retries, and "OK" does
  // nothing. Reordering the buttons means changing these numbers too. Retry goes through
  // startModelLoadTask, so it gets a fresh stop source.
  alertPresenter_->show(request, base::weakly(weak_from_this(), [](AppDelegate& d, std::size_t answer) {
                          if (answer == 0) d.bus_.post(common::Constants::openModelsSettings);
                          if (answer == 1) d.startModelLoadTask();
                        }));
}

// ---- downloads and the non-recording display ------------------------------

void AppDelegate::handleModelDownloadState(const base::Event& event) {
  const auto* state = event.objectAs<ModelDownloadState>();
  if (!state) return;
  // Recorded before the refresh, which reads the download map. When the selected model's download
  // has just finished, the refresh is told to show loading, which bridges the gap until the engine
  // reports that state itself.
  recordModelDownloadState(*state);
  refreshNonRecordingUI(selectedModelJustDownloaded(*state));
}

void AppDelegate::handleDiarizationDownloadState(const base::Event& event) {
  const auto* state = event.objectAs<speakers::DiarizationDownloadState>();
  if (!state) return;
  using Phase = speakers::DiarizationDownloadState::Phase;
  // Both endings drop the stored state, since its mere presence makes the display show a
  // diarization download.
  if (state->phase == Phase::finished || state->phase == Phase::failed) {
    diarizationDownloadState_.reset();
  } else {
    diarizationDownloadState_ = *state;
  }
  refreshNonRecordingUI(false);
}

void AppDelegate::recordModelDownloadState(const ModelDownloadState& state) {
  using Phase = ModelDownloadState::Phase;
  if (state.phase == Phase::finished || state.phase == Phase::failed) {
    // Erased before the active id is reconsidered, so the ended download cannot be picked again.
    // With A and B running and B active, B's end leaves only A in the map and A becomes active; if
    // A ends as well, the active id is cleared.
    downloadStatesByModelId_.erase(state.modelId);
    if (activeDownloadModelId_ == state.modelId) {
      if (downloadStatesByModelId_.empty()) {
        activeDownloadModelId_.reset();
      } else {
        activeDownloadModelId_ = downloadStatesByModelId_.begin()->first;
      }
    }
  } else {
    downloadStatesByModelId_[state.modelId] = state;
    // The latest to report becomes the active one, so with two downloads running this id can
    // alternate between them. selectDownloadToShow therefore looks for the selected model first.
    activeDownloadModelId_ = state.modelId;
  }
}

bool AppDelegate::selectedModelJustDownloaded(const ModelDownloadState& state) const {
  // A finished download counts only during a running load; a model fetched with no load under way
  // must not make the display claim that one is loading.
  if (state.phase != ModelDownloadState::Phase::finished || !isModelLoadInProgress_) return false;
  const auto selected = settings_.string(keys::selectedModel);
  return selected && *selected == state.modelId;
}

std::optional<ModelDownloadState> AppDelegate::selectDownloadToShow() const {
  // Reads the raw setting, not selectedModel(), so an unset choice gives no preference and the
  // active download decides.
  if (const auto selected = settings_.string(keys::selectedModel)) {
    auto it = downloadStatesByModelId_.find(*selected);
    if (it != downloadStatesByModelId_.end()) return it->second;
  }
  if (activeDownloadModelId_) {
    auto it = downloadStatesByModelId_.find(*activeDownloadModelId_);
    if (it != downloadStatesByModelId_.end()) return it->second;
  }
  if (downloadStatesByModelId_.empty()) return std::nullopt;
  return downloadStatesByModelId_.begin()->second;
}

// The order of the tests is the priority. An error hides even a running download. A load in
// progress comes next, then a model download, then a diarization download. For example, with the
// engine loading, the flag set and an entry in the map, the result is loadingModel and the overlay
// stays hidden.
AppDelegate::NonRecordingUIState AppDelegate::deriveNonRecordingUIState(bool forceLoading) const {
  using Kind = NonRecordingUIState::Kind;
  using State = TranscriptionEngineState::Kind;
  if (modelState_.kind == State::error) return {Kind::error, {}, {}};
  if (forceLoading) return {Kind::loadingModel, {}, {}};
  if (modelState_.kind == State::loading && isModelLoadInProgress_) return {Kind::loadingModel, {}, {}};
  if (auto download = selectDownloadToShow()) return {Kind::downloading, download, {}};
  if (diarizationDownloadState_) return {Kind::downloadingDiarization, {}, diarizationDownloadState_};
  // Loading reported without a load in progress is the weakest case: it is shown only when no
  // download is running.
  return {modelState_.kind == State::loading ? Kind::loadingModel : Kind::ready, {}, {}};
}

void AppDelegate::applyNonRecordingUIState(const NonRecordingUIState& state) {
  using Kind = NonRecordingUIState::Kind;
  switch (state.kind) {
    case Kind::downloading:
      downloadOverlay_->show();
      // The optional is dereferenced unchecked, so whoever builds a downloading state must fill
      // it, as deriveNonRecordingUIState does. The same holds for the diarization state below.
      downloadOverlay_->update(state.download->progress, state.download->status, false);
      updateStatusIcon(StatusIcon::downloading);
      break;
    case Kind::downloadingDiarization:
      downloadOverlay_->show();
      downloadOverlay_->update(state.diarization->progress, state.diarization->status, true);
      updateStatusIcon(StatusIcon::downloading);
      break;
    case Kind::ready:
    // Loading and ready look alike here: no overlay and the idle icon.
    case Kind::loadingModel:
      downloadOverlay_->hide();
      updateStatusIcon(StatusIcon::idle);
      break;
    case Kind::error:
      downloadOverlay_->hide();
      updateStatusIcon(StatusIcon::failure);
      break;
  }
}

void AppDelegate::refreshNonRecordingUI(bool forceLoading) {
  // Outside idle, only the overlay is hidden and the icon is left to the recording states. Nothing
  // is remembered for later, so the display catches up at the next refresh made while idle.
  if (recordingState_ != RecordingState::idle) {
    downloadOverlay_->hide();
    return;
  }
  applyNonRecordingUIState(deriveNonRecordingUIState(forceLoading));
}

void AppDelegate::updateStatusIcon(StatusIcon icon) {
  if (!statusItem_ || !statusItem_->hasButton()) {
    logger_.error("Status item button unavailable when trying to update icon");
    return;
  }
  statusItem_->setImage(statusSymbolName(static_cast<int>(icon)), "Mirel");
}

// ---- live setting changes -------------------------------------------------

void AppDelegate::handleUserDefaultsChange() {
  // Only a live streaming session has to be restarted for a new language. Other setting changes
  // are filtered out below, where the language compares equal.
  if (recordingState_ != RecordingState::recording || !isUsingStreamingTranscription_) return;
  const std::string language = settings_.string(keys::selectedLanguage).value_or("auto");
  if (activeStreamingLanguage_ && *activeStreamingLanguage_ == language) return;
  logger_.info("Language changed mid-recording from '%s' to '%s' — restarting streaming session",
               activeStreamingLanguage_.value_or("nil"), language);
  restartStreamingSession(language);
}

// Ends the session, applies the language and starts a new session, each as work on the engine
// queue followed by a continuation on the main queue. Each continuation starts the next step,
// which fixes the order. The flag stays set throughout, so every way out must clear it or later
// restarts would be refused.
void AppDelegate::restartStreamingSession(const std::string& language) {
  if (isRestartingStreamingSession_) {
    logger_.info("Streaming session restart already in progress, skipping");
    return;
  }
  isRestartingStreamingSession_ = true;
  // The feed is stopped before the session ends, so that it is asked to send no more audio to it.
  // ensureStreamingFeedTask brings it back once the new session has started.
  if (streamingFeedTask_) streamingFeedTask_->request_stop();
  streamingFeedTask_.reset();
  const base::Uuid kept = recordingID_;
  // A copy, so that all three steps address the same engine.
  auto binding = engine_;
  // Carries the text from the engine queue to the main queue; it is written by the work and read
  // only after that work has completed.
  auto flushed = std::make_shared<std::string>();

  onEngine(
      [binding, flushed] {
        // Caught here because a session that fails to end must not stop the restart; the text is
        // just left empty.
        try {
          *flushed = binding.engine->endStreamingSession();
        } catch (const std::exception&) {
          flushed->clear();
        }
      },
      [this, kept, binding, flushed, language](base::TaskResult<void>) {
        // The chunks already carry this audio; the flushed text is only logged.
        logger_.info("Streaming session ended for language change, flushed text: '%s'", *flushed);
        // The state alone is not enough: the user could stop and start again during the restart,
        // which leaves the state at recording but under another id. The old restart must not touch
        // that new recording.
        if (recordingState_ != RecordingState::recording || recordingID_ != kept) {
          isRestartingStreamingSession_ = false;
          return;
        }
        onEngine(
            [this, binding, language] {
              binding.engine->setLanguage(language);
              applyEngineSettingsOnPool(binding, false);
            },
            [this, kept, binding, language](base::TaskResult<void>) {
              if (recordingState_ != RecordingState::recording || recordingID_ != kept) {
                isRestartingStreamingSession_ = false;
                return;
              }
              // Updated once the engine has the language, because handleUserDefaultsChange
              // compares against it to decide whether a restart is needed.
              activeStreamingLanguage_ = language;
              onEngine([binding] { binding.engine->startStreamingSession(); },
                       [this, language](base::TaskResult<void> result) {
                         if (result.ok()) {
                           logger_.info("Streaming session restarted with language '%s'", language);
                           ensureStreamingFeedTask();
                         } else {
                           logger_.error("Failed to restart streaming session: %s", describe(result.error()));
                           // The recording itself goes on without live text. With this flag off,
                           // later language changes no longer try to restart a session.
                           isUsingStreamingTranscription_ = false;
                           transcriptState_->isStreaming.set(false);
                         }
                         isRestartingStreamingSession_ = false;
                       });
            });
      });
}

void AppDelegate::applyEngineSettingsOnPool(const EngineBinding& binding, bool whisperVocabulary) const {
  // The hooks are optional, so an engine without one is skipped. Settings are read when this runs,
  // not when the work was queued, so the engine gets the values current at that moment.
  if (binding.applyVoxtral) binding.applyVoxtral(voxtralSettingsFrom(settings_));
  if (whisperVocabulary && binding.applyVocabulary) binding.applyVocabulary(transcription::readVocabularySettings(settings_));
}

void AppDelegate::onEngine(std::function<void()> work, std::function<void(base::TaskResult<void>)> then) {
  auto handle = engineQueue_->async(std::move(work));
  if (!then) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  handle.then(queue_, [weak, then = std::move(then)](base::TaskResult<void> result) {
    // The locked pointer keeps the delegate alive while the continuation runs, and a destroyed
    // delegate means it is not run at all. That is what lets continuations passed here capture
    // this directly.
    if (auto d = weak.lock()) then(std::move(result));
  });
}

}  // namespace mirel::app
