#pragma once
// The "Trim Voice Recording" sheet of one voice profile: its stored sample,
// the kept span as two fractions, the cursor, a preview of the span on the
// shared player, and Save, which replaces the profile's sample and embedding
// with those of the kept span. What is stored is fixed when Save is pressed:
// the samples and their duration (count / 16,000) agree whatever the
// handles do during the save. Cancel or closing abandons a running save.
// Main thread only.
//
//   AudioTrimmerModel trimmer(dependencies, profile);
//   trimmer.loadSamples();
//   trimmer.dragHandle(true, x, waveformWidth);
//   trimmer.saveTrimmedProfile();      // dismissed() once stored
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "speakers/voice_profile.h"
#include "ui/settings/trimmer_waveform_shape.h"

namespace mirel::base {
class MainQueue;
class TaskPool;
}  // namespace mirel::base
namespace mirel::audio {
class AudioPlayerService;
}
namespace mirel::speakers {
class SpeakerDiarizationService;
class VoiceProfileStore;
}  // namespace mirel::speakers

namespace mirel::ui::settings {

class AudioTrimmerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by VoiceProfileListModel")
  Q_PROPERTY(QString profileName READ profileName CONSTANT)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY samplesChanged)
  Q_PROPERTY(bool hasSamples READ hasSamples NOTIFY samplesChanged)
  Q_PROPERTY(int sampleCount READ sampleCount NOTIFY samplesChanged)
  Q_PROPERTY(double trimStart READ trimStart NOTIFY selectionChanged)
  Q_PROPERTY(double trimEnd READ trimEnd NOTIFY selectionChanged)
  Q_PROPERTY(double cursorPosition READ cursorPosition NOTIFY cursorChanged)
  Q_PROPERTY(double effectiveCursorPosition READ effectiveCursorPosition NOTIFY cursorChanged)
  Q_PROPERTY(bool isPreviewing READ isPreviewing NOTIFY playbackChanged)
  Q_PROPERTY(QString startText READ startText NOTIFY selectionChanged)
  Q_PROPERTY(QString endText READ endText NOTIFY selectionChanged)
  Q_PROPERTY(QString selectedText READ selectedText NOTIFY selectionChanged)
  Q_PROPERTY(bool selectionTooShort READ selectionTooShort NOTIFY selectionChanged)
  Q_PROPERTY(bool canPlay READ canPlay NOTIFY selectionChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
  Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY processingChanged)
  Q_PROPERTY(QString processingStatus READ processingStatus NOTIFY processingChanged)

 public:
  static constexpr double kSampleRate = 16000.0;
  static constexpr double kMinDuration = kTrimMinDuration;
  static constexpr double kHandleWidth = kTrimHandleWidth;

  struct Dependencies {
    base::MainQueue* queue = nullptr;
    base::TaskPool* pool = nullptr;
    std::shared_ptr<speakers::SpeakerDiarizationService> diarization;
    speakers::VoiceProfileStore* store = nullptr;
    audio::AudioPlayerService* player = nullptr;  // null: the shared one
    std::function<void(const QString&)> onError;
  };

  AudioTrimmerModel(Dependencies dependencies, speakers::VoiceProfile profile, QObject* parent = nullptr);
  ~AudioTrimmerModel() override;

  const speakers::VoiceProfile& profile() const { return profile_; }
  QString profileName() const { return QString::fromStdString(profile_.name); }
  bool isLoading() const { return isLoading_; }
  bool hasSamples() const { return !samples_.empty(); }
  int sampleCount() const { return static_cast<int>(samples_.size()); }
  const std::vector<float>& samples() const { return samples_; }
  double trimStart() const { return span_.start; }
  double trimEnd() const { return span_.end; }
  double cursorPosition() const { return cursorPosition_; }
  double effectiveCursorPosition() const;
  double totalDuration() const { return static_cast<double>(samples_.size()) / kSampleRate; }
  double selectedDuration() const { return (span_.end - span_.start) * totalDuration(); }
  // Sample indices kept: [⌊start × n⌋, min(n, ⌊end × n⌋)).
  std::pair<std::size_t, std::size_t> selectedRange() const;
  bool isPlayingThisProfile() const;
  bool isPreviewing() const;
  QString startText() const;
  QString endText() const;
  QString selectedText() const;
  bool selectionTooShort() const { return hasSamples() && selectedDuration() < kMinDuration; }
  bool isTrimmed() const { return !(span_.start <= 0.001 && span_.end >= 0.999); }
  bool canPlay() const { return hasSamples() && selectedDuration() >= 0.1; }
  bool canSave() const;
  bool isProcessing() const { return isProcessing_; }
  QString processingStatus() const { return processingStatus_; }
  // Preview files this sheet wrote and has not removed yet.
  const std::vector<std::filesystem::path>& previewFiles() const { return previews_; }

  // Reads the stored sample, synchronously.
  Q_INVOKABLE void loadSamples();
  // A handle's drag at x in the strip, its waveform `width` wide.
  Q_INVOKABLE void dragHandle(bool startHandle, double x, double width);
  // A tap at x from the waveform's left edge.
  Q_INVOKABLE void tapWaveform(double x, double width);
  Q_INVOKABLE void playSelection();
  Q_INVOKABLE void saveTrimmedProfile();
  // "Cancel": as closed(), then dismissed().
  Q_INVOKABLE void cancel();
  // The sheet went away: this profile's audio stops, a running save is
  // dropped and the sheet's previews are removed.
  Q_INVOKABLE void closed();
  Q_INVOKABLE QString formatTime(double seconds) const;

  // Sets the span directly (tests, benchmarks); kept ordered.
  void setSpan(TrimSpan span);

 Q_SIGNALS:
  void samplesChanged();
  void selectionChanged();
  void cursorChanged();
  void playbackChanged();
  void processingChanged();
  void stateChanged();
  void dismissed();

 private:
  audio::AudioPlayerService& player() const;
  void setProcessing(bool processing, const QString& status);
  void setStatus(std::uint64_t save, const QString& status);
  void setCursor(double cursor);
  void removePreviews();
  void reportError(const QString& message);

  Dependencies deps_;
  speakers::VoiceProfile profile_;
  std::vector<float> samples_;
  bool isLoading_ = true;
  TrimSpan span_;
  double cursorPosition_ = 0;
  bool isProcessing_ = false;
  QString processingStatus_;
  std::uint64_t saveGeneration_ = 0;
  bool closed_ = false;
  std::vector<std::filesystem::path> previews_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::settings
