/*
 * Gathers microphone blocks into a take, then turns a copy of it into an embedding and a WAV on
 * the task pool and stores them from the main queue. Two counters keep late callbacks out:
 * captureGeneration_ marks the current capture, saveGeneration_ the current save, and a callback
 * compares the number it was made with. closed() raises both and sets closed_, after which blocks,
 * levels and results are ignored. A save needs a valid name, a long enough take and a stopped
 * recording.
 */
#include "ui/settings/add_voice_profile_sheet_model.h"

#include <QPointer>
#include <cstdio>
#include <exception>
#include <utility>

#include "audio/audio_capture_service.h"
#include "audio/audio_utils.h"
#include "base/main_queue.h"
#include "base/task_pool.h"
#include "speakers/speaker_diarization_service.h"
#include "speakers/voice_profile_store.h"
#include "ui/settings/voice_sample.h"

namespace mirel::ui::settings {

MeterBar meterBar(float level, int index) {
  MeterBar bar;
  // Truncated toward zero; a NaN level lights nothing.
  const float scaled = level * 20.0f;
  // The cap comes before the cast, so a huge level cannot overflow the int. Level 0.75 scales to
  // 15: bars 0 to 14 are lit, and bar 14 is yellow with height 20 + 28 = 48.
  const int lit = scaled >= 1.0f ? static_cast<int>(std::min(scaled, 20.0f)) : 0;
  if (index < 0 || index >= 20 || index >= lit) return bar;
  bar.lit = true;
  bar.colour = index < 14 ? "green" : index < 17 ? "yellow" : "red";
  bar.height = 20 + 2 * index;
  return bar;
}

AddVoiceProfileSheetModel::AddVoiceProfileSheetModel(Dependencies deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
  // Queue, pool and capture have defaults. Store and diarization have none, and saveVoiceProfile()
  // returns at once when either is null.
  if (!deps_.queue) deps_.queue = &base::MainQueue::shared();
  if (!deps_.pool) deps_.pool = &base::TaskPool::shared();
  if (!deps_.makeCapture) deps_.makeCapture = [] { return audio::AudioCaptureService::create(); };
}

AddVoiceProfileSheetModel::~AddVoiceProfileSheetModel() {
  // Covers a sheet that is destroyed without closed() having been called.
  if (capture_) capture_->stopCapture();
}

QString AddVoiceProfileSheetModel::trimmedName(const QString& text) {
  auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
  qsizetype begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

void AddVoiceProfileSheetModel::setProfileName(const QString& name) {
  if (profileName_ == name) return;
  profileName_ = name;
  Q_EMIT profileNameChanged();
  // canToggleRecording and canSave depend on the name but notify through stateChanged, so both
  // signals are needed.
  Q_EMIT stateChanged();
}

bool AddVoiceProfileSheetModel::nameIsValid() const { return !trimmedName(profileName_).isEmpty(); }

bool AddVoiceProfileSheetModel::canToggleRecording() const {
  if (isProcessing_) return false;
  // Clearing the name during a take does not block the stop.
  return isRecording_ || nameIsValid();
}

bool AddVoiceProfileSheetModel::canSave() const {
  return nameIsValid() && !recordedSamples_.empty() && recordingDuration_ >= kMinDuration && !isProcessing_ &&
         !isRecording_;
}

QString AddVoiceProfileSheetModel::durationText() const {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fs", recordingDuration_);
  return QString::fromLatin1(buffer);
}

QString AddVoiceProfileSheetModel::durationHint() const {
  if (recordingDuration_ < kMinDuration) {
    return QStringLiteral("Need at least %1s").arg(static_cast<int>(kMinDuration));
  }
  return QStringLiteral("Ready to save");
}

void AddVoiceProfileSheetModel::toggleRecording() {
  if (!canToggleRecording()) return;
  if (isRecording_) {
    stopRecording();
  } else {
    startRecording();
  }
}

void AddVoiceProfileSheetModel::stopRecording() {
  if (capture_) capture_->stopCapture();
  // captureGeneration_ keeps its value here, so blocks this capture still has under way pass the
  // callback's check and reach the take.
  setRecording(false);
  setLevel(0);
}

void AddVoiceProfileSheetModel::startRecording() {
  if (closed_ || isRecording_) return;
  // This must come before the reserve, because clearTake() also gives the memory back. The room is
  // 10 × 16000 + 6400 = 166400 samples.
  clearTake();
  // Room for the longest take plus the blocks in flight, so it never grows by doubling.
  recordedSamples_.reserve(static_cast<std::size_t>(kMaxDuration * kSampleRate) + 4 * 1600);
  // A fresh capture for each take: whatever the last one still delivers is
  // dropped with it.
  if (capture_) capture_->stopCapture();
  capture_ = deps_.makeCapture();
  // The callbacks hold this number by value. One left over from an earlier capture carries a
  // smaller number and is ignored, while the QPointer covers a sheet that no longer exists.
  const std::uint64_t generation = ++captureGeneration_;
  QPointer<AddVoiceProfileSheetModel> self(this);
  capture_->onAudioBuffer = [self, generation](std::vector<float> block) {
    if (self && self->captureGeneration_ == generation) self->receiveBlock(std::move(block));
  };
  capture_->onAudioLevel = [self, generation](float level) {
    if (self && self->captureGeneration_ == generation) self->receiveLevel(level);
  };
  capture_->onError = [self, generation](const audio::AudioCaptureProviderError& error) {
    if (self && self->captureGeneration_ == generation) self->receiveError(error);
  };
  try {
    capture_->startCapture();
  } catch (const std::exception& e) {
    // isRecording_ is still false at this point, so a failed start has no recording state to undo.
    capture_.reset();
    reportError(QStringLiteral("Failed to start recording: ") + QString::fromUtf8(e.what()));
    return;
  }
  setRecording(true);
}

void AddVoiceProfileSheetModel::receiveBlock(std::vector<float> block) {
  if (closed_) return;
  // Blocks already on their way when the capture stopped still count.
  recordedSamples_.insert(recordedSamples_.end(), block.begin(), block.end());
  // The duration comes from the sample count, not a clock: 48000 samples give exactly 3.0 s, which
  // meets kMinDuration.
  recordingDuration_ = static_cast<double>(recordedSamples_.size()) / kSampleRate;
  Q_EMIT samplesChanged();
  Q_EMIT stateChanged();
  // The block that crosses the limit is kept whole, so a take can end slightly above 10 s.
  if (recordingDuration_ >= kMaxDuration) {
    if (capture_) capture_->stopCapture();
    setRecording(false);
    setLevel(0);
  }
}

void AddVoiceProfileSheetModel::receiveLevel(float level) {
  if (closed_) return;
  setLevel(level);
}

void AddVoiceProfileSheetModel::receiveError(const audio::AudioCaptureProviderError& error) {
  if (closed_) return;
  // Stopped at once, so the next start is not refused as still capturing.
  if (capture_) capture_->stopCapture();
  reportError(QStringLiteral("Recording failed: ") + QString::fromUtf8(error.what()));
  // The samples gathered before the error stay, so a take of 3 s or more can still be saved.
  setRecording(false);
  setLevel(0);
}

void AddVoiceProfileSheetModel::saveVoiceProfile() {
  if (!canSave() || !deps_.store || !deps_.diarization) return;
  // What is stored is fixed now: name, samples and their duration agree.
  const std::uint64_t save = ++saveGeneration_;
  const std::string name = trimmedName(profileName_).toStdString();
  // The pool task reads this constant copy, so it never touches the vector that belongs to the
  // main thread.
  auto samples = std::make_shared<const std::vector<float>>(recordedSamples_);
  const double duration = static_cast<double>(samples->size()) / kSampleRate;
  // The stopped capture keeps a copy of the take of its own: let it go, so
  // the sheet holds the samples and this one copy at most.
  capture_.reset();
  // Blocks still under way are shut out from here on, so the take shown stays the one being saved.
  ++captureGeneration_;
  setProcessing(true, QStringLiteral("Extracting voice profile..."));

  QPointer<AddVoiceProfileSheetModel> self(this);
  base::MainQueue* queue = deps_.queue;
  // Called from the pool task, so it only posts to the main queue. The text travels as a bare
  // pointer and must outlive the post, as a string literal does.
  auto status = [self, queue, save](const char* text) {
    queue->post([self, save, text] {
      if (self) self->setStatus(save, QString::fromLatin1(text));
    });
  };
  deps_.pool->submit([service = deps_.diarization, samples, status] {
        return analyseVoiceSample(*service, *samples, status, "Analyzing voice...", "Saving profile...");
      })
      .then(*queue, [self, save, name, duration](base::TaskResult<VoiceSample> result) {
        // Cancelled, closed or superseded: nothing is stored, nobody is told.
        if (!self || self->saveGeneration_ != save || self->closed_) return;
        VoiceSample made;
        try {
          made = result.get();
        } catch (const std::exception& e) {
          self->setProcessing(false, self->processingStatus_);
          // The take is not cleared on failure, so the user can press Save again without recording
          // anew.
          self->reportError(QStringLiteral("Failed to create voice profile: ") + QString::fromUtf8(e.what()));
          return;
        }
        self->deps_.store->createProfile(name, made.embedding, made.wav, duration);
        self->setProcessing(false, self->processingStatus_);
        if (self->capture_) self->capture_->stopCapture();
        self->setRecording(false);
        self->clearTake();
        self->setLevel(0);
        Q_EMIT self->dismissed();
      });
}

void AddVoiceProfileSheetModel::cancel() {
  // The state is dropped before the signal, so whoever handles dismissed() finds the capture
  // stopped and the take empty.
  closed();
  Q_EMIT dismissed();
}

void AddVoiceProfileSheetModel::closed() {
  if (closed_) return;
  if (capture_) capture_->stopCapture();
  closed_ = true;
  // A save already on the pool is not interrupted; its result fails the number comparison when it
  // comes back.
  ++saveGeneration_;
  ++captureGeneration_;
  setRecording(false);
  clearTake();
  setLevel(0);
  if (isProcessing_) setProcessing(false, processingStatus_);
}

void AddVoiceProfileSheetModel::setRecording(bool recording) {
  if (isRecording_ == recording) return;
  isRecording_ = recording;
  Q_EMIT recordingChanged();
  Q_EMIT stateChanged();
}

void AddVoiceProfileSheetModel::setLevel(float level) {
  if (audioLevel_ == level) return;
  audioLevel_ = level;
  Q_EMIT audioLevelChanged();
}

void AddVoiceProfileSheetModel::setProcessing(bool processing, const QString& status) {
  isProcessing_ = processing;
  processingStatus_ = status;
  Q_EMIT processingChanged();
  Q_EMIT stateChanged();
}

void AddVoiceProfileSheetModel::setStatus(std::uint64_t save, const QString& status) {
  // A status posted just before the save ended may arrive after it; isProcessing_ is false by then
  // and the text is ignored.
  if (save != saveGeneration_ || !isProcessing_ || processingStatus_ == status) return;
  processingStatus_ = status;
  Q_EMIT processingChanged();
}

void AddVoiceProfileSheetModel::clearTake() {
  const bool had = !recordedSamples_.empty() || recordingDuration_ != 0;
  recordedSamples_.clear();
  // clear() alone keeps the capacity, which for a 10 s take is about 640 KB of floats.
  recordedSamples_.shrink_to_fit();
  recordingDuration_ = 0;
  if (had) {
    Q_EMIT samplesChanged();
    Q_EMIT stateChanged();
  }
}

void AddVoiceProfileSheetModel::reportError(const QString& message) {
  if (deps_.onError) deps_.onError(message);
}

}  // namespace mirel::ui::settings
