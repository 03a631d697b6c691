/*
 * Completes a recorded session in the background: it transcribes the tail, tells the speakers
 * apart, then asks the language model for title, summary, tags and sentiments. A job is registered
 * as a run and posted to the main queue, where a coroutine takes the steps in that order, so that
 * speaker assignment sees the tail and the model reads a transcript with both. Heavy work goes to
 * the task pool, while session reads and writes stay on the main queue. After a wait the coroutine
 * loads the session again before merging a result, because it may have been edited or deleted.
 * Cancellation is cooperative: a stop request is noticed at the checks between steps, and a guard
 * in the coroutine frame settles the bookkeeping whichever way the run ends.
 */
#include "speakers/background_post_processor.h"

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <set>
#include <utility>
#include <unordered_map>

#include "base/console.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "text/unicode_text.h"
#include "transcription/ai_failure_notes.h"
#include "transcription/notification_service.h"
#include "transcription/overlap_text.h"
#include "transcription/vocabulary_prompt.h"
#include "transcription/whisper_service.h"

namespace mirel::speakers {

namespace keys = common::keys;
using session::Session;
using session::SpeakerSegment;
using session::TranscriptSegment;
using State = Session::ProcessingState;

namespace {

// Turns durations into text for logs and notices: 24,000 samples at 16,000 per second are 1.5,
// which comes out as "1.5".
std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// A key that was never stored counts as on; a stored false stays off. Title and summary generation
// are therefore on until the user turns them off.
bool flagOrTrue(const base::SettingsStore& settings, std::string_view key) {
  return settings.hasValue(key) ? settings.boolean(key) : true;
}

// [0, 1]
std::string idList(const std::set<common::SpeakerId>& ids) {
  // The set is sorted, so the ids come out in ascending order; an empty set gives "[]".
  std::string out = "[";
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    if (it != ids.begin()) out += ", ";
    out += std::to_string(*it);
  }
  return out + "]";
}

// [0: "Ann", 1: "Bo"]
std::string nameMap(const std::map<common::SpeakerId, std::string>& names) {
  if (names.empty()) return "[:]";
  std::string out = "[";
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (it != names.begin()) out += ", ";
    out += std::to_string(it->first) + ": \"" + it->second + "\"";
  }
  return out + "]";
}

// Resumes the run on a later turn of the main queue, so that one turn of a
// run writes the session at most once: on a long session each write costs
// a whole encode, compression and file write.
class NextTurn {
 public:
  NextTurn(base::MainQueue& queue, std::weak_ptr<const void> owner) : queue_(queue), owner_(std::move(owner)) {}
  // Reports not ready even on the main thread, so that co_await really suspends and goes through
  // the queue instead of carrying on in the same turn.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    auto resumption = std::make_shared<transcription::detail::Resumption>(handle);
    // The closure copies the owner instead of capturing `this`: the awaiter lives in the coroutine
    // frame, which may be destroyed before the closure is.
    queue_.post([resumption, owner = owner_] {
      if (owner.expired()) return;  // `resumption` destroys the frame
      resumption->resume();
    });
  }
  void await_resume() const noexcept {}

 private:
  base::MainQueue& queue_;
  // Weak, so that a waiting turn does not keep the processor alive.
  std::weak_ptr<const void> owner_;
};

}  // namespace

// What assignment and matching hand back to the main thread.
struct BackgroundPostProcessor::Assignment {
  // Copies of the segments as they were when the pool work began. applySpeakers takes their
  // speaker ids and leaves their text and times alone.
  std::vector<TranscriptSegment> segments;
  // Stays empty when there are no voice profiles or no embeddings to compare them with.
  std::map<common::SpeakerId, std::string> names;
};

// Ends the run's bookkeeping however the frame ends, also when it is
// destroyed because the processor is gone.
struct BackgroundPostProcessor::RunGuard {
  // A strong pointer here would keep the processor alive until the run finished. When the lock
  // fails, the bookkeeping has gone with the processor and nothing is left to do.
  std::weak_ptr<BackgroundPostProcessor> owner;
  std::shared_ptr<Run> run;
  ~RunGuard() {
    if (auto self = owner.lock()) self->runEnded(run);
  }
};

// The constructor is private, which rules out make_shared. Shared ownership is required:
// weak_from_this() on an object outside a shared_ptr is empty, and queued starts would then do
// nothing.
std::shared_ptr<BackgroundPostProcessor> BackgroundPostProcessor::create(Dependencies dependencies) {
  return std::shared_ptr<BackgroundPostProcessor>(new BackgroundPostProcessor(std::move(dependencies)));
}

BackgroundPostProcessor::BackgroundPostProcessor(Dependencies dependencies) : deps_(std::move(dependencies)) {}

BackgroundPostProcessor::~BackgroundPostProcessor() {
  // The processor's weak pointers no longer lock at this point, so a guard that ends now cannot
  // call runEnded and change live_ under this loop.
  for (auto& run : live_) run->stop.request_stop();
}

// Here and in the four accessors below, the process-wide object is looked up only when none was
// injected. Injected ones are held as raw pointers and must outlive the processor.
base::MainQueue& BackgroundPostProcessor::queue() const {
  return deps_.mainQueue ? *deps_.mainQueue : base::MainQueue::shared();
}
base::TaskPool& BackgroundPostProcessor::pool() const {
  return deps_.taskPool ? *deps_.taskPool : base::TaskPool::shared();
}
base::SettingsStore& BackgroundPostProcessor::settings() const {
  return deps_.settings ? *deps_.settings : base::SettingsStore::standard();
}
base::EventBus& BackgroundPostProcessor::bus() const { return deps_.bus ? *deps_.bus : base::EventBus::shared(); }
session::SessionStore& BackgroundPostProcessor::store() const {
  return deps_.store ? *deps_.store : session::SessionStore::shared();
}

void BackgroundPostProcessor::print(const std::string& line) const {
  if (deps_.print) {
    deps_.print(line);
  } else {
    base::consoleLine(line);
  }
}

// ---------------------------------------------------------------- registration

void BackgroundPostProcessor::process(Job job) {
  // The newest job of a session wins. The flag tells the older run that it was superseded, so that
  // its cancellation leaves the session's state to the newer run; the older one stays in live_
  // until its work has ended.
  if (auto it = activeTasks_.find(job.sessionId); it != activeTasks_.end()) {
    it->second->replaced = true;
    it->second->stop.request_stop();
  }
  auto run = std::make_shared<Run>();
  run->sessionId = job.sessionId;
  run->number = ++nextRun_;
  // Registered before the start is posted, so isProcessing() is true as soon as process() returns.
  // This overwrites an older run's entry, which that run will then not remove.
  activeTasks_[job.sessionId] = run;
  live_.push_back(run);
  // The job is moved from here on, which is why its session id was read above. The shared pointer
  // lets the closure be copied without copying the audio.
  auto shared = std::make_shared<Job>(std::move(job));
  // With a weak pointer, a processor destroyed before this turn simply never starts the run.
  queue().post([weak = weak_from_this(), run, shared] {
    if (auto self = weak.lock()) self->start(run, std::move(*shared));
  });
}

void BackgroundPostProcessor::start(const std::shared_ptr<Run>& run, Job job) {
  // Cancelled before it began: whoever cancelled it has set the state.
  if (run->stop.stop_requested()) {
    // No RunGuard exists yet for this run, so its end has to be reported by hand; otherwise it
    // would stay in live_ and whenIdle() would wait for ever.
    runEnded(run);
    return;
  }
  perform(run, std::move(job));
}

// The entry goes at once, so isProcessing() is false on return, although the run stays in live_
// until its frame ends. The state is reset even if no run was registered.
void BackgroundPostProcessor::cancelProcessing(const base::Uuid& sessionId) {
  if (auto it = activeTasks_.find(sessionId); it != activeTasks_.end()) {
    it->second->stop.request_stop();
    activeTasks_.erase(it);
  }
  store().updateProcessingState(sessionId, State::none, std::nullopt);
}

bool BackgroundPostProcessor::isProcessing(const base::Uuid& sessionId) const {
  return activeTasks_.contains(sessionId);
}

void BackgroundPostProcessor::whenIdle(std::function<void()> done) {
  if (live_.empty()) {
    // Posted rather than called directly, so that the callback comes on a later turn here too, as
    // it does when there are runs to wait for.
    queue().post(std::move(done));
    return;
  }
  IdleWaiter waiter;
  // A snapshot: runs registered later do not delay this callback. The pointers are weak, and an
  // expired one counts as ended.
  for (const auto& run : live_) waiter.runs.push_back(run);
  waiter.done = std::move(done);
  idleWaiters_.push_back(std::move(waiter));
}

void BackgroundPostProcessor::removeEntry(const std::shared_ptr<Run>& run) {
  // A newer run for the same session keeps its entry.
  if (auto it = activeTasks_.find(run->sessionId); it != activeTasks_.end() && it->second == run) {
    activeTasks_.erase(it);
  }
}

void BackgroundPostProcessor::runEnded(const std::shared_ptr<Run>& run) {
  // Makes a second call harmless, so that the bookkeeping is done once per run.
  if (run->ended) return;
  run->ended = true;
  // Every way out removes its entry; this covers a run that ended by an
  // unexpected exception, so the session is not reported busy for ever.
  removeEntry(run);
  // `run` must not refer to an element of live_, since erasing would invalidate it. The callers
  // pass a pointer held by the guard or by the start closure.
  std::erase(live_, run);
  std::vector<std::function<void()>> ready;
  // A waiter is released once its whole snapshot has ended. If it was taken while runs A and B
  // were alive, A's end leaves it in the list and B's end makes its callback ready.
  std::erase_if(idleWaiters_, [&](IdleWaiter& w) {
    const bool allEnded = std::all_of(w.runs.begin(), w.runs.end(), [](const std::weak_ptr<Run>& r) {
      auto locked = r.lock();
      return !locked || locked->ended;
    });
    if (allEnded) ready.push_back(std::move(w.done));
    return allEnded;
  });
  // The callbacks are posted after the list has been updated, so one that calls process() or
  // whenIdle() cannot disturb the loop above.
  for (auto& done : ready) queue().post(std::move(done));
}

// Called by perform just before it returns at a checkpoint. It deals with the state and the entry;
// removal from live_ and waking the waiters are left to the RunGuard.
void BackgroundPostProcessor::handleCancellation(const std::shared_ptr<Run>& run) {
  // A newer run of the same session owns its state now, running or done.
  if (!run->replaced) {
    store().updateProcessingState(run->sessionId, State::none, std::nullopt);
    removeEntry(run);
  }
  logger_.info("Post-processing cancelled for session: %s", run->sessionId.toString());
}

// ---------------------------------------------------------------- the run

transcription::MainThreadJob BackgroundPostProcessor::perform(std::shared_ptr<Run> run, Job job) {
  // Created before the first possible exit, so that it covers each early return, an escaping
  // exception and the destruction of a suspended frame.
  RunGuard guard{weak_from_this(), run};
  const base::Uuid id = job.sessionId;
  const std::string idText = id.toString();
  // Capturing by reference works across suspensions because `run` is a parameter and lives in the
  // coroutine frame.
  const auto cancelled = [&run] { return run->stop.stop_requested(); };

  // 1-2.
  if (!store().loadSession(id)) {
    logger_.info("Session %s was deleted, skipping post-processing", idText);
    removeEntry(run);
    co_return;
  }
  store().updateProcessingState(id, State::processing, "Finalizing...");

  // 3. The tail.
  if (!job.tail.empty()) {
    if (cancelled()) {
      handleCancellation(run);
      co_return;
    }
    // Shared between this frame and the pool work: the frame may be destroyed while the engine is
    // still reading the samples.
    auto tail = std::make_shared<const std::vector<float>>(std::move(job.tail));
    const std::size_t count = tail->size();
    const std::string language = settings().string(keys::selectedLanguage).value_or("auto");
    // The outcome is read from these three. `text` alone is a plain transcription, `text` with
    // `live` was heard in context, `failure` holds an error message, and after a cancellation they
    // all stay empty.
    std::optional<std::string> text;
    std::optional<transcription::LiveContext::Heard> live;
    std::optional<std::string> failure;
    try {
      using Heard = std::pair<std::string, std::optional<transcription::LiveContext::Heard>>;
      // The work takes copies because it can outlive the frame; the job's preceding text is needed
      // again below. It watches the run's own stop token, so cancelProcessing() or a newer job
      // reaches a transcription already under way.
      auto transcribing = onPool([engine = job.engine, tail, language, settings = &settings(),
                                  preceding = job.precedingText, context = job.liveContext,
                                  overlap = job.tailOverlapSamples, inSpeech = job.tailOverlapRepeatsSpeech,
                                  stop = run->stop.get_token()](std::stop_token) -> Heard {
        // Thrown inside the work, so that a missing engine takes the same path as a failed
        // transcription and ends in tailFailed.
        if (!engine) throw std::runtime_error("Transcription model is not ready");
        transcription::configureVocabulary(*engine, *settings);
        engine->setLanguage(language);
        // A run cancelled while its work was waiting for the pool stops here, before the costly
        // transcription.
        base::throwIfStopped(stop);
        // Only the Whisper engine is given the stop token and the preceding text. The others get
        // the bare samples and run to their end.
        if (auto* whisper = dynamic_cast<transcription::WhisperService*>(engine.get())) {
          // A tail cut off in speech is heard after the seconds before it.
          if (context && inSpeech) {
            const auto hearing = [whisper, stop](std::span<const float> clip, const std::string& prompt,
                                                 const std::string& given) {
              return whisper->transcribeTimed(clip, stop, prompt, given);
            };
            auto heard = context->hear(hearing, *tail, overlap, false);
            // Copied out before `heard` is moved into the pair on the next line; the full result
            // is still needed by applyLiveHearing.
            std::string words = heard.text;
            return {std::move(words), std::move(heard)};
          }
          // The empty second half sends the result down the joinOverlap path below.
          return {whisper->transcribe(*tail, stop, preceding), std::nullopt};
        }
        return {engine->transcribe(*tail), std::nullopt};
      });
      auto [heardText, heardLive] = co_await transcribing;
      text = std::move(heardText);
      live = std::move(heardLive);
    } catch (const base::TaskCancelled&) {
      // Nothing to say: the run's own check finds the cancellation.
    } catch (const std::exception& e) {
      // Only kept for now: the cancellation check below comes first, so a cancelled run shows no
      // notice about its tail.
      failure = e.what();
    }
    if (!cancelled()) {
      if (failure) {
        tailFailed(id, count, *failure);
      } else if (live) {
        // Runs even when the tail's text is empty, since the hearing may still have changed how
        // much of the latest segment is kept.
        applyLiveHearing(id, job, *live);
        // Length without the overlap, which earlier audio already covers: 40,000 samples with
        // 8,000 of overlap leave 32,000, or 2.0 s. The min keeps the unsigned subtraction from
        // wrapping: an overlap of 50,000 gives 0.
        const std::size_t fresh = count - std::min(count, job.tailOverlapSamples);
        if (!text->empty()) appendTail(id, std::move(*text), job.tailStartTime, fresh);
      } else if (text && !text->empty()) {
        // The overlap's words were stored with the last chunk; what it heard
        // of a word the cut split, the tail heard whole.
        std::optional<std::string> precedingEnd;
        // The texts are joined only if the overlap holds speech and there is earlier text to
        // compare with. Otherwise the tail is stored as it was heard.
        if (job.tailOverlapRepeatsSpeech && !job.precedingText.empty()) {
          transcription::OverlapJoin join = transcription::joinOverlap(job.precedingText, *text);
          *text = std::move(join.next);
          if (job.precedingSegmentId) {
            if (const auto session = store().loadSession(id)) {
              for (const auto& segment : session->segments)
                if (segment.id == *job.precedingSegmentId)
                  precedingEnd = transcription::keptEnd(segment.text, job.precedingText, join.previousKept);
            }
          }
        }
        const std::size_t fresh = count - std::min(count, job.tailOverlapSamples);
        if (!text->empty()) {
          // The earlier segment is shortened only when the tail has text left to store; otherwise
          // it keeps its full text. `precedingEnd` is empty if that segment is gone or keptEnd
          // found nothing to replace.
          if (precedingEnd) store().updateSegmentTexts(id, {{*job.precedingSegmentId, *precedingEnd}},
                                                    session::SessionStore::EditSource::joinCorrection);
          appendTail(id, std::move(*text), job.tailStartTime, fresh);
        }
      }
    }
    tail.reset();
  }

  // 4. Speakers.
  if (job.diarizationAudio && !job.diarizationAudio->empty()) {
    // The tail step may have just written the session in this turn, so the next write waits for
    // another. Cancellation is checked after the wait because it can arrive during it.
    auto turn = NextTurn(queue(), weak_from_this());
    co_await turn;
    if (cancelled()) {
      handleCancellation(run);
      co_return;
    }
    store().updateProcessingState(id, State::processing, "Speaker Detection...");
    if (offlinePassNeeded(id)) {
      const auto audio = std::move(job.diarizationAudio);
      print("[Diarization] Starting speaker diarization for session: " + idText);
      print("[Diarization] Audio samples: " + std::to_string(audio->size()) + " (" +
            oneDecimal(double(audio->size()) / kSampleRate) + "s)");
      logger_.info("Starting speaker diarization for session: %s", idText);
      std::vector<VoiceProfile> profiles;
      if (deps_.voiceProfiles) profiles = deps_.voiceProfiles->profiles();
      if (!profiles.empty()) {
        logger_.info("Loaded %ld voice profiles for post-hoc speaker identification", profiles.size());
      } else {
        logger_.info("No voice profiles configured, using anonymous speaker detection");
      }
      // A shared pointer of the run's own, so that the service outlives the processor for as long
      // as pool work is using it.
      const auto diarization = deps_.diarization;
      // Empty means that the pass failed; a result without segments means that it worked and found
      // no speaker. The two are told apart below.
      std::optional<DiarizationResult> found;
      try {
        // A missing service raises the same error as missing models, so that the user gets the
        // same explanation.
        if (!diarization) throw DiarizationError::modelsNotLoaded();
        auto diarizing = onPool([diarization, audio](std::stop_token) { return diarization->diarize(*audio); });
        found = co_await diarizing;
      } catch (const std::exception& e) {
        print(std::string("[Diarization] Speaker diarization failed: ") + e.what());
        logger_.error("Speaker diarization failed: %s", e.what());
        // A failure here does not end the run: it goes on to the language model and finishes as
        // completed.
        notifySpeakersFailed(e, diarization.get());
      }
      // Success also counts when no speaker was found. Clearing the text lets the same failure be
      // announced again later.
      if (found) lastSpeakerFailure_.reset();
      if (found && found->segments.empty()) {
        print("[Diarization] No speaker segments detected");
        logger_.info("No speaker segments detected");
      } else if (found) {
        print("[Diarization] Detected " + std::to_string(found->segments.size()) + " speaker segments");
        logger_.info("Detected %ld speaker segments", found->segments.size());
        // Loaded again after the wait, so that the assignment includes the stored tail and edits
        // made meanwhile.
        if (auto current = store().loadSession(id); !current) {
          logger_.error("Could not load session for diarization update");
        } else {
          logger_.info("Session has %ld transcript segments", current->segments.size());
          // Must be decided before the closure below moves the profiles and embeddings away.
          const bool match = !profiles.empty() && !found->embeddings.empty();
          // Shared because it is used three times: by the pool work, by applySpeakers for segments
          // added late, and by attachSpeakerSegments.
          auto speakerSegments = std::make_shared<const std::vector<SpeakerSegment>>(std::move(found->segments));
          auto assigning = onPool([diarization, segments = std::move(current->segments), speakerSegments,
                                   embeddings = std::move(found->embeddings), profiles = std::move(profiles),
                                   match](std::stop_token) mutable {
            Assignment a;
            a.segments = diarization->assignSpeakers(std::move(segments), *speakerSegments);
            if (match) a.names = diarization->matchVoiceProfiles(embeddings, profiles, kVoiceProfileThreshold);
            return a;
          });
          std::optional<Assignment> assignment;
          try {
            assignment = co_await assigning;
          } catch (const std::exception& e) {
            logger_.error("Speaker diarization failed: %s", e.what());
          }
          // False when the session was deleted meanwhile; attaching and the completion messages
          // are then skipped.
          if (assignment && applySpeakers(id, std::move(*assignment), *speakerSegments)) {
            auto turn = NextTurn(queue(), weak_from_this());
            co_await turn;
            store().attachSpeakerSegments(id, *speakerSegments);
            // Posted after both writes, so that a listener who loads the session finds the speaker
            // ids and the speaker segments together.
            bus().post(common::Constants::sessionDidUpdate, id);
            print("[Diarization] Speaker diarization complete for session: " + idText);
            logger_.info("Speaker diarization complete for session: %s", idText);
          }
        }
      }
    }
  }

  // 5. AI metadata.
  if (settings().boolean(keys::llmEnabled)) {
    auto turn = NextTurn(queue(), weak_from_this());
    co_await turn;
    if (cancelled()) {
      handleCancellation(run);
      co_return;
    }
    store().updateProcessingState(id, State::processing, "Generating summary...");
    logger_.info("[LLM] Starting LLM generation for session: %s", idText);
    auto loaded = store().loadSession(id);
    if (!loaded) {
      logger_.error("[LLM] Could not load session for LLM generation");
    } else {
      const std::string transcript = loaded->fullTranscript();
      const std::int64_t words = loaded->wordCount();
      const auto refinement = loaded->summaryPromptRefinement;
      // What the model needs was copied out above, so the whole session does not sit in the frame
      // during the long waits that follow.
      loaded.reset();
      logger_.info("[LLM] Session loaded - word count: %ld, minimum required: %ld", words,
                   kMinimumWordsForLanguageModel);
      // 49 words are skipped and 50 go ahead. A skipped session still ends as completed.
      if (words < kMinimumWordsForLanguageModel) {
        logger_.info("[LLM] Transcript too short for LLM generation, skipping");
      } else {
        logger_.info("[LLM] Checking language model server availability...");
        transcription::MetadataGenerator* generator = deps_.languageModel;
        // This default stands when no generator was injected, so that case is reported like an
        // unreachable server.
        std::pair<bool, std::string> availability{false, "No language model is set up."};
        if (generator) {
          // The reason is read in the same task, straight after the check that it explains.
          auto checking = onPool([generator](std::stop_token) {
            const bool ok = generator->checkAvailability();
            return std::pair<bool, std::string>(ok, ok ? std::string() : generator->unavailableReason());
          });
          availability = co_await checking;
        }
        if (!availability.first) {
          logger_.error("[LLM] Language model server not available, skipping generation");
          // The user is told only if at least one of the four results was wanted; with all of them
          // off, the log line is enough.
          if (flagOrTrue(settings(), keys::autoGenerateTitle) || flagOrTrue(settings(), keys::autoGenerateSummary) ||
              common::settings::autoGenerateTags(settings()) || common::settings::autoGenerateSentiment(settings()))
            notifyGenerationFailed(id, availability.second);
        } else {
          logger_.info("[LLM] Language model server is available");
          const bool title = flagOrTrue(settings(), keys::autoGenerateTitle);
          const bool summary = flagOrTrue(settings(), keys::autoGenerateSummary);
          const bool tags = common::settings::autoGenerateTags(settings());
          const bool sentiment = common::settings::autoGenerateSentiment(settings());
          const bool detailed = common::settings::summaryDetailLevelIsDetailed(settings());
          const std::string levelName = detailed ? "detailed" : "basic";
          logger_.info(
              "[LLM] Auto-generate settings - title: %{bool}d, summary: %{bool}d, tags: %{bool}d, sentiment: "
              "%{bool}d, detail level: %s",
              title, summary, tags, sentiment, levelName);
          if (!title && !summary && !tags && !sentiment) {
            logger_.info("[LLM] LLM generation complete for session: %s", idText);
          } else {
            if (refinement && !refinement->empty()) {
              logger_.info("[LLM] Session has summary prompt refinement (%ld chars)",
                           text::graphemeCount(*refinement));
            }
            logger_.info("[LLM] Generating title+summary+tags+sentiment in single pass (detail level: %s)...",
                         levelName);
            // The fields as the request leaves: a field the user changes
            // while it runs keeps the user's value.
            std::optional<Session> asSent = store().loadSession(id);
            const auto level = detailed ? common::Constants::SummaryDetailLevel::detailed
                                        : common::Constants::SummaryDetailLevel::basic;
            std::optional<transcription::MetadataGenerator::Answers> answers;
            try {
              auto generating = onPool([generator, transcript, level, refinement](std::stop_token) {
                return generator->generateAll(transcript, level, refinement);
              });
              answers = co_await generating;
            } catch (const std::exception& e) {
              logger_.error("[LLM] Combined generation failed: %s", e.what());
              notifyGenerationFailed(id, e.what());
            }
            if (answers) {
              // Success withdraws both traces of earlier failures: the text that holds back
              // repeated notices and the note recorded for this session.
              lastGenerationFailure_.reset();
              transcription::AiFailureNotes::shared().clear(id);
            }
            // Without the session as it was sent there is nothing to compare the current fields
            // with, so nothing is written.
            if (answers && asSent) {
              // Each field is checked against the session as it is just
              // before its own write, one write per turn.
              for (int field = 0; field < 4; ++field) {
                auto turn = NextTurn(queue(), weak_from_this());
                co_await turn;
                const auto current = store().loadSession(id);
                // The session was deleted between two writes; the remaining fields have nowhere to
                // go.
                if (!current) break;
                // The fields are written in the order title, summary, tags, sentiments, and an
                // empty answer never replaces a value. If the user renames "A" to "B" during the
                // request, "B" differs from the name as sent and the generated title is dropped,
                // while the other fields are still judged on their own.
                if (field == 0 && title && !answers->title.empty()) {
                  if (current->name == asSent->name) {
                    store().updateTitle(id, answers->title);
                    logger_.info("[LLM] Title generated and saved");
                  } else {
                    logger_.info("[LLM] Title not saved: the session was renamed meanwhile");
                  }
                } else if (field == 1 && summary && !answers->summary.empty()) {
                  if (current->summary == asSent->summary) {
                    const std::size_t length = text::graphemeCount(answers->summary);
                    store().updateSummary(id, answers->summary);
                    logger_.info("[LLM] Summary generated and saved (%ld characters)", length);
                  } else {
                    logger_.info("[LLM] Summary not saved: it was edited meanwhile");
                  }
                } else if (field == 2 && tags && !answers->tags.empty()) {
                  if (current->tags == asSent->tags) {
                    store().updateTags(id, answers->tags);
                    logger_.info("[LLM] Tags generated and saved");
                  } else {
                    logger_.info("[LLM] Tags not saved: they were edited meanwhile");
                  }
                } else if (field == 3 && sentiment && !answers->sentiments.empty()) {
                  if (current->speakerSentiments == asSent->speakerSentiments) {
                    store().updateSpeakerSentiments(id, answers->sentiments);
                    logger_.info("[LLM] Speaker sentiments generated and saved");
                  } else {
                    logger_.info("[LLM] Speaker sentiments not saved: they were edited meanwhile");
                  }
                }
              }
            }
            logger_.info("[LLM] LLM generation complete for session: %s", idText);
          }
        }
      }
    }
  }

  // 6.
  auto finishing = NextTurn(queue(), weak_from_this());
  // The last chance for a cancellation to be seen before the session is marked as completed.
  co_await finishing;
  if (cancelled()) {
    handleCancellation(run);
    co_return;
  }
  store().updateProcessingState(id, State::completed, std::nullopt);
  // Removed before the event is posted, so that a listener asking isProcessing() gets false.
  removeEntry(run);
  bus().post(common::Constants::sessionDidUpdate, id);
  logger_.info("Post-processing complete for session: %s", idText);
}

// ---------------------------------------------------------------- steps

void BackgroundPostProcessor::applyLiveHearing(const base::Uuid& sessionId, const Job& job,
                                               const transcription::LiveContext::Heard& heard) {
  // The words the tail heard again leave the latest segment's end; an edit
  // the user made since is left alone.
  if (heard.beforeKept >= heard.before.size() || !job.latestSegmentId) return;
  // Reached only if part of the earlier text has to go: a `before` of size 20 with `beforeKept` 14
  // gets here, while 20 with 20 has already returned.
  const auto session = store().loadSession(sessionId);
  if (!session) return;
  for (const auto& segment : session->segments) {
    // Found by id, because the segment's position may have changed since the job was made.
    if (segment.id != *job.latestSegmentId) continue;
    if (auto kept = transcription::keptEnd(segment.text, heard.before, heard.beforeKept))
      store().updateSegmentTexts(sessionId, {{segment.id, *kept}}, session::SessionStore::EditSource::joinCorrection);
  }
}

// The end time follows from the sample count, which the caller passes without the overlap: a start
// of 60.0 s and 32,000 samples end at 62.0 s.
void BackgroundPostProcessor::appendTail(const base::Uuid& sessionId, std::string text, double startTime,
                                         std::size_t samples) {
  TranscriptSegment segment{base::Uuid::random(), std::chrono::system_clock::now(), startTime,
                            startTime + double(samples) / kSampleRate, std::move(text), std::nullopt, std::nullopt};
  store().appendSegment(sessionId, std::move(segment));
}

void BackgroundPostProcessor::tailFailed(const base::Uuid& sessionId, std::size_t samples,
                                         const std::string& description) {
  logger_.error("Final transcription failed: %s", description);
  const auto session = store().loadSession(sessionId);
  // The session may have been deleted during the transcription; its id then stands in for the
  // name.
  const std::string name = session ? session->name : sessionId.toString();
  std::string body = "The last " + oneDecimal(double(samples) / kSampleRate) + " seconds of \"" + name +
                     "\" could not be transcribed.";
  // Transcribing again is suggested only when the session has an audio file to do it from.
  if (session && session->audioFilePath) {
    body += " They are kept in the session's audio file: transcribe the session again to include them.";
  }
  const std::string title = "End of Recording Not Transcribed";
  // An injected notifier takes precedence. With neither that nor an installed service, the log
  // line above is the only trace.
  if (deps_.notify) {
    deps_.notify(title, body);
  } else if (auto* notices = transcription::NotificationService::shared()) {
    notices->showNotification(title, body);
  }
}

void BackgroundPostProcessor::notifyOnce(std::optional<std::string>& last, const std::string& title,
                                         const std::string& body) {
  // The same cause again says nothing new: one notice until it changes or a
  // run gets through.
  if (last == body) {
    logger_.info("Not repeating the notice \"%s\": its cause has not changed", title);
    return;
  }
  // An unset `last` equals no text, so the first failure is shown. The text is kept for the
  // processor, not per session: a second recording failing with the same body stays quiet, and a
  // different reason is shown.
  last = body;
  if (deps_.notify) {
    deps_.notify(title, body);
  } else if (auto* notices = transcription::NotificationService::shared()) {
    notices->showNotification(title, body);
  }
}

void BackgroundPostProcessor::notifyGenerationFailed(const base::Uuid& sessionId, const std::string& reason) {
  // The session's AI Summary tab says it too, each time it is opened.
  transcription::AiFailureNotes::shared().record(sessionId, reason);
  // The note above is recorded at each failure; only the notice is held back when repeated. Within
  // this kind of notice the reason is the one part that varies, so it decides what counts as a
  // repeat.
  notifyOnce(lastGenerationFailure_, "AI Generation Failed",
             "No title, summary or tags were made for the recording: " + reason);
}

void BackgroundPostProcessor::notifySpeakersFailed(const std::exception& error,
                                                   const SpeakerDiarizationService* diarization) {
  std::string reason = error.what();
  std::string next = "Turn off Speaker Detection in Settings \u2192 Audio to skip this step.";
  // Null for other kinds of exception, which keep their own message as the reason and the general
  // advice.
  const auto* failure = dynamic_cast<const DiarizationError*>(&error);
  if (failure && failure->kind() == DiarizationError::Kind::modelsNotLoaded) {
    reason = "The speaker detection models are not loaded";
    // May be null: perform raises this same error when no service was injected.
    if (diarization) {
      const auto state = diarization->state();
      if (state.kind == SpeakerDiarizationService::State::Kind::error && !state.message.empty())
        reason += ": " + state.message;
    }
    next = "They download from the model hub on first use: connect to the internet and record again, or turn off "
           "Speaker Detection in Settings \u2192 Audio.";
  } else if (failure && failure->kind() == DiarizationError::Kind::audioTooShort) {
    // Too short to tell voices apart is not a fault to act on.
    return;
  }
  // Closes the sentence before the advice is added, without doubling a full stop: "not loaded"
  // becomes "not loaded.", and a reason that ends in one is left alone.
  if (!reason.empty() && reason.back() != '.') reason += '.';
  notifyOnce(lastSpeakerFailure_, "Speaker Detection Failed",
             "The recording's speakers were not told apart. " + reason + " " + next);
}

bool BackgroundPostProcessor::offlinePassNeeded(const base::Uuid& sessionId) {
  const auto session = store().loadSession(sessionId);
  // Erring towards running is harmless to the result: a session that is gone is noticed again
  // before speakers are written.
  if (!session) return true;
  const std::size_t n = session->segments.size();
  const auto k = static_cast<std::size_t>(std::count_if(session->segments.begin(), session->segments.end(),
                                                        [](const TranscriptSegment& s) { return s.speakerId; }));
  // The pass is skipped at 5 of 5 segments and runs at 3 of 5 or 0 of 5. Without the n > 0 test an
  // empty session, 0 of 0, would count as fully covered.
  if (n > 0 && k == n) {
    print("[Diarization] All " + std::to_string(n) +
          " segments already have speaker IDs from realtime diarization, skipping offline pass");
    logger_.info("Skipping offline diarization: all %ld segments already have speaker IDs", n);
    return false;
  }
  if (k > 0) {
    print("[Diarization] " + std::to_string(k) + "/" + std::to_string(n) +
          " segments have speaker IDs from realtime diarization, running offline pass for full coverage");
  }
  return true;
}

bool BackgroundPostProcessor::applySpeakers(const base::Uuid& sessionId, Assignment assignment,
                                            const std::vector<SpeakerSegment>& speakerSegments) {
  // The session as it is now: only the speaker ids and the new names go in,
  // everything else the user changed meanwhile stays.
  auto current = store().loadSession(sessionId);
  if (!current) {
    logger_.error("Could not load session for diarization update");
    return false;
  }
  // Optional values keep two cases apart: a segment that the pool work saw but gave no speaker is
  // in the map with an empty value, and one it never saw is missing.
  std::unordered_map<base::Uuid, std::optional<common::SpeakerId>> assigned;
  assigned.reserve(assignment.segments.size());
  for (const auto& s : assignment.segments) assigned.emplace(s.id, s.speakerId);
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < current->segments.size(); ++i) {
    auto& segment = current->segments[i];
    if (auto it = assigned.find(segment.id); it != assigned.end()) {
      // Overwrites an earlier id, even with an empty one, so the offline result replaces what
      // realtime diarization had set.
      segment.speakerId = it->second;
    } else {
      // Indexes into the current segments; they stay valid because the list is not resized before
      // they are used below.
      added.push_back(i);
    }
  }
  // These segments were added while the pool was working. They are matched here against the same
  // speaker segments, so they do not stay without a speaker until another pass.
  if (!added.empty() && deps_.diarization) {
    std::vector<TranscriptSegment> late;
    for (std::size_t i : added) late.push_back(current->segments[i]);
    late = deps_.diarization->assignSpeakers(std::move(late), speakerSegments);
    // Relies on assignSpeakers returning the segments in the order and number it was given.
    for (std::size_t j = 0; j < added.size(); ++j) current->segments[added[j]].speakerId = late[j].speakerId;
  }

  std::set<common::SpeakerId> speakers;
  std::size_t k = 0;
  for (const auto& s : current->segments) {
    if (!s.speakerId) continue;
    ++k;
    speakers.insert(*s.speakerId);
  }
  const std::size_t n = current->segments.size();
  print("[Diarization] Assigned speaker IDs to " + std::to_string(k) + " of " + std::to_string(n) + " segments");
  print("[Diarization] Unique speakers found: " + idList(speakers));
  logger_.info("Assigned speaker IDs to %ld of %ld segments", k, n);
  if (!assignment.names.empty()) {
    // A name the user gave meanwhile (or before) wins over a profile's.
    for (const auto& [speaker, name] : assignment.names) current->speakerNames.try_emplace(speaker, name);
    // Lists the profile matches as found, including one that gave way to a name the user had
    // already set.
    print("[Diarization] Post-hoc profile matches: " + nameMap(assignment.names));
    logger_.info("Post-hoc matched %ld speakers to voice profiles", assignment.names.size());
  }

  // One save carries the ids and the names. There is no suspension between the load at the top and
  // this line, so no other main queue work can change the session in between and be overwritten.
  store().saveSession(*current);
  return true;
}

}  // namespace mirel::speakers
