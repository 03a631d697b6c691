#pragma once
// The sheet that records a new voice profile: a name, 3 to 10 s from the
// microphone with a 20-bar level meter, and Save, which turns the take into
// a speaker embedding on the task pool and stores name, embedding, WAV and
// duration together. Cancel or closing abandons a running save: its result
// is dropped and nothing is stored. Main thread only.
//
//   AddVoiceProfileSheetModel sheet(dependencies);
//   sheet.setProfileName("Ann");
//   sheet.toggleRecording();           // start; blocks arrive from the capture
//   sheet.toggleRecording();           // stop
//   if (sheet.canSave()) sheet.saveVoiceProfile();   // dismissed() on success
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/audio_capture_provider.h"

namespace mirel::base {
class MainQueue;
class TaskPool;
}  // namespace mirel::base
namespace mirel::speakers {
class SpeakerDiarizationService;
class VoiceProfileStore;
}  // namespace mirel::speakers

namespace mirel::ui::settings {

// One bar of the level meter.
struct MeterBar {
  bool lit = false;
  const char* colour = "gray";  // "green", "yellow", "red" or "gray" (unlit, 0.3 opacity)
  double height = 20;
};
// Bar i (0 to 19) for a level: ⌊level × 20⌋ bars lit.
MeterBar meterBar(float level, int index);

class AddVoiceProfileSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by VoiceProfileListModel")
  Q_PROPERTY(QString profileName READ profileName WRITE setProfileName NOTIFY profileNameChanged)
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY recordingChanged)
  Q_PROPERTY(double recordingDuration READ recordingDuration NOTIFY samplesChanged)
  Q_PROPERTY(int sampleCount READ sampleCount NOTIFY samplesChanged)
  Q_PROPERTY(bool hasSamples READ hasSamples NOTIFY samplesChanged)
  // "2.9s"
  Q_PROPERTY(QString durationText READ durationText NOTIFY samplesChanged)
  // "Need at least 3s" or "Ready to save"
  Q_PROPERTY(QString durationHint READ durationHint NOTIFY samplesChanged)
  Q_PROPERTY(bool longEnough READ longEnough NOTIFY samplesChanged)
  Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
  Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY processingChanged)
  Q_PROPERTY(QString processingStatus READ processingStatus NOTIFY processingChanged)
  Q_PROPERTY(bool canToggleRecording READ canToggleRecording NOTIFY stateChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)

 public:
  static constexpr double kMinDuration = 3.0;
  static constexpr double kMaxDuration = 10.0;
  static constexpr double kSampleRate = 16000.0;

  using CaptureFactory = std::function<std::shared_ptr<audio::AudioCaptureProvider>()>;
  struct Dependencies {
    base::MainQueue* queue = nullptr;
    base::TaskPool* pool = nullptr;
    std::shared_ptr<speakers::SpeakerDiarizationService> diarization;
    speakers::VoiceProfileStore* store = nullptr;
    CaptureFactory makeCapture;  // empty: the PulseAudio microphone
    // The whole user-facing message of each failure.
    std::function<void(const QString&)> onError;
  };

  explicit AddVoiceProfileSheetModel(Dependencies dependencies, QObject* parent = nullptr);
  ~AddVoiceProfileSheetModel() override;

  QString profileName() const { return profileName_; }
  void setProfileName(const QString& name);
  bool isRecording() const { return isRecording_; }
  double recordingDuration() const { return recordingDuration_; }
  int sampleCount() const { return static_cast<int>(recordedSamples_.size()); }
  bool hasSamples() const { return !recordedSamples_.empty(); }
  const std::vector<float>& recordedSamples() const { return recordedSamples_; }
  QString durationText() const;
  QString durationHint() const;
  bool longEnough() const { return recordingDuration_ >= kMinDuration; }
  float audioLevel() const { return audioLevel_; }
  bool isProcessing() const { return isProcessing_; }
  QString processingStatus() const { return processingStatus_; }
  bool nameIsValid() const;
  // The record button: a running recording can always be stopped; a new one
  // needs a name and no save in progress.
  bool canToggleRecording() const;
  bool canSave() const;

  // The meter's bar i for the current level: lit, colour name, height.
  Q_INVOKABLE bool barLit(int index) const { return meterBar(audioLevel_, index).lit; }
  Q_INVOKABLE QString barColour(int index) const { return QString::fromLatin1(meterBar(audioLevel_, index).colour); }
  Q_INVOKABLE double barHeight(int index) const { return meterBar(audioLevel_, index).height; }

  Q_INVOKABLE void toggleRecording();
  Q_INVOKABLE void startRecording();
  Q_INVOKABLE void stopRecording();
  Q_INVOKABLE void saveVoiceProfile();
  // "Cancel": as closed(), then dismissed().
  Q_INVOKABLE void cancel();
  // The sheet went away, however: the capture stops, the take and any
  // running save are dropped.
  Q_INVOKABLE void closed();

  // Space separators and tabs off both ends; line breaks stay.
  static QString trimmedName(const QString& text);

  // For tests: a block and a level as the capture delivers them.
  void receiveBlock(std::vector<float> block);
  void receiveLevel(float level);

 Q_SIGNALS:
  void profileNameChanged();
  void recordingChanged();
  void samplesChanged();
  void audioLevelChanged();
  void processingChanged();
  void stateChanged();
  // The sheet asks to be closed (a save succeeded, or Cancel).
  void dismissed();

 private:
  void receiveError(const audio::AudioCaptureProviderError& error);
  void setRecording(bool recording);
  void setLevel(float level);
  void setProcessing(bool processing, const QString& status);
  void setStatus(std::uint64_t save, const QString& status);
  void clearTake();
  void reportError(const QString& message);

  Dependencies deps_;
  std::shared_ptr<audio::AudioCaptureProvider> capture_;
  std::uint64_t captureGeneration_ = 0;
  std::uint64_t saveGeneration_ = 0;  // a save whose number is no longer this one is dropped
  QString profileName_;
  bool isRecording_ = false;
  double recordingDuration_ = 0;
  float audioLevel_ = 0;
  std::vector<float> recordedSamples_;
  bool isProcessing_ = false;
  QString processingStatus_;
  bool closed_ = false;
};

}  // namespace mirel::ui::settings
