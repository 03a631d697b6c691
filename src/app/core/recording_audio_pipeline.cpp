// What happens to each captured block: levels, the kept recording, large-room
// cleaning, the silence gate, the streaming feed, five-second chunks and
// their transcription; the auto-save and the session's audio file.
#include <algorithm>
#include <atomic>
#include <future>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "app/core/app_delegate.h"
#include "app/core/app_delegate_run.h"
#include "app/core/recording_journal_slot.h"
#include "audio/audio_utils.h"
#include "base/weak_closure.h"
#include "screen/interrupted_movies.h"
#include "common/settings_keys.h"
#include "session/recording_journal.h"
#include "text/unicode_text.h"
#include "transcription/hallucination_filter.h"
#include "transcription/live_context.h"
#include "transcription/overlap_text.h"
#include "transcription/whisper_service.h"

namespace mirel::app {

namespace keys = common::keys;

namespace {

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

struct ChunkResult {
  std::string text;
  // Whisper's hearing of the chunk with the seconds before it.
  std::optional<transcription::LiveContext::Heard> live;
  std::optional<common::SpeakerId> speakerId;
  bool filterEnabled = false;
};

}  // namespace

void AppDelegate::handleAudioLevel(float level, bool stealth) {
  if (!transcriptState_->isAudioReady.get()) transcriptState_->isAudioReady.set(true);
  if (!stealth) overlayWindow_->addLevel(std::isfinite(level) ? level : 0.0f);
}

void AppDelegate::processRecordingBuffer(std::vector<float> block) {
  // Deliveries posted before a stop still arrive; they belong to no run.
  if (recordingState_ != RecordingState::recording) return;
  const std::int64_t blockStart = recordedSamples_;

  // 1.
  if (isTranscriptionDisabled()) {
    allAudioSamples_.insert(allAudioSamples_.end(), block.begin(), block.end());
    journalKeptAudio(block);
    recordedSamples_ += static_cast<std::int64_t>(block.size());
    return;
  }
  // 2.
  if (keepSamplesForSaving_ || settings_.boolean(keys::speakerDetectionEnabled) ||
      settings_.boolean(keys::saveSessionAudio)) {
    allAudioSamples_.insert(allAudioSamples_.end(), block.begin(), block.end());
    journalKeptAudio(block);
  }
  recordedSamples_ += static_cast<std::int64_t>(block.size());
  // 3.
  std::int64_t start = blockStart;
  if (audioPreprocessor_ && !block.empty()) {
    block = audioPreprocessor_->applyAGC(
        audioPreprocessor_->applyNoiseSuppression(audioPreprocessor_->applyHighPassFilter(block)));
    // The suppressor's output runs its delay behind the input: the stream's
    // first samples out are that delay's zeros, and every later one belongs
    // that much earlier in the recording.
    constexpr auto delay = static_cast<std::int64_t>(audio::AudioPreprocessor::kNoiseSuppressionDelay);
    const std::int64_t zeros = std::clamp<std::int64_t>(delay - blockStart, 0, static_cast<std::int64_t>(block.size()));
    block.erase(block.begin(), block.begin() + zeros);
    start = blockStart + zeros - delay;
    if (block.empty()) return;
  }
  passToPending(std::move(block), start);
}

void AppDelegate::passToPending(std::vector<float> block, std::int64_t startSample) {
  // 4-5.
  if (settings_.boolean(keys::silenceGateEnabled)) {
    const bool largeRoom = audioPreprocessor_ != nullptr;
    float threshold = common::settings::silenceThreshold(settings_);
    double minimum = settings_.doubleValue(keys::minimumSpeechDuration);
    if (largeRoom) {
      threshold = std::min(threshold, 0.003f);
      minimum = std::min(minimum, 0.08);
    }
    const float rms = audio::AudioUtils::calculateRMS(block);
    const double duration = static_cast<double>(block.size()) / PendingAudio::kSampleRate;
    const SilenceGate::Result gate = gate_.update(rms, duration, threshold, minimum);
    if (gate.transition == SilenceGate::Transition::activated) {
      logger_.debug("Silence gate: speech activated (RMS=%s, duration=%ss%s)", formatted("%.4f", rms),
                    formatted("%.2f", gate_.consecutiveSpeechDuration()), largeRoom ? ", large room" : "");
    } else if (gate.transition == SilenceGate::Transition::deactivated) {
      logger_.debug("Silence gate: speech deactivated after %ld silent buffers",
                    static_cast<long>(gate_.consecutiveSilentChunks()));
    }
    if (!gate.passes) {
      // Held until the gate decides: the quiet block just before a sound and
      // the sound's blocks until it has lasted the minimum. They go in with
      // the block that opens the gate, so no word loses its start.
      if (gate_.consecutiveSpeechDuration() == 0) gateOnset_.clear();
      gateOnset_.push_back({std::move(block), startSample});
      return;
    }
    for (auto& held : gateOnset_) admit(held.samples, held.start);
    gateOnset_.clear();
  }
  admit(block, startSample);
  // 8. At most one chunk per block.
  if (auto chunk = pending_.cutChunk()) transcribeChunk(std::move(*chunk));
}

void AppDelegate::admit(const std::vector<float>& block, std::int64_t startSample) {
  // 6.
  pending_.append(block, startSample);
  // 7.
  if (isUsingStreamingTranscription_) {
    streamingFeedBuffer_.insert(streamingFeedBuffer_.end(), block.begin(), block.end());
    ensureStreamingFeedTask();
  }
}

void AppDelegate::flushPreprocessorIntoPending() {
  if (!audioPreprocessor_ || recordingState_ != RecordingState::recording || isTranscriptionDisabled()) return;
  std::vector<float> held = audioPreprocessor_->flushNoiseSuppression();
  // The held samples are the recording's last ones; in a recording shorter
  // than the delay, the first of them are still the delay's zeros.
  const auto count = static_cast<std::int64_t>(held.size());
  const std::int64_t zeros = std::clamp<std::int64_t>(count - recordedSamples_, 0, count);
  held.erase(held.begin(), held.begin() + zeros);
  if (held.empty()) return;
  held = audioPreprocessor_->applyAGC(held);
  passToPending(std::move(held), recordedSamples_ - (count - zeros));
}

void AppDelegate::ensureStreamingFeedTask() {
  if (streamingFeedTask_) return;
  auto task = std::make_shared<std::stop_source>();
  streamingFeedTask_ = task;
  const base::Uuid run = recordingID_;

  // One batch per pass: everything collected since the last call.
  auto step = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakStep = step;
  *step = [this, task, run, weakStep] {
    if (task->stop_requested() || recordingID_ != run || streamingFeedBuffer_.empty()) {
      if (streamingFeedTask_ == task) streamingFeedTask_.reset();
      return;
    }
    auto batch = std::make_shared<std::vector<float>>(streamingFeedBuffer_);
    streamingFeedBuffer_.clear();
    auto engine = engine_.engine;
    auto next = weakStep.lock();
    onEngine([engine, batch] { engine->feedAudio(*batch); },
             [this, task, next](base::TaskResult<void> result) {
               if (!result.ok()) {
                 try {
                   std::rethrow_exception(result.error());
                 } catch (const std::exception& e) {
                   logger_.error("Streaming feedAudio failed: %s", e.what());
                 } catch (...) {
                 }
                 if (streamingFeedTask_ == task) streamingFeedTask_.reset();
                 return;
               }
               if (next) (*next)();
             });
  };
  // The closure keeps itself alive through the pending continuation only.
  (*step)();
}

void AppDelegate::transcribeChunk(PendingAudio::Chunk chunk) {
  if (recordingState_ != RecordingState::recording) return;
  const base::Uuid run = recordingID_;
  const bool speakerDetection = settings_.boolean(keys::speakerDetectionEnabled);
  transcriptState_->isTranscribing.set(true);

  auto owner = run_;
  if (owner) ++owner->chunkTasks;
  ++chunkTasksInFlight_;

  const double start = chunk.start;
  const double end = chunk.end;
  const bool overlaps = chunk.overlapRepeatsSpeech;
  const char* heardAgain = overlaps ? " (after an overlap)" : chunk.overlapSamples > 0 ? " (after a pause)" : "";
  auto binding = engine_;
  auto diarization = speakerDiarizationService_;
  auto samples = std::make_shared<const std::vector<float>>(std::move(chunk.samples));
  auto result = std::make_shared<ChunkResult>();
  auto heard = owner ? owner->heardText : std::make_shared<std::string>();
  auto live = owner ? owner->liveContext : std::make_shared<transcription::LiveContext>();
  const std::size_t overlapSamples = chunk.overlapSamples;
  base::TaskPool* pool = &pool_;
  if (speakerDetection) {
    print("[Diarization] Speaker detection enabled, running transcription + diarization in parallel for chunk at " +
          formatted("%.1f", start) + "s");
  }
  onEngine(
      [this, binding, diarization, samples, result, heard, live, overlapSamples, overlaps, start, speakerDetection,
       pool] {
        applyEngineSettingsOnPool(binding, true);
        binding.engine->setLanguage(settings_.string(keys::selectedLanguage).value_or("auto"));
        result->filterEnabled = settings_.boolean(keys::hallucinationFilterEnabled);
        // Whisper hears a chunk after the text before it, as it reads long
        // audio, and one cut in speech after the seconds before it too; a
        // discarded hallucination is no context.
        auto transcribe = [&] {
          std::string text;
          if (auto* whisper = dynamic_cast<transcription::WhisperService*>(binding.engine.get())) {
            if (overlaps) {
              const auto engine = [whisper](std::span<const float> clip, const std::string& prompt,
                                            const std::string& given) {
                return whisper->transcribeTimed(clip, {}, prompt, given);
              };
              result->live = live->hear(engine, *samples, overlapSamples, result->filterEnabled);
              text = result->live->text;
            } else {
              std::vector<transcription::WhisperPipeline::TimedText> timed;
              try {
                timed = whisper->transcribeTimed(*samples, {}, *heard);
              } catch (...) {
                live->remember(*samples, overlapSamples, {}, false);  // its audio still comes before the next
                throw;
              }
              for (const auto& t : timed) {
                const std::string piece = text::trimmed(t.text);
                if (!piece.empty()) text += (text.empty() ? "" : " ") + piece;
              }
              live->remember(*samples, overlapSamples, timed,
                             !text.empty() && !(result->filterEnabled &&
                                                transcription::HallucinationFilter::isHallucination(text)));
            }
            // The overlay shows the chunk's own words.
            whisper->reportPartialResult(text);
          } else {
            text = binding.engine->transcribe(*samples);
          }
          const bool discarded = result->filterEnabled && transcription::HallucinationFilter::isHallucination(text);
          *heard = discarded ? std::string() : text;
          return text;
        };
        if (!speakerDetection) {
          result->text = transcribe();
          return;
        }
        auto speaker = pool->submit([diarization, samples, start] { return diarization->diarizeRealtimeChunk(*samples, start); });
        try {
          result->text = transcribe();
        } catch (...) {
          speaker.wait();
          throw;
        }
        result->speakerId = speaker.get();
      },
      [this, run, owner, result, start, end, overlaps, heardAgain](base::TaskResult<void> outcome) {
        --chunkTasksInFlight_;
        if (owner) --owner->chunkTasks;
        // Chunks finish in the order they were cut, so the one before has
        // been stored (or not) by now.
        std::string previous;
        std::optional<base::Uuid> previousSegment;
        if (owner) {
          previous = std::exchange(owner->lastChunkText, std::string());
          previousSegment = std::exchange(owner->lastSegmentId, std::nullopt);
        }
        if (outcome.ok()) {
          if (recordingID_ == run) {
            // The overlap's words were stored with the chunk before; what that
            // chunk heard of a word the cut split, this one heard whole.
            std::string text = result->text;
            std::optional<std::string> previousEnd;
            if (result->live) {
              // Heard after the seconds before it: no word twice, but the
              // words it heard again leave the segment before.
              if (owner && owner->latestSegment && result->live->beforeKept < result->live->before.size()) {
                if (auto kept = keptSegmentEnd(*owner->latestSegment, result->live->before, result->live->beforeKept))
                  previousEnd = std::move(kept);
              }
            } else if (overlaps && !previous.empty()) {
              transcription::OverlapJoin join = transcription::joinOverlap(previous, result->text);
              text = std::move(join.next);
              if (previousSegment) previousEnd = keptSegmentEnd(*previousSegment, previous, join.previousKept);
            }
            logger_.debug("Chunk transcription %s-%ss%s: \"%s\" kept \"%s\"", formatted("%.3f", start),
                          formatted("%.3f", end), heardAgain,
                          transcription::firstCharacters(result->text, 200), transcription::firstCharacters(text, 200));
            if (text.empty()) {
            } else if (result->filterEnabled && transcription::HallucinationFilter::isHallucination(text)) {
              logger_.info("Hallucination filter: discarded segment at %ss: \"%s\"", formatted("%.1f", start),
                           transcription::firstCharacters(text, 80));
            } else {
              if (previousEnd) replaceSegmentText(result->live ? *owner->latestSegment : *previousSegment, *previousEnd);
              session::TranscriptSegment segment{base::Uuid::random(), deps_.now(), start, end, text,
                                                 std::nullopt, result->speakerId};
              transcriptState_->appendSegment(segment);
              if (const auto sessionId = transcriptState_->sessionId.get()) sessionStore_.appendSegment(*sessionId, segment);
              if (owner) {
                owner->lastChunkText = result->text;
                owner->lastSegmentId = segment.id;
                owner->latestSegment = segment.id;
              }
            }
            transcriptState_->isTranscribing.set(false);
          }
        } else {
          if (!outcome.cancelled()) {
            try {
              std::rethrow_exception(outcome.error());
            } catch (const std::exception& e) {
              logger_.error("Chunk transcription failed: %s", e.what());
            } catch (...) {
              logger_.error("Chunk transcription failed: %s", "Unknown error");
            }
          }
          transcriptState_->isTranscribing.set(false);
        }
        if (owner) maybeStartPostProcessing(owner);
      });
}

std::optional<std::string> AppDelegate::keptSegmentEnd(const base::Uuid& segmentId, const std::string& previous,
                                                       std::size_t previousKept) const {
  // The text as it stands now: an edit the user made since is left alone.
  const auto sessionId = transcriptState_->sessionId.get();
  const auto session = sessionId ? sessionStore_.loadSession(*sessionId) : std::nullopt;
  if (!session) return std::nullopt;
  for (const auto& segment : session->segments)
    if (segment.id == segmentId) return transcription::keptEnd(segment.text, previous, previousKept);
  return std::nullopt;
}

void AppDelegate::replaceSegmentText(const base::Uuid& segmentId, const std::string& text) {
  transcriptState_->segments.modify([&](auto& list) {
    for (auto& segment : list)
      if (segment.id == segmentId) segment.text = text;
  });
  if (const auto sessionId = transcriptState_->sessionId.get())
    sessionStore_.updateSegmentTexts(*sessionId, {{segmentId, text}},
                                     session::SessionStore::EditSource::joinCorrection);
}

// ---- auto-save and the audio file -----------------------------------------

void AppDelegate::startAutoSaveTimer() {
  stopAutoSaveTimer();
  autoSaveTimer_ = queue_.scheduleTimer(std::chrono::seconds(30), true,
                                        base::weakly(weak_from_this(), [](AppDelegate& d) { d.autoSaveSession(); }));
}

void AppDelegate::stopAutoSaveTimer() {
  if (autoSaveTimer_ == base::MainQueue::kNoTimer) return;
  queue_.cancelTimer(autoSaveTimer_);
  autoSaveTimer_ = base::MainQueue::kNoTimer;
}

void AppDelegate::autoSaveSession() {
  const auto sessionId = transcriptState_->sessionId.get();
  if (!sessionId) return;
  auto session = sessionStore_.loadSession(*sessionId);
  if (!session) return;
  session->updatedAt = deps_.now();
  sessionStore_.saveSession(*session);
  logger_.debug("Auto-saved session: %s", sessionId->toString());
  // What the journal holds survives a kill already; the sync makes it survive a power cut.
  if (journal_) {
    audioWriter_->async([slot = journal_] {
      if (slot->journal) slot->journal->sync();
    });
  }
}

// ---- the recording journal ------------------------------------------------

void AppDelegate::openRecordingJournal(const base::Uuid& sessionId, std::shared_ptr<const std::vector<float>> kept) {
  if (!deps_.recordingJournal || journal_) return;
  const auto file = sessionStore_.sessionFileURL(sessionId, session::RecordingJournal::kExtension);
  if (!file) return;
  journal_ = std::make_shared<RecordingJournalSlot>();
  journal_->logger = logger_;
  journal_->failed = journalFailureHandler(sessionId);
  audioWriter_->async([slot = journal_, path = *file, kept] {
    try {
      slot->journal = std::make_unique<session::RecordingJournal>(path);
    } catch (const std::exception& e) {
      slot->logger.error("Cannot keep a journal of the recording: %s", e.what());
      slot->stopped = true;
      if (slot->failed) slot->failed(e.what());
      return;
    }
    if (kept) slot->append(*kept);
  });
}

void AppDelegate::journalKeptAudio(const std::vector<float>& block) {
  if (!journal_ || block.empty()) return;
  audioWriter_->async([slot = journal_, samples = block] { slot->append(samples); });
}

void AppDelegate::closeRecordingJournal(bool remove) {
  if (!journal_) return;
  audioWriter_->async([slot = std::move(journal_), remove] {
    if (!slot->journal) return;
    if (remove) {
      slot->journal->remove();
    } else {
      slot->journal->sync();
    }
    slot->journal.reset();
  });
  journal_.reset();
}

void AppDelegate::recoverInterruptedRecordings() {
  sessionStore_.recoverInterruptedRecordings(base::weakly(weak_from_this(), [](AppDelegate& d, const session::Session& s) {
    d.notificationService_->showNotification("Recovered an interrupted recording", s.name);
  }));
  // Screen movies a killed run left unfinished are finished and attached.
  if (const auto sessions = sessionStore_.sessionsDirectory()) {
    pool_.submit([folder = *sessions] { return screen::recoverInterruptedMovies(folder); })
        .then(queue_, base::weakly(weak_from_this(), [](AppDelegate& d, base::TaskResult<std::vector<screen::RecoveredMovie>> r) {
                if (!r.ok()) return;
                for (const auto& movie : r.get()) d.sessionStore_.attachVideoFolder(movie.sessionId, movie.folder.string());
              }));
  }
}

struct AppDelegate::AudioSaveInFlight {
  base::Uuid sessionId;
  std::filesystem::path path;
  std::shared_ptr<const std::vector<float>> samples;
  std::shared_ptr<RecordingJournalSlot> journal;
  std::function<void()> done;
  // Set by the writer: 1 once the file is in place, 2 when it failed.
  std::atomic<int> outcome{0};
  std::string error;  // written before outcome is set to 2
  bool settled = false;  // main thread only
};

void AppDelegate::saveSessionAudioFile(std::shared_ptr<const std::vector<float>> samples, const base::Uuid& sessionId,
                                       std::function<void()> done, std::shared_ptr<RecordingJournalSlot> journal) {
  const auto file = sessionStore_.sessionFileURL(sessionId, ".m4a");
  if (!file) {
    logger_.error("Could not determine app support directory for audio save");
    if (done) queue_.post(std::move(done));
    return;
  }
  auto save = std::make_shared<AudioSaveInFlight>();
  save->sessionId = sessionId;
  save->path = *file;
  save->samples = std::move(samples);
  save->journal = std::move(journal);
  save->done = std::move(done);
  audioSavesInFlight_.push_back(save);
  // Encoding an hour of audio takes seconds: never on the main thread. One
  // writer for all sessions keeps two saves of one file in order.
  audioWriter_->async([save] {
        try {
          audio::AudioUtils::saveAsM4A(*save->samples, save->path);
        } catch (const std::exception& e) {
          save->error = e.what();
          save->outcome.store(2, std::memory_order_release);
          return;
        }
        if (save->journal && save->journal->journal) {
          save->journal->journal->remove();
          save->journal->journal.reset();
        }
        save->outcome.store(1, std::memory_order_release);
      })
      .then(queue_, [weak = weak_from_this(), save](base::TaskResult<void> r) {
        auto d = weak.lock();
        if (!d) return;
        std::string error;
        if (!r.ok()) {
          error = "the audio writer stopped";
          try {
            r.get();
          } catch (const std::exception& e) {
            error = e.what();
          } catch (...) {
          }
        } else if (save->outcome.load(std::memory_order_acquire) == 2) {
          error = save->error;
        }
        d->settleAudioSave(save, error);
      });
}

void AppDelegate::settleAudioSave(const std::shared_ptr<AudioSaveInFlight>& save, const std::string& error) {
  if (std::exchange(save->settled, true)) return;
  std::erase(audioSavesInFlight_, save);
  if (error.empty()) {
    sessionStore_.attachAudio(save->sessionId, save->path.string());
    logger_.info("Saved session audio: %s", save->path.filename().string());
  } else {
    logger_.error("Failed to save session audio: %s", error);
    // The samples stay in memory (and the journal on disk) until a retry writes them.
    audioSaveFailed(save->samples, save->sessionId, save->journal, error);
  }
  if (save->done) save->done();
  continueQuit();
}

void AppDelegate::reportAudioLostAtQuit() {
  const double lost = unsavedAudioSeconds();
  if (lost <= 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", lost);
  logger_.error("Quitting with %s s of recorded audio that could not be saved: the disk is still full", seconds);
  notificationService_->showNotification(
      "Recording Not Saved", std::string(seconds) + " s of recorded audio could not be saved because the disk is full.");
}

void AppDelegate::finishAudioSavesBeforeQuit(std::chrono::milliseconds limit) {
  if (audioSavesInFlight_.empty()) {
    reportAudioLostAtQuit();
    return;
  }
  // A quit that did not wait while the loop ran (the session ending, a
  // second signal): the writer's own report would go to a main queue that no
  // longer runs, so quit waits for the writer here and links what it wrote.
  const auto started = std::chrono::steady_clock::now();
  logger_.info("Finalizing: waiting for the audio of %ld sessions before quitting",
               static_cast<long>(audioSavesInFlight_.size()));
  auto drained = std::make_shared<std::promise<void>>();
  auto reached = drained->get_future();
  audioWriter_->async([drained] { drained->set_value(); });
  if (reached.wait_for(limit) != std::future_status::ready) {
    logger_.error("Quit did not wait longer for the audio writer; the journals are recovered at the next start");
  }
  for (auto save : std::vector<std::shared_ptr<AudioSaveInFlight>>(audioSavesInFlight_)) {
    const int outcome = save->outcome.load(std::memory_order_acquire);
    if (outcome == 0) continue;  // still writing: its journal stays for the next start
    save->done = nullptr;        // nothing runs after quit
    settleAudioSave(save, outcome == 2 ? save->error : std::string());
  }
  reportAudioLostAtQuit();
  logger_.info("Finalizing done after %ld ms",
               static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started).count()));
}

}  // namespace mirel::app
