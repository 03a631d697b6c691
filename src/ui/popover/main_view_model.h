#pragma once
// The popover's main view state, for MainView.qml: whether a recording runs
// (from the live transcript), the newest sessions, and the actions the
// application delegate hands in. Outside text (session names) is shown as
// plain text by the view.
#include <QObject>
#include <QVariantList>
#include <functional>
#include <memory>
#include <vector>

#include "base/signal.h"

namespace mirel::session {
class TranscriptState;
class SessionStore;
}  // namespace mirel::session
namespace mirel::platform::update {
class UpdaterController;
}

namespace mirel::ui::popover {

class MainViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
  Q_PROPERTY(QVariantList sessions READ sessions NOTIFY sessionsChanged)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updaterChanged)

 public:
  struct Actions {
    std::function<void()> onStartRecording, onStopRecording;
    std::function<void(bool)> onToggleScreenRecording, onToggleScreenshots, onToggleAudioSaving;
  };
  static constexpr int maxSessions = 8;
  // Longer names are shown shortened, ending in an ellipsis.
  static constexpr std::size_t kMaxListedNameCharacters = 200;

  MainViewModel(std::shared_ptr<session::TranscriptState> transcriptState,
                platform::update::UpdaterController* updaterController, session::SessionStore& sessions,
                Actions actions, QObject* parent = nullptr);

  bool isRecording() const;
  // Newest first: {"name": ..., "time": "yyyy-MM-dd HH:mm"}.
  QVariantList sessions() const;
  bool canCheckForUpdates() const;

  // Start while nothing records, stop while listening or transcribing.
  Q_INVOKABLE void recordButtonClicked();
  Q_INVOKABLE void quitApp();

 Q_SIGNALS:
  void isRecordingChanged();
  void sessionsChanged();
  void updaterChanged();

 private:
  std::shared_ptr<session::TranscriptState> transcriptState_;
  platform::update::UpdaterController* updater_;
  session::SessionStore& store_;
  Actions actions_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
