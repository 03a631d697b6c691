/*
 * Re-transcribes a stored session in one coroutine started from the main queue, sending the
 * blocking work to the task pool and awaiting it. retranscribe() cancels the running job,
 * registers a new one and posts performRetranscription(), which keeps the session's content aside,
 * loads audio and engine, stores new segments, and then adds speakers and generated metadata where
 * the settings ask for them. activeTask_ and activeSessionId_ tell which job is current, and the
 * progress and clearing helpers do nothing for a job that has been replaced. The kept content is
 * dropped only once the new transcript is stored or the old one stands again.
 */
#include "transcription/transcription_service.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/constants.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "transcription/audio_chunker.h"
#include "transcription/hallucination_filter.h"
#include "transcription/ai_failure_notes.h"
#include "transcription/notification_service.h"
#include "transcription/model_manager.h"
#include "transcription/overlap_text.h"
#include "transcription/timed_words.h"
#include "transcription/whisper_service.h"

namespace mirel::transcription {

namespace keys = common::keys;
using session::Session;
using session::TranscriptSegment;
using State = Session::ProcessingState;

namespace {

// Used for log lines; 12.34 becomes "12.3".
std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// "yyyy-MM-dd HH:mm" in the user's time zone.
std::string localDateText(session::Date date) {
  // localtime_r need not look at the time zone setting by itself, so tzset() runs first and a zone
  // changed since the last call is picked up.
  const std::time_t t = std::chrono::system_clock::to_time_t(date);
  ::tzset();
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  // strftime returns 0 when the text does not fit, which would give an empty string; this format
  // needs 16 characters for a four-digit year.
  return std::string(buffer, n);
}

// The autoGenerate flags count as on unless something says otherwise.
bool flagOrTrue(const base::SettingsStore& settings, std::string_view key) {
  // A stored false still switches the feature off; only a key without a value counts as true.
  return settings.hasValue(key) ? settings.boolean(key) : true;
}

// What a re-transcription takes away before its first chunk, kept so that a
// run in which every chunk fails can give it back.
struct EarlierContent {
  std::vector<TranscriptSegment> segments;
  std::string name;
  std::optional<std::string> summary;
  std::set<std::string> tags;
  std::map<std::string, std::string> sentiments;
  // Goes back together with the name, because UserEdit::name is what tells a title the user gave
  // from a generated one.
  std::set<Session::UserEdit> userEdits;
};

// A title the user gave stays; a date or generated one goes back to the date.
void resetTitle(session::SessionStore& store, const base::Uuid& id, session::Date createdAt) {
  // Reads the session again, so an edit made since the caller loaded its copy still protects the
  // title.
  auto current = store.loadSession(id);
  if (current && current->userEdits.contains(Session::UserEdit::name)) return;
  store.updateTitle(id, localDateText(createdAt));
}

}  // namespace

TranscriptionService::TranscriptionService() : TranscriptionService(Dependencies{}) {}

TranscriptionService::TranscriptionService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

TranscriptionService::~TranscriptionService() {
  // Only asks the job to stop and does not wait for it. A start still waiting in the queue is
  // caught by the expired life_ token in retranscribe().
  if (activeTask_) activeTask_->stop.request_stop();
}

base::MainQueue& TranscriptionService::queue() const {
  // These accessors prefer the injected dependency and fall back to the shared instance, so a
  // default Dependencies{} uses the application's own services.
  return deps_.mainQueue ? *deps_.mainQueue : base::MainQueue::shared();
}
base::TaskPool& TranscriptionService::pool() const { return deps_.taskPool ? *deps_.taskPool : base::TaskPool::shared(); }
base::SettingsStore& TranscriptionService::settings() const {
  return deps_.settings ? *deps_.settings : base::SettingsStore::standard();
}
base::EventBus& TranscriptionService::bus() const { return deps_.eventBus ? *deps_.eventBus : base::EventBus::shared(); }
session::SessionStore& TranscriptionService::store() const {
  return deps_.store ? *deps_.store : session::SessionStore::shared();
}
ModelManager& TranscriptionService::models() const { return deps_.models ? *deps_.models : ModelManager::shared(); }
const EngineFactory& TranscriptionService::engines() const {
  // engines() returns a reference, so the fallback factory has to outlive the call; it is built
  // once, at first use.
  static const EngineFactory standard;
  return deps_.engines ? *deps_.engines : standard;
}

// ---------------------------------------------------------------- observable fields

void TranscriptionService::setActiveSessionId(std::optional<base::Uuid> value) {
  // An equal value returns before the signal, so observers hear real changes only. The field is
  // set before the signal goes out, so an observer that reads it back sees the new value; the two
  // setters below keep the same order.
  if (activeSessionId_ == value) return;
  activeSessionId_ = std::move(value);
  activeSessionIdChanged.emit();
}

void TranscriptionService::setProgressStatus(std::optional<std::string> value) {
  if (progressStatus_ == value) return;
  progressStatus_ = std::move(value);
  progressStatusChanged.emit();
}

void TranscriptionService::setActiveTask(std::shared_ptr<Job> value) {
  // Compares pointers, so two jobs for the same session and model still count as different.
  if (activeTask_ == value) return;
  activeTask_ = std::move(value);
  activeTaskChanged.emit();
}

// ---------------------------------------------------------------- starting and cancelling

void TranscriptionService::retranscribe(const base::Uuid& sessionId, const std::string& modelId) {
  // Both refusals come before cancelTranscription(), so a refused request leaves a running job
  // alone. A session that cannot be loaded passes through here and is reported by
  // performRetranscription().
  if (auto session = store().loadSession(sessionId)) {
    if (session->isRecording) {
      log_.error("Session %s is still recording, not re-transcribing", sessionId.toString());
      return;
    }
    if (deps_.isPostProcessing && deps_.isPostProcessing(sessionId)) {
      log_.error("Session %s is being post-processed, not re-transcribing", sessionId.toString());
      return;
    }
  }
  // Has to come before the new job is registered: it empties the same fields that are set just
  // below, and would stop the new job instead of the old one.
  cancelTranscription();
  setActiveSessionId(sessionId);
  auto job = std::make_shared<Job>();
  job->number = ++nextJob_;
  setActiveTask(job);
  // The job starts from the queue, so the caller gets back with the active fields already set and
  // may still cancel before any work begins. The expiry check stands first because `this` may be
  // gone by the time the lambda runs.
  std::weak_ptr<int> life = life_;
  queue().post([this, life, job, sessionId, modelId] {
    if (life.expired() || job->stop.stop_requested()) return;
    performRetranscription(job, sessionId, modelId);
  });
}

void TranscriptionService::cancelTranscription() {
  // Without an active session the store is not touched. The id is copied because
  // setActiveSessionId() empties the field it comes from.
  if (!activeSessionId_) return;
  const base::Uuid sessionId = *activeSessionId_;
  // This is only a request: the coroutine notices it at its next check, or when the engine gives
  // up. By then the job has lost its ownership and its own resetAndClearJob() does nothing, which
  // is why the stored processing state is reset here.
  if (activeTask_) activeTask_->stop.request_stop();
  setActiveTask(nullptr);
  setActiveSessionId(std::nullopt);
  setProgressStatus(std::nullopt);
  store().updateProcessingState(sessionId, State::none, std::nullopt);
  log_.info("Transcription cancelled for session: %s", sessionId.toString());
}

void TranscriptionService::setProgress(const std::shared_ptr<Job>& job, const base::Uuid& sessionId,
                                       std::string text) {
  // A replaced job that is still winding down must not write its status over its successor's. The
  // store gets the text first, since the last line moves it away.
  if (!owns(job)) return;
  store().updateProcessingState(sessionId, State::processing, text);
  setProgressStatus(std::move(text));
}

// Leaves the session's stored processing state as it is; resetAndClearJob() is for exits that must
// also take the session out of processing.
void TranscriptionService::clearJob(const std::shared_ptr<Job>& job) {
  if (!owns(job)) return;
  setActiveSessionId(std::nullopt);
  setActiveTask(nullptr);
  setProgressStatus(std::nullopt);
}

void TranscriptionService::resetAndClearJob(const std::shared_ptr<Job>& job, const base::Uuid& sessionId) {
  // Checked before the store write, because a newer job may already have put the same session into
  // processing again.
  if (!owns(job)) return;
  store().updateProcessingState(sessionId, State::none, std::nullopt);
  clearJob(job);
}

std::string TranscriptionService::displayName(const std::string& modelId) {
  for (const auto& m : models().models()) {
    if (m.id == modelId) return m.name;
  }
  // An identifier the model list does not hold is shown as it stands.
  return modelId;
}

// ---------------------------------------------------------------- the job

MainThreadJob TranscriptionService::performRetranscription(std::shared_ptr<Job> job, base::Uuid sessionId,
                                                           std::string modelId) {
  // The coroutine holds its parameters by value, so the job, the id and the model name survive
  // each suspension and the lambdas below may refer to them.
  const std::string idText = sessionId.toString();
  // A cancelled job may still have to clean up. After a plain cancel no session is active, so
  // mayWrite() is true although owns() is false; it turns false once a newer job works on this
  // same session.
  const auto cancelled = [&job] { return job->stop.stop_requested(); };
  // A job that was replaced leaves a newer job's session alone.
  const auto mayWrite = [&] { return owns(job) || activeSessionId_ != sessionId; };

  auto session = store().loadSession(sessionId);
  if (!session) {
    log_.error("Session %s not found, aborting transcription", idText);
    clearJob(job);
    co_return;
  }
  if (!session->audioFilePath) {
    log_.error("Session %s has no audio file, aborting transcription", idText);
    clearJob(job);
    co_return;
  }
  // A run that was replaced or killed before it finished left the session's
  // earlier content kept: that is what the user had, and what this run keeps.
  if (store().hasEarlierContent(sessionId) && store().restoreEarlierContent(sessionId)) {
    // The restore changed the stored session, so the copy loaded above is out of date and its
    // audio path has to be checked again.
    session = store().loadSession(sessionId);
    if (!session || !session->audioFilePath) {
      clearJob(job);
      co_return;
    }
  }
  // Until the new transcript is stored whole, the session file as the user
  // had it stays on disk too: a kill in between gives it back at the next
  // launch. Taken before the first change, the processing state included.
  if (!store().keepEarlierContent(sessionId)) {
    // Without a kept copy nothing could give the old content back, so the run ends before it
    // changes the transcript.
    resetAndClearJob(job, sessionId);
    co_return;
  }
  // Leaving before anything but the processing state changed.
  const auto leaveUnchanged = [&] {
    // Runs after the job was cleared, when the active session is empty unless a newer job took
    // over. If that job works on this session, the kept copy is now the one it relies on and
    // stays.
    if (mayWrite()) store().dropEarlierContent(sessionId);
  };
  const std::string name = displayName(modelId);
  setProgress(job, sessionId, "Transcribing with " + name + "...");
  if (cancelled()) {
    clearJob(job);
    leaveUnchanged();
    co_return;
  }

  // ---- audio
  setProgress(job, sessionId, "Loading audio...");
  auto load = deps_.loadAudioSamples;
  if (!load) {
    // The store is looked up here, so the pool task carries a plain pointer and does not go
    // through the service.
    session::SessionStore* s = &store();
    load = [s](const Session& x) { return s->loadAudioSamples(x); };
  }
  // The task works on its own copy of the session. An exception becomes an empty result, so audio
  // that is missing and audio that fails to load take the same way out below.
  auto reading = onPool([load, copy = *session](std::stop_token) {
    try {
      return load(copy);
    } catch (...) {
      return std::optional<std::vector<float>>();
    }
  });
  std::optional<std::vector<float>> loaded = co_await reading;
  if (!loaded) {
    log_.error("Failed to load audio samples for session %s", idText);
    resetAndClearJob(job, sessionId);
    leaveUnchanged();
    co_return;
  }
  // The pool tasks capture this pointer, which keeps the samples alive while they run without
  // copying a whole recording for each one.
  const auto samples = std::make_shared<const std::vector<float>>(std::move(*loaded));
  const std::size_t count = samples->size();
  log_.info("Loaded %ld samples (%ss) for re-transcription", count, oneDecimal(count / kSampleRate));
  if (cancelled()) {
    clearJob(job);
    leaveUnchanged();
    co_return;
  }

  // ---- engine
  setProgress(job, sessionId, "Loading " + name + "...");
  // An identifier without a known family and a factory that returns null end in the same branch,
  // with nothing but the processing state changed so far.
  const auto type = models().engineType(modelId);
  std::shared_ptr<TranscriptionEngine> engine = type ? engines().make(*type, modelId) : nullptr;
  if (!engine) {
    log_.error("Cannot re-transcribe with modelId: %s (no engine available)", modelId);
    resetAndClearJob(job, sessionId);
    leaveUnchanged();
    co_return;
  }
  // Unloading waits for the engine's turn and therefore runs on the pool. The task holds the
  // engine by shared pointer, so it cannot disappear underneath the call.
  const auto unload = [this, engine] { return onPool([engine](std::stop_token) { engine->unloadModel(); }); };
  try {
    // Passes the job's own stop token and ignores the pool's, so that cancelTranscription() can
    // reach a load that is already running.
    auto loading = onPool([engine, stop = job->stop.get_token()](std::stop_token) { engine->ensureModelLoaded(stop); });
    co_await loading;
  } catch (const std::exception& e) {
    log_.error("Failed to load model %s: %s", modelId, e.what());
    resetAndClearJob(job, sessionId);
    leaveUnchanged();
    co_return;
  }
  if (cancelled()) {
    // The load finished although a stop was requested, so the model has to be released before
    // leaving.
    auto unloading = unload();
    co_await unloading;
    clearJob(job);
    leaveUnchanged();
    co_return;
  }
  // Read once, so a language changed in the settings during the run takes effect with the next
  // run.
  const std::string language = settings().string(keys::selectedLanguage).value_or("auto");
  auto setting = onPool([engine, language](std::stop_token) { engine->setLanguage(language); });
  co_await setting;

  if (auto* segmenter = dynamic_cast<SegmentTranscriber*>(engine.get())) {
    // ---- one pass over the whole recording with timed segments
    setProgress(job, sessionId, "Transcribing with " + name + "...");
    // Nothing of the old transcript is touched until the whole result is there, so a failure in
    // this branch has nothing to restore.
    std::vector<TranscriptSegment> segments;
    std::optional<std::string> failure;
    try {
      // `segmenter` points into the same object as `engine`; capturing both keeps it valid for the
      // length of the task.
      auto transcribing = onPool([engine, segmenter, samples](std::stop_token) {
        return segmenter->transcribeSegments(*samples);
      });
      segments = co_await transcribing;
    } catch (const std::exception& e) {
      // Only noted here, because co_await may not stand in a catch block and the failure branch
      // has to await the unloading.
      failure = e.what();
    }
    // A cancel during the pass is treated as a failure, so a finished result is thrown away and
    // both cases share one cleanup.
    if (!failure && cancelled()) failure = base::TaskCancelled().what();
    if (failure) {
      auto unloading = unload();
      co_await unloading;
      log_.error("EG2 transcription failed: %s", *failure);
      resetAndClearJob(job, sessionId);
      leaveUnchanged();
      co_return;
    }
    if (mayWrite()) {
      // Title, summary, tags and sentiments described the old transcript and are reset with it.
      // The kept copy goes last, so a kill between these writes still finds it on disk.
      store().replaceSegments(sessionId, std::move(segments));
      store().updateSummary(sessionId, "");
      resetTitle(store(), sessionId, session->createdAt);
      store().updateTags(sessionId, {});
      store().updateSpeakerSentiments(sessionId, {});
      store().dropEarlierContent(sessionId);
    }
    auto unloading = unload();
    co_await unloading;
  } else {
    // ---- five-second chunks, cut and joined as a recording's
    EarlierContent earlier;
    // Loaded again because the awaits above left time for edits since `session` was read.
    if (auto current = store().loadSession(sessionId)) {
      earlier = {current->segments, current->name, current->summary, current->tags, current->speakerSentiments,
                 current->userEdits};
    }
    // A run that does not finish leaves the session as it found it.
    const auto restoreEarlier = [this, &sessionId, &earlier] {
      // Starts from a fresh load, so fields not named here keep their present values. It moves out
      // of `earlier` and can therefore run only once.
      auto current = store().loadSession(sessionId);
      if (!current) return;
      current->segments = std::move(earlier.segments);
      current->name = std::move(earlier.name);
      current->summary = std::move(earlier.summary);
      current->tags = std::move(earlier.tags);
      current->speakerSentiments = std::move(earlier.sentiments);
      current->userEdits = std::move(earlier.userEdits);
      current->processingState = State::none;
      current->processingStatus = std::nullopt;
      store().saveSession(*current);
    };
    // Cleared before the first chunk because segments are appended one at a time. From here until
    // the kept copy is dropped, an early exit has to go through giveBack().
    store().replaceSegments(sessionId, {});
    store().updateSummary(sessionId, "");
    resetTitle(store(), sessionId, session->createdAt);
    store().updateTags(sessionId, {});
    store().updateSpeakerSentiments(sessionId, {});

    // Read once, so the whole recording is filtered by the same rule even if the setting changes
    // on the way.
    const bool filterOn = settings().boolean(keys::hallucinationFilterEnabled);
    // Cut as a recording of the same audio is cut.
    auto cutting = onPool([samples](std::stop_token) { return AudioChunker::split(*samples); });
    const std::vector<AudioChunker::Piece> pieces = co_await cutting;
    const std::size_t chunks = pieces.size();
    log_.info("Starting transcription: %ld chunks with model %s", chunks, modelId);

    // Mirrors what this run produced, also when mayWrite() bars the store. The joins read earlier
    // text from it, and its being empty helps decide at the end whether the run failed.
    std::vector<TranscriptSegment> stored;
    std::size_t failedChunks = 0;
    bool stoppedInLoop = false;
    // Whisper hears each chunk after the text of the one before, as it reads
    // long audio; a discarded hallucination is no context.
    std::string heard;
    // The last chunk's text as heard, and its segment in `stored`, for the
    // join of the next chunk's overlap; only after a stored chunk.
    std::string previous;
    std::optional<std::size_t> previousSegment;
    // Stores one chunk's text; false when there was nothing to store.
    const auto storeChunk = [&](const AudioChunker::Piece& piece, std::size_t k, std::string text,
                                std::optional<std::string>& previousEnd,
                                std::optional<std::size_t> joinedSegment) {
      // Both refusals come before the earlier segment is touched: a chunk that is not stored must
      // not shorten the text before it, or the words at the cut would be lost from both.
      if (text.empty()) return false;
      if (filterOn && HallucinationFilter::isHallucination(text)) {
        log_.info("Hallucination filter: discarded chunk %ld at %ss", k, oneDecimal(piece.fresh / kSampleRate));
        return false;
      }
      // Applied with the first chunk of a clip that is really stored. The reset matters because
      // `previousEnd` belongs to the caller and later chunks of the same clip would otherwise
      // write the moved-from text.
      if (previousEnd && joinedSegment) {
        TranscriptSegment& before = stored[*joinedSegment];
        before.text = std::move(*previousEnd);
        previousEnd.reset();
        if (mayWrite())
          store().updateSegmentTexts(sessionId, {{before.id, before.text}},
                                     session::SessionStore::EditSource::joinCorrection);
      }
      TranscriptSegment segment{base::Uuid::random(), std::chrono::system_clock::now(), piece.fresh / kSampleRate,
                                piece.end / kSampleRate, std::move(text), std::nullopt, std::nullopt};
      // Copied here first, since the store then takes the segment by move.
      stored.push_back(segment);
      if (mayWrite()) store().appendSegment(sessionId, std::move(segment));
      return true;
    };
    // Null for an engine of another family. Both loops below test it, so only one of them can run.
    auto* whisper = dynamic_cast<WhisperService*>(engine.get());
    // Whisper reads up to 30 s at once, and hears a word far better with the
    // seconds around it than at the edge of five: it hears as many chunks
    // at once as fill its window, and each chunk keeps the words heard
    // during its own samples. The next clip starts where the text heard
    // ended (a window's last second is left for the next one), half a
    // second early, joined where the words agree.
    for (std::size_t k = 0, from = 0; whisper && k < chunks;) {
      if (cancelled()) {
        stoppedInLoop = true;
        break;
      }
      // The chunk at `k` is taken in any case, and more follow while the clip stays within the
      // window. With five-second chunks and 30 s, a clip from 0 takes the chunks ending at 5 to 30
      // s; one from 23.5 s takes those ending at 35, 40, 45 and 50, because 55 would make it 31.5
      // s long.
      std::size_t last = k;
      while (last + 1 < chunks && pieces[last + 1].end - from <= kHeardAtOnceSamples) ++last;
      const std::size_t clipEnd = pieces[last].end;
      setProgress(job, sessionId,
                  "Transcribing with " + name + "... (" + std::to_string(k + 1) + "/" + std::to_string(chunks) + ")");
      std::vector<WhisperPipeline::TimedText> timed;
      std::optional<std::string> failure;
      try {
        // The prompt is copied into the task, and the span points into `samples`, which the task
        // holds as well.
        auto transcribing = onPool([engine, whisper, samples, from, clipEnd, prompt = heard,
                                    stop = job->stop.get_token()](std::stop_token) {
          return whisper->transcribeTimed(std::span<const float>(samples->data() + from, clipEnd - from), stop, prompt);
        });
        timed = co_await transcribing;
      } catch (const base::TaskCancelled&) {
        // A cancel is caught apart from other exceptions, because it must end the loop and not
        // count as failed chunks.
        stoppedInLoop = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (stoppedInLoop) break;
      // Both are taken out before the outcome is known. If this clip fails or stores nothing, the
      // next one finds nothing to join with, and so is not aligned with text from before a gap.
      const std::string joinedTo = std::exchange(previous, std::string());
      const std::optional<std::size_t> joinedSegment = std::exchange(previousSegment, std::nullopt);
      const std::size_t first = k;
      // Moved on before the failure check, so that `continue` goes to the next clip instead of
      // trying this one again.
      k = last + 1;
      if (failure) {
        for (std::size_t c = first; c <= last; ++c) log_.error("Transcription failed for chunk %ld: %s", c + 1, *failure);
        // A failed clip gives no context to the next one, which starts where this one ended, with
        // no overlap of its own.
        heard.clear();
        failedChunks += last - first + 1;
        from = clipEnd;
        continue;
      }
      // The offset puts the words on the recording's clock, the same one the chunk ends below are
      // measured on.
      std::vector<TimedWord> words = timedWords(timed, from / kSampleRate);
      // The text is rebuilt with single spaces, so that a word's byte position in it is known:
      // "hello world" gives the starts 0 and 6. The join below answers in bytes and is turned back
      // into words through them.
      std::string raw;
      std::vector<std::size_t> wordStarts;
      for (const auto& w : words) {
        if (!raw.empty()) raw += ' ';
        wordStarts.push_back(raw.size());
        raw += w.text;
      }
      // Judged here on the whole clip, for the next prompt only; storeChunk() judges each chunk's
      // own text again before storing it.
      heard = filterOn && HallucinationFilter::isHallucination(raw) ? std::string() : raw;
      // The clip's first half second was heard at the end of the clip before.
      std::optional<std::string> previousEnd;
      if (from < pieces[first].fresh && !joinedTo.empty()) {
        OverlapJoin join = joinOverlap(joinedTo, raw);
        // What the join leaves is the end of `raw`, so the difference in length is what it
        // dropped. For "date the documentation today" joined down to "documentation today" that is
        // 28 - 19 = 9 bytes; the words start at 0, 5, 9 and 23, so the first two go.
        const std::size_t dropped = raw.size() - join.next.size();
        std::size_t keep = 0;
        while (keep < words.size() && wordStarts[keep] < dropped) ++keep;
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(keep));
        // `joinedTo` is the whole earlier clip while the stored segment holds only its last stored
        // chunk, so keptEnd() compares their ends. Without a value the earlier segment stays as it
        // is.
        if (joinedSegment) previousEnd = keptEnd(stored[*joinedSegment].text, joinedTo, join.previousKept);
      }
      std::vector<double> ends;
      // One end for each chunk of the clip, which makes texts[c - first] the text of chunk c. A
      // word timed past the last end still lands in the last chunk.
      for (std::size_t c = first; c <= last; ++c) ends.push_back(pieces[c].end / kSampleRate);
      const std::vector<std::string> texts = textsByChunk(words, ends);
      for (std::size_t c = first; c <= last; ++c) {
        if (storeChunk(pieces[c], c + 1, texts[c - first], previousEnd, joinedSegment)) {
          // The whole clip's text is remembered, but with the last segment stored from it, since
          // that is where a word cut at the clip's end would stand.
          previous = raw;
          previousSegment = stored.size() - 1;
        }
      }
      // Where the heard text ends: the engine leaves a window's last second
      // unread when a sentence runs into it.
      double heardUntil = 0;
      for (const auto& t : timed) heardUntil = std::max(heardUntil, t.end);
      // The engine's times count from the clip's start and may run past it, hence the limit. A
      // clip without any text counts as heard to its end, so silence is not read again.
      const std::size_t heardEnd =
          timed.empty() ? clipEnd : std::min(clipEnd, from + static_cast<std::size_t>(heardUntil * kSampleRate));
      // Steps back by the overlap but goes at least one sample forward. With a half-second
      // overlap, a clip from 0 whose text ends at 29.2 s is followed by one from 28.7 s.
      from = std::max(from + 1, heardEnd - std::min(heardEnd - from, AudioChunker::kOverlapSamples));
      // The next clip may not start after the next chunk's fresh samples, or part of that chunk
      // would go unheard.
      if (k < chunks) from = std::min(from, pieces[k].fresh);
    }
    for (std::size_t k = 1; !whisper && k <= chunks; ++k) {
      if (cancelled()) {
        stoppedInLoop = true;
        break;
      }
      // The engine hears the piece from `begin`, overlap included, while the stored segment is
      // timed from `fresh`; otherwise neighbouring segments would overlap in time.
      const AudioChunker::Piece piece = pieces[k - 1];
      setProgress(job, sessionId,
                  "Transcribing with " + name + "... (" + std::to_string(k) + "/" + std::to_string(chunks) + ")");
      std::string text;
      std::optional<std::string> failure;
      try {
        auto transcribing = onPool([engine, samples, piece](std::stop_token) {
          return engine->transcribe(std::span<const float>(samples->data() + piece.begin, piece.end - piece.begin));
        });
        text = co_await transcribing;
      } catch (const base::TaskCancelled&) {
        stoppedInLoop = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (stoppedInLoop) break;
      const std::string joinedTo = std::exchange(previous, std::string());
      const std::optional<std::size_t> joinedSegment = std::exchange(previousSegment, std::nullopt);
      if (failure) {
        log_.error("Transcription failed for chunk %ld: %s", k, *failure);
        ++failedChunks;
        continue;
      }
      // Kept before the join shortens `text`, because the next chunk has to be aligned with
      // everything this one heard.
      const std::string raw = text;
      // The overlap's words were stored with the chunk before; what that
      // chunk heard of a word the cut split, this one heard whole.
      std::optional<std::string> previousEnd;
      // The join is tried only where the piece says its overlap repeats speech; elsewhere, words
      // that happen to agree would be cut away wrongly.
      if (piece.overlapRepeatsSpeech && !joinedTo.empty()) {
        OverlapJoin join = joinOverlap(joinedTo, text);
        text = std::move(join.next);
        if (joinedSegment) previousEnd = keptEnd(stored[*joinedSegment].text, joinedTo, join.previousKept);
      }
      // Also true when the join found nothing new in the chunk. The chunk before then keeps its
      // text, and the next chunk has nothing to join with.
      if (text.empty()) continue;
      if (filterOn && HallucinationFilter::isHallucination(text)) {
        log_.info("Hallucination filter: discarded chunk %ld at %ss", k, oneDecimal(piece.fresh / kSampleRate));
        continue;
      }
      // Waits until the chunk has passed the filter, for the same reason as in storeChunk(). A
      // value here implies a joined segment, since it is only set together with one.
      if (previousEnd) {
        TranscriptSegment& before = stored[*joinedSegment];
        before.text = std::move(*previousEnd);
        if (mayWrite())
          store().updateSegmentTexts(sessionId, {{before.id, before.text}},
                                     session::SessionStore::EditSource::joinCorrection);
      }
      TranscriptSegment segment{base::Uuid::random(), std::chrono::system_clock::now(), piece.fresh / kSampleRate,
                                piece.end / kSampleRate, std::move(text), std::nullopt, std::nullopt};
      stored.push_back(segment);
      previous = raw;
      previousSegment = stored.size() - 1;
      if (mayWrite()) store().appendSegment(sessionId, std::move(segment));
    }
    // Every way out of the two loops comes through here, so the model is released after a stop or
    // a failure as well.
    auto unloading = unload();
    co_await unloading;

    // A newer job on this session has put the kept content back and keeps it itself.
    const auto giveBack = [&] {
      // The session is saved before the kept copy is dropped, so there is no moment at which
      // neither holds the old content.
      if (!mayWrite()) return;
      restoreEarlier();
      store().dropEarlierContent(sessionId);
    };
    if (stoppedInLoop) {
      // A stop gives up the chunks stored so far; half a new transcript does not replace a whole
      // old one.
      giveBack();
      log_.info("Transcription of session %s stopped; previous transcript restored", idText);
      resetAndClearJob(job, sessionId);
      co_return;
    }
    // If even one chunk was stored, the new transcript stands despite the failures. A recording in
    // which nothing failed and nothing was heard also goes on, with an empty transcript.
    if (stored.empty() && failedChunks > 0) {
      // Nothing came back because the engine failed: the earlier transcript
      // is worth more than an empty "completed" one.
      giveBack();
      log_.error("All %ld chunks of session %s failed to transcribe; previous transcript restored", failedChunks,
                 idText);
      // Clearing is enough here, because restoreEarlier() already set the processing state to
      // none.
      clearJob(job);
      co_return;
    }
    if (mayWrite()) store().dropEarlierContent(sessionId);
  }

  // ---- finishing
  if (cancelled()) {
    // The new transcript is stored by now, so a cancel from here on keeps it and skips only the
    // remaining steps.
    resetAndClearJob(job, sessionId);
    co_return;
  }
  store().updateTranscriptionModel(sessionId, modelId);
  log_.info("Transcription complete with model %s", modelId);

  if (settings().boolean(keys::speakerDetectionEnabled)) {
    if (cancelled()) {
      resetAndClearJob(job, sessionId);
      co_return;
    }
    setProgress(job, sessionId, "Speaker Detection...");
    log_.info("Starting speaker diarization for re-transcribed session: %s", idText);
    SpeakerDiarizer* diarizer = deps_.diarizer;
    // Asked here and not in a pool task, because voiceProfiles() belongs to the main thread.
    const std::vector<KnownVoice> profiles = diarizer ? diarizer->voiceProfiles() : std::vector<KnownVoice>{};
    std::optional<SpeakerDiarizer::Result> found;
    try {
      // Thrown so that a missing service takes the same path as a failed diarization: it is
      // logged, and the run goes on without speakers.
      if (!diarizer) throw std::runtime_error("no diarization service");
      auto diarizing = onPool([diarizer, samples](std::stop_token) { return diarizer->diarize(*samples); });
      found = co_await diarizing;
    } catch (const std::exception& e) {
      log_.error("Speaker diarization failed: %s", e.what());
    }
    if (found && found->segments.empty()) {
      log_.info("No speaker segments detected");
    } else if (found) {
      log_.info("Detected %ld speaker segments", found->segments.size());
      // Loaded again so that the speakers are assigned to the segments just stored.
      auto current = store().loadSession(sessionId);
      if (!current) {
        log_.error("Could not load session for diarization update");
      } else {
        std::optional<std::string> failure;
        std::map<common::SpeakerId, std::string> matches;
        try {
          auto speakers = found->segments;
          auto assigning = onPool([diarizer, segments = current->segments, speakers](std::stop_token) {
            return diarizer->assignSpeakers(segments, speakers);
          });
          current->segments = co_await assigning;
          // With no saved profiles or no embeddings there is nothing to compare, and the speakers
          // are saved without new names.
          if (!profiles.empty() && !found->embeddings.empty()) {
            auto matching = onPool([diarizer, embeddings = found->embeddings, profiles](std::stop_token) {
              return diarizer->matchVoiceProfiles(embeddings, profiles, kVoiceProfileThreshold);
            });
            matches = co_await matching;
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
        // `current` is only a copy until it is saved, so if the matching fails, the assigned
        // speakers are given up with it and the stored session stays as it was.
        if (failure) {
          log_.error("Speaker diarization failed: %s", *failure);
        } else {
          if (!matches.empty()) {
            // A match replaces the name this speaker id had; ids without a match keep theirs.
            for (const auto& [speaker, profileName] : matches) current->speakerNames[speaker] = profileName;
            log_.info("Post-hoc matched %ld speakers to voice profiles", matches.size());
          }
          // Both writes come before the event, so a listener that reloads the session finds the
          // speakers in place.
          store().saveSession(*current);
          store().attachSpeakerSegments(sessionId, found->segments);
          bus().post(common::Constants::sessionDidUpdate, sessionId);
          log_.info("Speaker diarization complete for re-transcribed session: %s", idText);
        }
      }
    }
  }

  if (settings().boolean(keys::llmEnabled)) {
    if (cancelled()) {
      resetAndClearJob(job, sessionId);
      co_return;
    }
    setProgress(job, sessionId, "Generating summary...");
    MetadataGenerator* generator = deps_.languageModel;
    // Loaded after the speaker step, so the transcript sent to the model is the one that step
    // saved.
    auto current = store().loadSession(sessionId);
    if (!current) {
      log_.error("Could not load session for LLM generation");
    } else if (current->wordCount() < kMinimumWordsForLanguageModel) {
      log_.info("Transcript too short for LLM generation, skipping");
    } else {
      // This answer stands when no generator is set, so that case follows the same path as a
      // failed check.
      std::pair<bool, std::string> availability{false, "No language model is set up."};
      if (generator) {
        // The reason is asked for in the same task, right after the check it explains, because it
        // tells about the last failed one.
        auto checking = onPool([generator](std::stop_token) {
          const bool ok = generator->checkAvailability();
          return std::pair<bool, std::string>(ok, ok ? std::string() : generator->unavailableReason());
        });
        availability = co_await checking;
      }
      const bool available = availability.first;
      const bool title = flagOrTrue(settings(), keys::autoGenerateTitle);
      const bool summary = flagOrTrue(settings(), keys::autoGenerateSummary);
      const bool tags = common::settings::autoGenerateTags(settings());
      const bool sentiment = common::settings::autoGenerateSentiment(settings());
      // Said once: the session is kept without the AI fields.
      const auto notifyFailed = [sessionId](const std::string& reason) {
        // Recorded before the notice and independently of it, since the notification service is
        // null until the shell installs one.
        AiFailureNotes::shared().record(sessionId, reason);
        if (auto* notices = NotificationService::shared())
          notices->showNotification("AI Generation Failed",
                                    "No title, summary or tags were made for the session: " + reason);
      };
      if (!available) {
        log_.error("LLM server not available, skipping generation");
        // With all four switches off nothing was expected from the model, so its absence is logged
        // but the user is not told.
        if (title || summary || tags || sentiment) notifyFailed(availability.second);
      } else if (title || summary || tags || sentiment) {
        const auto level = common::settings::summaryDetailLevelIsDetailed(settings())
                               ? common::Constants::SummaryDetailLevel::detailed
                               : common::Constants::SummaryDetailLevel::basic;
        std::optional<MetadataGenerator::Answers> answers;
        try {
          // Transcript and refinement are captured as values, so the task does not depend on
          // `current`.
          auto generating = onPool([generator, transcript = current->fullTranscript(), level,
                                    refinement = current->summaryPromptRefinement](std::stop_token) {
            return generator->generateAll(transcript, level, refinement);
          });
          answers = co_await generating;
        } catch (const std::exception& e) {
          log_.error("LLM generation failed: %s", e.what());
          notifyFailed(e.what());
        }
        if (answers) {
          // The request succeeded, so an earlier failure note no longer holds, even if some of the
          // answers turn out empty.
          AiFailureNotes::shared().clear(sessionId);
          // The user's own title is kept.
          const bool userNamed = current->userEdits.contains(Session::UserEdit::name);
          if (title && !userNamed && !answers->title.empty()) store().updateTitle(sessionId, answers->title);
          // One request brings all four answers and the switches choose what is stored. An empty
          // answer is skipped, which leaves the field as the reset before transcription left it.
          if (summary && !answers->summary.empty()) store().updateSummary(sessionId, answers->summary);
          if (tags && !answers->tags.empty()) store().updateTags(sessionId, answers->tags);
          if (sentiment && !answers->sentiments.empty()) {
            store().updateSpeakerSentiments(sessionId, answers->sentiments);
          }
        }
      }
    }
  }

  // Reached after a failed speaker or language-model step too: those are extras, and the
  // transcript counts as completed without them.
  if (mayWrite()) store().updateProcessingState(sessionId, State::completed, std::nullopt);
  bus().post(common::Constants::sessionDidUpdate, sessionId);
  log_.info("Full re-transcription pipeline complete for session: %s", idText);
  // Comes last, so the session still counts as active while listeners handle the update above.
  clearJob(job);
}

}  // namespace mirel::transcription
