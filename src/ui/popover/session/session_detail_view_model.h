#pragma once
// The detail of the stored session the popover shows: which sections show,
// the toolbar's buttons, the information line, the progress texts and the
// rename editor. It reads the shown session and the view state from its
// MenuBarViewModel, which owns it; it keeps none of its own beyond copies of
// the texts it shows, refreshed when the popover's state changes.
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

namespace mirel::session {
class SessionStore;
}

namespace mirel::ui::popover {

class MenuBarViewModel;
class ModelCatalogue;

class SessionDetailViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the session detail")
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QStringList infoParts READ infoParts NOTIFY changed)
  Q_PROPERTY(bool isEditingName READ isEditingName NOTIFY changed)
  Q_PROPERTY(bool showsProcessingRow READ showsProcessingRow NOTIFY changed)
  Q_PROPERTY(QString processingText READ processingText NOTIFY changed)
  Q_PROPERTY(bool showsCancelTranscription READ showsCancelTranscription NOTIFY changed)
  Q_PROPERTY(bool showsRegeneratingRow READ showsRegeneratingRow NOTIFY changed)
  Q_PROPERTY(bool showsPlaybackBar READ showsPlaybackBar NOTIFY changed)
  Q_PROPERTY(PlaybackBarModel* playbackBar READ playbackBar CONSTANT)
  Q_PROPERTY(bool showsSummaryTab READ showsSummaryTab NOTIFY changed)
  Q_PROPERTY(bool showsEditButton READ showsEditButton NOTIFY changed)
  Q_PROPERTY(bool showsEditingButtons READ showsEditingButtons NOTIFY changed)
  Q_PROPERTY(bool isSavingTranscriptEdits READ isSavingTranscriptEdits NOTIFY changed)
  Q_PROPERTY(bool showsCopySummary READ showsCopySummary NOTIFY changed)
  Q_PROPERTY(bool showsCopyTranscript READ showsCopyTranscript NOTIFY changed)
  Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY textChanged)
  Q_PROPERTY(QString summaryText READ summaryText NOTIFY textChanged)
  Q_PROPERTY(SentimentListModel* sentiments READ sentiments CONSTANT)

 public:
  struct Context {
    MenuBarViewModel* popover = nullptr;
    session::SessionStore* store = nullptr;
    ModelCatalogue* catalogue = nullptr;
    audio::AudioPlayerService* player = nullptr;
    const SessionPanelServices* services = nullptr;
  };
  explicit SessionDetailViewModel(Context context, QObject* parent = nullptr);
  ~SessionDetailViewModel() override;

  const std::optional<session::Session>& session() const;
  bool hasSession() const { return session().has_value(); }
  QString name() const;
  // Date and time, "•", the source, ["•", the model's name,] "•", "N words".
  QStringList infoParts() const { return infoParts_; }
  bool isEditingName() const;
  bool showsProcessingRow() const;
  QString processingText() const;
  bool showsCancelTranscription() const;
  bool showsRegeneratingRow() const;
  bool showsPlaybackBar() const;
  PlaybackBarModel* playbackBar() { return &bar_; }
  bool showsSummaryTab() const;
  bool showsEditButton() const;
  bool showsEditingButtons() const;
  bool isSavingTranscriptEdits() const;
  bool showsCopySummary() const;
  bool showsCopyTranscript() const;
  QString transcriptText() const { return transcript_; }
  QString summaryText() const { return summary_; }
  SentimentListModel* sentiments() { return &sentiments_; }

  // Back: stops the player whatever it holds, drops transcript edits,
  // returns to the browser on the transcript tab.
  Q_INVOKABLE void close();
  Q_INVOKABLE void cancelTranscription();
  Q_INVOKABLE void copySummary();
  Q_INVOKABLE void copyTranscript();
  // Renames the session the editor was opened for, closes the editor.
  Q_INVOKABLE void saveSessionName();

 Q_SIGNALS:
  void changed();
  void textChanged();

 private:
  void refresh();
  bool isProcessing() const;
  bool isRetranscribing() const;

  Context c_;
  PlaybackBarModel bar_;
  SentimentListModel sentiments_;
  QStringList infoParts_;
  QString transcript_, summary_;
  std::vector<base::ScopedConnection> connections_;
};

// The date with the locale's abbreviated date and short time formats.
QString sessionDateText(session::Date date);

}  // namespace mirel::ui::popover
