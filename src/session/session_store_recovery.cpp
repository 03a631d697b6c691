// Recordings a crash or a kill interrupted: closed at the next launch, their
// audio rebuilt from the journal the recording kept beside the session file.
#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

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
  relinkOrphanedAudio(*folder, journals);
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

void SessionStore::relinkOrphanedAudio(const fs::path& folder, const std::vector<std::pair<Uuid, fs::path>>& journals) {
  // A save finishes by renaming the complete file into place, and the link
  // in the session is written after it: a quit or a kill in between leaves
  // a whole M4A beside a session that does not name it. A journal, when
  // there is one, holds the newer audio and is rebuilt instead.
  std::vector<Uuid> emptyImports;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const Session& s = sessions_[i];
    if (s.audioFilePath || (activeSession_ && activeSession_->id == s.id)) continue;
    if (std::any_of(journals.begin(), journals.end(), [&](const auto& j) { return j.first == s.id; })) continue;
    const fs::path audio = folder / (s.id.toString() + ".m4a");
    std::error_code ec;
    const auto status = fs::symlink_status(audio, ec);
    if (!ec && fs::is_regular_file(status) && fs::file_size(audio, ec) > 0 && !ec) {
      deps_.logger.notice("Linked the audio file %s to its session, which did not name it", audio.filename().string());
      attachAudio(s.id, audio.string());
    } else if (s.audioSource == AudioSource::audioImport && s.segments.empty()) {
      // An import is whole or absent: this one was interrupted before its audio was in place.
      emptyImports.push_back(s.id);
    }
  }
  for (const auto& id : emptyImports) {
    deps_.logger.notice("Removed the empty audio import session %s left by an interrupted import", id.toString());
    deleteSession(id);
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
