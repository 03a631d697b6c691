/*
 * Keeps one voice profile's samples in memory along with a span of them, held as fractions from 0
 * to 1. Handle drags end in setSpan(), and both preview and save turn the span into sample indices
 * through selectedRange(). A preview is written to a WAV file and played under the profile's id,
 * which is how the model recognises its own audio on the player. A save analyses a copy on the
 * task pool, then returns to the main queue to update the store, where saveGeneration_ and closed_
 * decide whether its result still counts.
 */
#include "ui/settings/audio_trimmer_model.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "audio/audio_player_service.h"
#include "audio/audio_utils.h"
#include "base/main_queue.h"
#include "base/task_pool.h"
#include "speakers/speaker_diarization_service.h"
#include "speakers/voice_profile_store.h"
#include "ui/settings/trim_preview_folder.h"
#include "ui/settings/voice_sample.h"

namespace mirel::ui::settings {

AudioTrimmerModel::AudioTrimmerModel(Dependencies deps, speakers::VoiceProfile profile, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), profile_(std::move(profile)) {
  if (!deps_.queue) deps_.queue = &base::MainQueue::shared();
  if (!deps_.pool) deps_.pool = &base::TaskPool::shared();
  auto& p = player();
  // State and loaded item decide both isPreviewing() and where the cursor is read from, so they
  // raise two signals. Time and duration move only the cursor.
  auto changed = [this] {
    Q_EMIT playbackChanged();
    Q_EMIT cursorChanged();
  };
  connections_.emplace_back(p.stateChanged.connect(changed));
  connections_.emplace_back(p.loadedSessionIdChanged.connect(changed));
  connections_.emplace_back(p.currentTimeChanged.connect([this] { Q_EMIT cursorChanged(); }));
  connections_.emplace_back(p.durationChanged.connect([this] { Q_EMIT cursorChanged(); }));
}

AudioTrimmerModel::~AudioTrimmerModel() {
  // Disconnecting first keeps player signals from reaching an object that is being torn down.
  connections_.clear();
  removePreviews();
}

audio::AudioPlayerService& AudioTrimmerModel::player() const {
  return deps_.player ? *deps_.player : audio::AudioPlayerService::shared();
}

void AudioTrimmerModel::loadSamples() {
  // Starting from empty means a missing store, a missing file or a failed read all end as loaded
  // without samples, which disables play and save.
  samples_.clear();
  if (deps_.store) {
    if (auto file = deps_.store->audioFileURL(profile_)) {
      if (auto loaded = audio::AudioUtils::loadWAVSamples(*file)) samples_ = std::move(*loaded);
    }
  }
  isLoading_ = false;
  Q_EMIT samplesChanged();
  Q_EMIT selectionChanged();
  Q_EMIT stateChanged();
}

// With 48,000 samples and a span of 0.25 to 0.75 the result is 12,000 to 36,000, the end excluded.
// The last min keeps first from passing last, so callers can subtract the two without wrapping
// around.
std::pair<std::size_t, std::size_t> AudioTrimmerModel::selectedRange() const {
  const double n = static_cast<double>(samples_.size());
  const auto first = static_cast<std::size_t>(std::max(0.0, span_.start * n));
  const auto last = std::min(samples_.size(), static_cast<std::size_t>(std::max(0.0, span_.end * n)));
  return {std::min(first, last), last};
}

bool AudioTrimmerModel::isPlayingThisProfile() const {
  const auto& loaded = player().loadedSessionId();
  return loaded && *loaded == profile_.id;
}

bool AudioTrimmerModel::isPreviewing() const {
  return isPlayingThisProfile() && player().state() == audio::PlaybackState::playing;
}

double AudioTrimmerModel::effectiveCursorPosition() const {
  const auto& p = player();
  if (isPlayingThisProfile() && p.duration() > 0) {
    // The preview file holds only the span, so its progress is mapped back into the whole
    // waveform: 1 s into a 2 s preview of 0.2 to 0.6 gives 0.2 + 0.5 × 0.4 = 0.4. Moving the
    // handles while it is loaded shifts the result too.
    return span_.start + (p.currentTime() / p.duration()) * (span_.end - span_.start);
  }
  return cursorPosition_;
}

QString AudioTrimmerModel::formatTime(double seconds) const {
  return QString::fromStdString(settings::formatTime(seconds));
}

QString AudioTrimmerModel::startText() const { return formatTime(span_.start * totalDuration()); }
QString AudioTrimmerModel::endText() const { return formatTime(span_.end * totalDuration()); }
QString AudioTrimmerModel::selectedText() const {
  return QStringLiteral("Selected: ") + formatTime(selectedDuration());
}

bool AudioTrimmerModel::canSave() const {
  return isTrimmed() && selectedDuration() >= kMinDuration && !isProcessing_ && hasSamples();
}

void AudioTrimmerModel::setSpan(TrimSpan span) {
  span.start = std::clamp(span.start, 0.0, 1.0);
  // The end is clamped against the corrected start, so 0.7 to 0.4 becomes the empty span 0.7 to
  // 0.7. The start must come first, as std::clamp requires its low bound not to exceed its high
  // one.
  span.end = std::clamp(span.end, span.start, 1.0);
  if (span == span_) return;
  span_ = span;
  Q_EMIT selectionChanged();
  Q_EMIT stateChanged();
  if (isPlayingThisProfile()) Q_EMIT cursorChanged();
}

void AudioTrimmerModel::dragHandle(bool startHandle, double x, double width) {
  setSpan(handleDrag(span_, startHandle ? TrimHandle::start : TrimHandle::end, x, width, totalDuration()));
}

void AudioTrimmerModel::tapWaveform(double x, double width) {
  const TapOutcome tap = handleWaveformTap(x, width, span_, isPreviewing());
  if (!tap.moved) return;
  setCursor(tap.cursor);
  // The fraction is scaled by the length of the loaded audio, not by totalDuration().
  if (tap.seeks) player().seek(tap.seekFraction * player().duration());
}

void AudioTrimmerModel::setCursor(double cursor) {
  if (cursorPosition_ == cursor) return;
  cursorPosition_ = cursor;
  Q_EMIT cursorChanged();
}

void AudioTrimmerModel::playSelection() {
  if (closed_) return;
  auto& p = player();
  if (isPreviewing()) {
    // Keeps the position reached before stopping, because effectiveCursorPosition() falls back to
    // cursorPosition_ whenever this profile is not loaded.
    setCursor(effectiveCursorPosition());
    p.stop();
    return;
  }
  if (!canPlay()) return;
  // A paused or finished item of this profile would otherwise be resumed
  // instead of the span now selected.
  if (isPlayingThisProfile()) p.stop();
  removePreviews();
  const auto [first, last] = selectedRange();
  std::filesystem::path file;
  try {
    const std::string wav = audio::AudioUtils::createWAVData(
        std::span<const float>(samples_.data() + first, last - first));
    file = writeTrimPreview(profile_.id, wav);
  } catch (const std::exception& e) {
    reportError(QStringLiteral("Failed to play preview: ") + QString::fromUtf8(e.what()));
    return;
  }
  // Recorded before playing so that closed(), the destructor or the next preview removes the file.
  previews_.push_back(file);
  p.play(profile_.id, file);
}

void AudioTrimmerModel::saveTrimmedProfile() {
  // canSave() is false while a save is processing, so a second press cannot start another one
  // alongside it.
  if (!canSave() || closed_ || !deps_.store || !deps_.diarization) return;
  const std::uint64_t save = ++saveGeneration_;
  setProcessing(true, QStringLiteral("Trimming audio..."));
  if (isPreviewing()) player().stop();
  // The kept audio and its duration are fixed here; later handle moves
  // change neither.
  const auto [first, last] = selectedRange();
  // The pool thread reads this copy and never samples_, which stays with the main thread.
  auto kept = std::make_shared<const std::vector<float>>(samples_.begin() + static_cast<std::ptrdiff_t>(first),
                                                         samples_.begin() + static_cast<std::ptrdiff_t>(last));
  // Counted from the copied samples rather than from the span, so rounding to whole samples is
  // included: 24,000 samples give 1.5 s.
  const double duration = static_cast<double>(kept->size()) / kSampleRate;

  QPointer<AudioTrimmerModel> self(this);
  base::MainQueue* queue = deps_.queue;
  // Called during the analysis on a pool thread, so it only posts; self is looked at once back on
  // the queue. The text is captured as a bare pointer and must still be valid then, as a string
  // literal is.
  auto status = [self, queue, save](const char* text) {
    queue->post([self, save, text] {
      if (self) self->setStatus(save, QString::fromLatin1(text));
    });
  };
  // The task shares ownership of the service and the samples, so it can finish even if the model
  // is gone.
  deps_.pool->submit([service = deps_.diarization, kept, status] {
        return analyseVoiceSample(*service, *kept, status, "Re-analyzing voice...");
      })
      .then(*queue, [self, save, duration](base::TaskResult<VoiceSample> result) {
        // Cancelled or closed: the profile stays as it was, nobody is told.
        if (!self || self->saveGeneration_ != save || self->closed_) return;
        VoiceSample made;
        try {
          made = result.get();
        } catch (const std::exception& e) {
          // Processing ends before the error is reported, and the span and samples are untouched,
          // so the save can be tried again.
          self->setProcessing(false, self->processingStatus_);
          self->reportError(QStringLiteral("Failed to save trimmed profile: ") + QString::fromUtf8(e.what()));
          return;
        }
        self->setStatus(save, QStringLiteral("Saving..."));
        self->deps_.store->updateProfile(self->profile_.id, std::nullopt, made.embedding, made.wav, duration);
        self->setProcessing(false, self->processingStatus_);
        Q_EMIT self->dismissed();
      });
}

void AudioTrimmerModel::cancel() {
  closed();
  Q_EMIT dismissed();
}

void AudioTrimmerModel::closed() {
  if (closed_) return;
  // Set before anything else, so a second call, such as the sheet closing after cancel(), does
  // nothing. Raising the save number then makes a pending result and its status posts stale.
  closed_ = true;
  ++saveGeneration_;
  // Only this profile's audio: a session playing elsewhere keeps playing.
  if (isPlayingThisProfile()) player().stop();
  removePreviews();
  if (isProcessing_) setProcessing(false, processingStatus_);
}

void AudioTrimmerModel::removePreviews() {
  for (const auto& file : previews_) {
    // The error_code overload does not throw, which matters because the destructor calls this. A
    // file that cannot be removed is dropped from the list all the same.
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  previews_.clear();
}

void AudioTrimmerModel::setProcessing(bool processing, const QString& status) {
  isProcessing_ = processing;
  processingStatus_ = status;
  Q_EMIT processingChanged();
  Q_EMIT stateChanged();
}

void AudioTrimmerModel::setStatus(std::uint64_t save, const QString& status) {
  // Status posts can arrive late. One from an older save, or one that lands after processing
  // ended, must not overwrite the current text.
  if (save != saveGeneration_ || !isProcessing_ || processingStatus_ == status) return;
  processingStatus_ = status;
  Q_EMIT processingChanged();
}

void AudioTrimmerModel::reportError(const QString& message) {
  if (deps_.onError) deps_.onError(message);
}

}  // namespace mirel::ui::settings
