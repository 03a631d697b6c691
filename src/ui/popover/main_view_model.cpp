/*
 * Exposes recording state, a short session list and update availability to QML, reading each from
 * its source on demand. The constructor relays the sources' change signals as Qt signals, which
 * make bindings read again; nothing is cached here, so there is no copy to keep in step.
 */
#include "ui/popover/main_view_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QVariantMap>

#include "platform/update/updater_controller.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "session/unicode_text.h"

namespace mirel::ui::popover {

MainViewModel::MainViewModel(std::shared_ptr<session::TranscriptState> transcriptState,
                             platform::update::UpdaterController* updaterController, session::SessionStore& sessions,
                             Actions actions, QObject* parent)
    : QObject(parent),
      transcriptState_(std::move(transcriptState)),
      updater_(updaterController),
      store_(sessions),
      actions_(std::move(actions)) {
  // The transcript state may be null: isRecording is then false and the button asks to start. Both
  // flags share one signal because isRecording is true when either is set.
  if (transcriptState_) {
    auto recording = [this] { Q_EMIT isRecordingChanged(); };
    connections_.emplace_back(transcriptState_->isListening.connect(recording));
    connections_.emplace_back(transcriptState_->isTranscribing.connect(recording));
  }
  connections_.emplace_back(store_.sessionsChanged.connect([this] { Q_EMIT sessionsChanged(); }));
  // Without an updater nothing is connected and canCheckForUpdates stays false. The store is a
  // reference and has to outlive this object.
  if (updater_) connections_.emplace_back(updater_->changed.connect([this] { Q_EMIT updaterChanged(); }));
}

bool MainViewModel::isRecording() const {
  return transcriptState_ && (transcriptState_->isListening.get() || transcriptState_->isTranscribing.get());
}

QVariantList MainViewModel::sessions() const {
  QVariantList out;
  for (const auto& s : store_.sessions()) {
    // Takes the first maxSessions in the store's own order; nothing is sorted here.
    if (out.size() >= maxSessions) break;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.createdAt.time_since_epoch()).count();
    QVariantMap row;
    // A name of megabytes would take the list seconds to lay out; the stored name stays whole.
    row.insert(QStringLiteral("name"), QString::fromStdString(session::text::shortened(s.name, kMaxListedNameCharacters)));
    row.insert(QStringLiteral("time"),
               QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    out.push_back(row);
  }
  return out;
}

bool MainViewModel::canCheckForUpdates() const { return updater_ && updater_->canCheckForUpdates(); }

void MainViewModel::recordButtonClicked() {
  // Transcribing counts as recording, so a click after listening has ended still asks to stop. An
  // unset callback makes the click do nothing.
  if (isRecording()) {
    if (actions_.onStopRecording) actions_.onStopRecording();
  } else {
    if (actions_.onStartRecording) actions_.onStartRecording();
  }
}

void MainViewModel::quitApp() { QCoreApplication::quit(); }

}  // namespace mirel::ui::popover
