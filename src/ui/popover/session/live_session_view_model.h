#pragma once
// The live session panel: the recording's status row with its toggles and
// elapsed time, the growing transcript, and after the recording the
// post-processing row, the header, the player and the finished transcript
// or summary, until Back. Owned by MenuBarViewModel.
//
// The live session is the store's session of the transcript state's id,
// read again only when the store changes, the id changes or the popover's
// refresh trigger moves, never per redraw.
//
// Main thread only.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "session/session.h"
#include "ui/popover/session/playback_bar_model.h"
#include "ui/popover/session/sentiment_list_model.h"
#include "ui/popover/session/session_panel_services.h"
#include "ui/popover/session/transcript_chunk_model.h"

namespace mirel::session {
class SessionStore;
class TranscriptState;
}  // namespace mirel::session

namespace mirel::ui::popover {

class MenuBarViewModel;

class LiveSessionViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the live panel")
  // "back", "recording", "transcribing" or "".
  Q_PROPERTY(QString statusLeft READ statusLeft NOTIFY changed)
  // "elapsed", "menu" or "".
  Q_PROPERTY(QString statusRight READ statusRight NOTIFY changed)
  Q_PROPERTY(QString recordingText READ recordingText NOTIFY changed)
  Q_PROPERTY(double recordingDotOpacity READ recordingDotOpacity NOTIFY changed)
  Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
  Q_PROPERTY(QString screenRecordingSymbol READ screenRecordingSymbol NOTIFY changed)
  Q_PROPERTY(QString screenRecordingHelp READ screenRecordingHelp NOTIFY changed)
  Q_PROPERTY(bool screenRecordingActive READ screenRecordingActive NOTIFY changed)
  Q_PROPERTY(bool screenRecordingEnabled READ screenRecordingEnabled NOTIFY changed)
  Q_PROPERTY(QString screenshotSymbol READ screenshotSymbol NOTIFY changed)
  Q_PROPERTY(QString screenshotHelp READ screenshotHelp NOTIFY changed)
  Q_PROPERTY(bool screenshotActive READ screenshotActive NOTIFY changed)
  Q_PROPERTY(bool screenshotEnabled READ screenshotEnabled NOTIFY changed)
  Q_PROPERTY(QString audioSavingSymbol READ audioSavingSymbol NOTIFY changed)
  Q_PROPERTY(QString audioSavingHelp READ audioSavingHelp NOTIFY changed)
  Q_PROPERTY(bool audioSavingActive READ audioSavingActive NOTIFY changed)
  Q_PROPERTY(bool showsEditButton READ showsEditButton NOTIFY changed)
  Q_PROPERTY(bool showsEditingButtons READ showsEditingButtons NOTIFY changed)
  Q_PROPERTY(bool isSavingTranscriptEdits READ isSavingTranscriptEdits NOTIFY changed)
  Q_PROPERTY(bool showsProcessingRow READ showsProcessingRow NOTIFY changed)
  Q_PROPERTY(QString processingText READ processingText NOTIFY changed)
  Q_PROPERTY(bool showsRegeneratingRow READ showsRegeneratingRow NOTIFY changed)
  Q_PROPERTY(bool showsHeader READ showsHeader NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QStringList infoParts READ infoParts NOTIFY changed)
  Q_PROPERTY(bool showsPlayer READ showsPlayer NOTIFY changed)
  Q_PROPERTY(PlaybackBarModel* playbackBar READ playbackBar CONSTANT)
  // "live" (the growing transcript), "transcript" or "summary".
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY transcriptChanged)
  // The same text in pieces, for drawing.
  Q_PROPERTY(TranscriptChunkModel* transcriptChunks READ transcriptChunks CONSTANT)
  Q_PROPERTY(QString pendingText READ pendingText NOTIFY transcriptChanged)
  Q_PROPERTY(bool showsPendingText READ showsPendingText NOTIFY transcriptChanged)
  Q_PROPERTY(QString sessionTranscriptText READ sessionTranscriptText NOTIFY changed)
  Q_PROPERTY(QString summaryText READ summaryText NOTIFY changed)
  // Why the last AI generation for this session failed; empty when none did.
  Q_PROPERTY(QString summaryError READ summaryError NOTIFY changed)
  Q_PROPERTY(SentimentListModel* sentiments READ sentiments CONSTANT)
  Q_PROPERTY(bool showsFooter READ showsFooter NOTIFY transcriptChanged)
  Q_PROPERTY(QString wordCountText READ wordCountText NOTIFY transcriptChanged)

 public:
  struct Context {
    MenuBarViewModel* popover = nullptr;
    session::SessionStore* store = nullptr;
    std::shared_ptr<session::TranscriptState> transcriptState;
    audio::AudioPlayerService* player = nullptr;
    const SessionPanelServices* services = nullptr;
    std::function<void(bool)> onToggleScreenRecording, onToggleScreenshots, onToggleAudioSaving;
  };
  explicit LiveSessionViewModel(Context context, QObject* parent = nullptr);
  ~LiveSessionViewModel() override;

  // The popover appeared: take the recorders' current objects.
  void attachRecorders();

  const std::optional<session::Session>& liveSession() const { return live_; }
  bool isRecording() const;
  bool isProcessing() const;
  bool isCompleted() const;

  QString statusLeft() const;
  QString statusRight() const;
  QString recordingText() const;
  double recordingDotOpacity() const;
  QString elapsedText() const;
  QString screenRecordingSymbol() const;
  QString screenRecordingHelp() const;
  bool screenRecordingActive() const;
  bool screenRecordingEnabled() const;
  QString screenshotSymbol() const;
  QString screenshotHelp() const;
  bool screenshotActive() const;
  bool screenshotEnabled() const;
  QString audioSavingSymbol() const;
  QString audioSavingHelp() const;
  bool audioSavingActive() const;
  bool showsEditButton() const;
  bool showsEditingButtons() const;
  bool isSavingTranscriptEdits() const;
  bool showsProcessingRow() const;
  QString processingText() const;
  bool showsRegeneratingRow() const;
  bool showsHeader() const;
  QString name() const;
  // Date and time, "-", the source, "-", "N words".
  QStringList infoParts() const;
  bool showsPlayer() const;
  PlaybackBarModel* playbackBar() { return &bar_; }
  QString content() const;
  // The live transcript: the live session's, or the transcript state's without one.
  QString transcriptText() const { return transcript_; }
  TranscriptChunkModel* transcriptChunks() { return &chunks_; }
  QString pendingText() const;
  bool showsPendingText() const;
  QString sessionTranscriptText() const { return sessionTranscript_; }
  QString summaryText() const;
  QString summaryError() const;
  SentimentListModel* sentiments() { return &sentiments_; }
  bool showsFooter() const;
  QString wordCountText() const;

  Q_INVOKABLE void toggleScreenRecording();
  Q_INVOKABLE void toggleScreenshots();
  Q_INVOKABLE void toggleAudioSaving();
  Q_INVOKABLE void copyLiveTranscript();
  // Back: stops the player, drops transcript edits, resets the transcript state.
  Q_INVOKABLE void close();

 Q_SIGNALS:
  void changed();
  void elapsedChanged();
  void transcriptChanged();
  // TranscriptState::fullText changed (not emitted for the first display).
  void fullTextChanged();

 private:
  void reloadLiveSession();
  void transcriptStateTextChanged();
  void updateTranscript();
  void followPopover();

  Context c_;
  PlaybackBarModel bar_;
  SentimentListModel sentiments_;
  TranscriptChunkModel chunks_;
  std::optional<session::Session> live_;
  std::shared_ptr<screen::ScreenRecordingManager> screenRecorder_;
  std::shared_ptr<screen::ScreenshotManager> screenshots_;
  std::vector<base::ScopedConnection> recorderConnections_;
  QString transcript_, sessionTranscript_;
  std::string lastFullText_;
  int lastTrigger_ = 0;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
