// Saves the disk refused: a full disk (or no descriptors left) must cost the
// user neither the recording nor the knowledge of what happened. What was
// captured stays in memory and is written again when space returns, at the
// next stop, and from the journal at the next start.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/core/app_delegate.h"
#include "app/core/recording_journal_slot.h"
#include "base/weak_closure.h"

namespace mirel::app {

namespace {

constexpr auto kRetryInterval = std::chrono::seconds(10);
// 1 MiB: the margin a retry must leave free, and the level below which a failure counts as a full
// disk.
constexpr std::uintmax_t kSpareBytes = 1u << 20;

// Bytes free to this user in the folder's file system; nullopt when unknown.
std::optional<std::uintmax_t> freeBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000. The
  // cast comes first so that the product is computed in the wide type.
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

// The failure arrives only as text, so its cause is found by looking for the system's own wording
// of the error code.
bool mentions(const std::string& error, int code) { return error.find(std::strerror(code)) != std::string::npos; }

}  // namespace

// The handler captures a plain this, so the connection must not deliver once the delegate is gone.
void AppDelegate::watchStorageFailures() {
  saveFailedConnection_ = sessionStore_.saveFailed.connect(
      [this](const base::Uuid&, const std::string& error) {
        reportStorageFailure(error);
        scheduleStorageRetry();
      });
}

// Shows one notice per episode: the flag stays set through further failures until
// endStorageRetryWhenSaved finds nothing left to save.
void AppDelegate::reportStorageFailure(const std::string& error) {
  if (storageNoticeShown_) return;
  storageNoticeShown_ = true;
  const auto folder = sessionStore_.sessionsDirectory();
  const auto free = folder ? freeBytes(*folder) : std::nullopt;
  // A quota can run out while the file system still has plenty of room, so free space alone does
  // not decide. It helps when the text names neither cause.
  const bool full = mentions(error, ENOSPC) || mentions(error, EDQUOT) || (free && *free < kSpareBytes);
  std::string body;
  if (full) {
    body = "The disk is full. What was recorded is kept in memory and saved as soon as space is freed.";
  } else {
    body = "Saving failed (" + error + "). What was recorded is kept in memory and saved again shortly.";
  }
  logger_.error("Storage failure shown to the user: %s", error);
  notificationService_->showNotification("Recording Not Saved", body);
}

// The returned handler runs on the writer's queue and touches no delegate state there. It posts to
// the main queue and locks the weak pointer only in the posted task, so a late failure after the
// delegate is gone does nothing.
std::function<void(const std::string&)> AppDelegate::journalFailureHandler(const base::Uuid& sessionId) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  base::MainQueue* queue = &queue_;
  return [weak, queue, sessionId](const std::string& error) {
    queue->post([weak, sessionId, error] {
      if (auto d = weak.lock()) d->journalFailed(sessionId, error);
    });
  };
}

void AppDelegate::journalFailed(const base::Uuid& sessionId, const std::string& error) {
  // The post takes time: the recording may have ended or another session begun, and that one must
  // not be marked for this failure.
  if (transcriptState_->sessionId.get() == sessionId && recordingState_ == RecordingState::recording) {
    transcriptState_->isKeptInMemoryOnly.set(true);
  }
  reportStorageFailure(error);
  scheduleStorageRetry();
}

// Keeps the samples alive in memory until a retry takes them, together with the journal slot that
// the repeated save needs again. At most one entry per session remains.
void AppDelegate::audioSaveFailed(std::shared_ptr<const std::vector<float>> samples, const base::Uuid& sessionId,
                                  std::shared_ptr<RecordingJournalSlot> journal, const std::string& error) {
  // A newer save of the same session's audio replaces the older one.
  std::erase_if(pendingAudioSaves_, [&](const PendingAudioSave& p) { return p.sessionId == sessionId; });
  pendingAudioSaves_.push_back({std::move(samples), sessionId, std::move(journal)});
  reportStorageFailure(error);
  scheduleStorageRetry();
}

void AppDelegate::scheduleStorageRetry() {
  // One repeating timer serves sessions, audio and journal alike; a further failure neither adds a
  // second one nor restarts the interval.
  if (storageRetryTimer_ != base::MainQueue::kNoTimer) return;
  storageRetryTimer_ = queue_.scheduleTimer(kRetryInterval, true,
                                            base::weakly(weak_from_this(), [](AppDelegate& d) { d.retryFailedSaves(); }));
}

void AppDelegate::retryFailedSaves() {
  const auto folder = sessionStore_.sessionsDirectory();
  const auto free = folder ? freeBytes(*folder) : std::nullopt;
  // Unknown free space counts as enough, so the write is tried and its own error decides.
  auto fits = [&](std::uintmax_t bytes) { return !free || *free >= bytes + kSpareBytes; };

  if (sessionStore_.hasUnsavedSessions()) sessionStore_.retryUnsavedSessions();

  // AAC at 16 kHz takes well under half a byte per sample; encoding again
  // costs seconds for a long recording, so only when it can fit.
  std::vector<PendingAudioSave> audio;
  // Taken out first because the loop puts entries that do not fit back into pendingAudioSaves_,
  // which would invalidate iterators if it walked that same vector.
  std::swap(audio, pendingAudioSaves_);
  for (auto& pending : audio) {
    const auto& listed = sessionStore_.sessions();
    // The session is no longer in the store, so its samples are dropped instead of being saved.
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& s) { return s.id == pending.sessionId; })) continue;
    // One hour is 57600000 samples, estimated at 28800000 bytes; with the spare megabyte it needs
    // 29848576 bytes free.
    if (!fits(pending.samples->size() / 2)) {
      pendingAudioSaves_.push_back(std::move(pending));
      continue;
    }
    logger_.info("Saving the audio of session %s again", pending.sessionId.toString());
    // The entry has left the pending list but is not saved yet. Without this count the check at
    // the end of this method could stop the timer and clear the notice too early.
    ++audioSaveRetriesInFlight_;
    saveSessionAudioFile(pending.samples, pending.sessionId, base::weakly(weak_from_this(), [](AppDelegate& d) {
                           --d.audioSaveRetriesInFlight_;
                           d.endStorageRetryWhenSaved();
                         }),
                         pending.journal);
  }

  // The running recording's journal starts over with everything kept so far.
  if (journal_ && journal_->stopped && recordingState_ == RecordingState::recording &&
      fits(allAudioSamples_.size() * sizeof(float))) {
    if (const auto sessionId = transcriptState_->sessionId.get()) {
      const auto file = sessionStore_.sessionFileURL(*sessionId, session::RecordingJournal::kExtension);
      // A snapshot, so the writer's queue never reads allAudioSamples_ while the main thread may
      // be growing it.
      auto kept = std::make_shared<const std::vector<float>>(allAudioSamples_);
      std::weak_ptr<AppDelegate> weak = weak_from_this();
      if (file) {
        // Runs on the queue that uses the slot, so the journal is not exchanged in the middle of
        // an append.
        audioWriter_->async([slot = journal_, path = *file, kept] {
          try {
            auto fresh = std::make_unique<session::RecordingJournal>(path);
            fresh->append(*kept);
            slot->onDisk = fresh->samplesWritten();
            // The new journal goes in only after everything kept was written, and stopped is
            // cleared last, since append skips the slot while it is set. An exception before this
            // point leaves stopped set, and the next tick tries again.
            slot->journal = std::move(fresh);
            slot->stopped = false;
          } catch (const std::exception& e) {
            slot->logger.error("Recording journal still cannot be written: %s", e.what());
          }
        }).then(queue_, base::weakly(weak, [slot = journal_, id = *sessionId](AppDelegate& d, base::TaskResult<void>) {
                  // By now the new journal may have failed too, or another session may be current;
                  // the memory-only mark then stays as it is.
                  if (slot->stopped || d.transcriptState_->sessionId.get() != id) return;
                  d.transcriptState_->isKeptInMemoryOnly.set(false);
                  d.logger_.info("Recording journal resumed for session %s", id.toString());
                }));
      }
    }
  }

  endStorageRetryWhenSaved();
}

// Ends the episode only when sessions, waiting audio, saves under way and the journal are all
// settled. Called after each retry pass and again as each repeated audio save reports back.
void AppDelegate::endStorageRetryWhenSaved() {
  const bool journalStopped = journal_ && journal_->stopped;
  if (sessionStore_.hasUnsavedSessions() || !pendingAudioSaves_.empty() || audioSaveRetriesInFlight_ > 0 ||
      journalStopped)
    return;
  if (storageRetryTimer_ != base::MainQueue::kNoTimer) queue_.cancelTimer(storageRetryTimer_);
  // Back to kNoTimer, or scheduleStorageRetry would take the cancelled timer for a running one.
  storageRetryTimer_ = base::MainQueue::kNoTimer;
  // Everything is on disk: the next failure is a new episode with its own notice.
  storageNoticeShown_ = false;
}

// Needs a ready engine. For each matching session the audio is loaded on the pool, then the part
// after the last transcribed segment goes to the post-processor from the main queue.
void AppDelegate::finishIncompleteTranscripts() {
  if (isTranscriptionDisabled() || !engine_.engine || !engine_.engine->isReady()) return;
  const std::string model = selectedModel();
  for (const auto& s : sessionStore_.sessionsWithIncompleteTranscript()) {
    // Another model would not continue the transcript the same way: the
    // session keeps its mark for a re-transcription.
    if (s.transcriptionModel != model || !s.audioFilePath) continue;
    // insert reports false for an id already in the set, so a repeated call does not start the
    // same session twice.
    if (!finishingTranscripts_.insert(s.id).second) continue;
    // The latest end over all segments, whatever their order; with no segments it stays 0 and the
    // whole audio is transcribed.
    double transcribedUntil = 0;
    for (const auto& segment : s.segments) transcribedUntil = std::max(transcribedUntil, segment.endTime);
    logger_.info("Finishing the transcript of session %s after %ss", s.id.toString(),
                 std::to_string(static_cast<long>(transcribedUntil)));
    auto engine = engine_.engine;
    // The task gets its own copy of the session but a bare pointer to the store, which must
    // outlive it.
    pool_.submit([store = &sessionStore_, s] { return store->loadAudioSamples(s); })
        .then(queue_, base::weakly(weak_from_this(), [id = s.id, transcribedUntil, engine](
                                                         AppDelegate& d,
                                                         base::TaskResult<std::optional<std::vector<float>>> r) {
                std::optional<std::vector<float>> samples;
                try {
                  samples = r.get();
                } catch (const std::exception& e) {
                  d.logger_.error("Cannot read the audio of session %s: %s", id.toString(), e.what());
                }
                if (!samples) return;  // logged by the store; the mark stays
                // At 16 kHz, 12.5 s gives sample 200000. The limit covers a segment that ends past
                // the audio: the tail is then empty rather than out of range.
                const std::size_t from =
                    std::min(samples->size(), static_cast<std::size_t>(transcribedUntil * PendingAudio::kSampleRate));
                speakers::SessionPostProcessor::Job job;
                job.sessionId = id;
                job.tail.assign(samples->begin() + static_cast<std::ptrdiff_t>(from), samples->end());
                job.engine = engine;
                // Worked out from the sample index, not from transcribedUntil, so the time matches
                // the tail's first sample even after rounding down or limiting.
                job.tailStartTime = static_cast<double>(from) / PendingAudio::kSampleRate;
                d.postProcessor_->process(std::move(job));
              }));
  }
}

}  // namespace mirel::app
