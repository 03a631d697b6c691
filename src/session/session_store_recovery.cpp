// Recordings a crash or a kill interrupted: closed at the next launch, their
// audio rebuilt from the journal the recording kept beside the session file.
#include <system_error>

#include "base/main_queue.h"
#include "session/recording_journal.h"
#include "session/session_store.h"

namespace mirel::session {

namespace fs = std::filesystem;
using base::TaskResult;
using base::Uuid;

void SessionStore::recoverInterruptedRecordings(RecoveredHandler recovered) {
  assertMainThread();
  std::int64_t closed = 0;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (!sessions_[i].isRecording || (activeSession_ && activeSession_->id == sessions_[i].id)) continue;
    sessions_[i].isRecording = false;
    sessionsChanged.emit();
    saveSession(Session(sessions_[i]));
    ++closed;
  }
  if (closed >= 1) deps_.logger.info("Closed %ld sessions left recording by an earlier run", closed);

  const auto folder = sessionsDirectory();
  if (!folder) return;
  std::vector<std::pair<Uuid, fs::path>> journals;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto id = RecordingJournal::idOf(it->path().filename())) journals.emplace_back(*id, it->path());
  }
  for (const auto& [id, journal] : journals) {
    if (!indexOf(id)) {
      deps_.logger.error("Recording journal %s belongs to no session; left as it is", journal.filename().string());
      continue;
    }
    auto queue = base::MainQueue::sharedPointer();
    if (!queue) throw std::logic_error("recoverInterruptedRecordings needs the main queue");
    const fs::path audio = *folder / (id.toString() + ".m4a");
    deps_.logger.info("Rebuilding the audio of interrupted recording %s", id.toString());
    std::weak_ptr<SessionStore*> store = self_;
    base::TaskPool::shared()
        .submit([writer = deps_.saveAsM4A, journal, audio]() -> std::optional<std::size_t> {
          auto samples = RecordingJournal::read(journal);
          if (!samples) return std::nullopt;
          if (!samples->empty()) writer(*samples, audio);
          return samples->size();
        })
        .then(*queue, [store, id, journal, audio, recovered](TaskResult<std::optional<std::size_t>> rebuilt) {
          if (auto self = store.lock()) (*self)->journalRebuilt(id, journal, audio, std::move(rebuilt), recovered);
        });
  }
}

void SessionStore::journalRebuilt(const Uuid& id, const fs::path& journal, const fs::path& audio,
                                  TaskResult<std::optional<std::size_t>> rebuilt, const RecoveredHandler& recovered) {
  const std::string idText = id.toString();
  std::optional<std::size_t> samples;
  try {
    samples = rebuilt.get();
  } catch (const std::exception& e) {
    deps_.logger.error("Failed to rebuild the audio of session %s: %s; its journal is kept", idText, e.what());
    return;
  }
  if (!samples) {
    deps_.logger.error("Recording journal %s cannot be read; left as it is", journal.filename().string());
    return;
  }
  std::error_code ec;
  if (*samples == 0) {
    fs::remove(journal, ec);
    deps_.logger.info("Recording journal of session %s held no audio; removed", idText);
    return;
  }
  if (!indexOf(id)) {
    // Deleted meanwhile: the deletion took the journal, and the rebuilt file has no owner.
    fs::remove(audio, ec);
    return;
  }
  attachAudio(id, audio.string());
  fs::remove(journal, ec);
  deps_.logger.info("Recovered an interrupted recording: session %s (%ld samples)", idText, *samples);
  if (recovered) {
    if (auto index = indexOf(id)) recovered(sessions_[*index]);
  }
}

}  // namespace mirel::session
