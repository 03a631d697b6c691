// Sessions made without a recording: typed text and imported audio files.
#include <cstdio>
#include <system_error>

#include "audio/audio_utils.h"
#include "base/main_queue.h"
#include "session/session_store.h"
#include "text/unicode_text.h"

namespace mirel::session {

namespace fs = std::filesystem;
using base::TaskResult;
using base::Uuid;

namespace {

// Gives one digit after the point, so 2.54 becomes "2.5". snprintf cuts the text to fit the
// buffer, so a huge value is shortened and not written past the end.
std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

// State handed along importAudio, importDecoded and importWritten through a shared pointer held by
// the callbacks, so it lives until the last step lets go of it.
struct SessionStore::ImportJob {
  fs::path file;
  std::string fileName;
  std::optional<std::string> name;
  fs::path folder;
  ImportCompletion done;
  std::shared_ptr<base::MainQueue> queue;
  // Noted before the samples are moved to the writer, because the final log line still needs the
  // length.
  std::size_t sampleCount = 0;
  // The import's own copy of the new session. It keeps the id usable even if the session leaves
  // the list before the audio is written.
  Session session;
};

void SessionStore::defaultSaveAsM4A(std::span<const float> samples, const fs::path& destination) {
  audio::AudioUtils::saveAsM4A(samples, destination);
}

Session SessionStore::createManualSession(std::optional<std::string> name, std::string_view textArgument) {
  assertMainThread();
  const Date now = deps_.now();
  Session session;
  session.id = Uuid::random();
  // A name passed in counts as the user's edit; the default name is not marked. importDecoded
  // follows the same rule.
  if (name) session.userEdits.insert(Session::UserEdit::name);
  session.name = name ? std::move(*name) : defaultSessionName(now);
  session.createdAt = now;
  session.updatedAt = now;
  session.audioSource = AudioSource::manual;
  // Text that is empty after trimming adds no segment, so the session is still created but has no
  // transcript.
  if (std::string trimmed = text::trimmed(textArgument); !trimmed.empty()) {
    TranscriptSegment segment;
    segment.id = Uuid::random();
    segment.timestamp = deps_.now();
    segment.text = std::move(trimmed);
    session.segments.push_back(std::move(segment));
  }

  // New sessions go to the front of the list, here and in importDecoded.
  sessions_.insert(sessions_.begin(), session);
  sessionsChanged.emit();
  saveSession(session);
  deps_.logger.info("Created new manual session: %s - %s", session.id.toString(), session.name);
  return session;
}

// Returns before the import is finished. Decoding and writing run on the task pool, while the
// steps that touch the store come back through the main queue, and done receives the result there.
void SessionStore::importAudio(const fs::path& file, std::optional<std::string> name, ImportCompletion done) {
  assertMainThread();
  auto job = std::make_shared<ImportJob>();
  job->file = file;
  job->fileName = file.filename().string();
  job->name = std::move(name);
  job->done = std::move(done);
  job->queue = base::MainQueue::sharedPointer();
  // Without the queue no outcome could be delivered, so this throws at once and does not go
  // through done.
  if (!job->queue) throw std::logic_error("importAudio needs the main queue");

  deps_.logger.info("Importing audio file: %s", job->fileName);
  const auto folder = sessionsDirectory();
  if (!folder) {
    deps_.logger.error("Audio import failed: sessions directory unavailable");
    // Delivered like every other outcome: later, on the main queue.
    job->queue->post([job] { job->done(TaskResult<Session>::failure(std::make_exception_ptr(AudioImportError::storageFailed()))); });
    return;
  }
  job->folder = *folder;

  // The weak pointer tells the callback whether the store still exists. A captured this could
  // dangle, as decoding may outlast the store.
  std::weak_ptr<SessionStore*> store = self_;
  // The worker gets a copy of the path and nothing else, so it shares no state with the main
  // thread.
  auto decode = base::TaskPool::shared().submit([file = job->file] { return audio::AudioUtils::loadAudioFile(file); });
  decode.then(*job->queue, [store, job](TaskResult<std::optional<std::vector<float>>> decoded) {
    auto self = store.lock();
    // With the store gone the import ends here: no session is made and done is not called.
    if (!self) return;
    std::optional<std::vector<float>> samples;
    if (decoded.ok()) samples = decoded.get();  // the loader reports its own failures and never throws
    (*self)->importDecoded(job, std::move(samples));
  });
}

// First step back on the main queue. It lists and saves the session before the audio is encoded;
// importWritten later attaches the audio or deletes the session again.
void SessionStore::importDecoded(std::shared_ptr<ImportJob> job, std::optional<std::vector<float>> samples) {
  auto fail = [&job](AudioImportError error) {
    job->done(TaskResult<Session>::failure(std::make_exception_ptr(std::move(error))));
  };
  if (!samples) {
    deps_.logger.error("Audio import failed: could not load %s", job->fileName);
    return fail(AudioImportError::loadFailed(job->fileName));
  }
  // A file that decoded to no samples gets its own error, apart from one that could not be loaded.
  // Both checks come before the session is created, so there is nothing to undo.
  if (samples->empty()) {
    deps_.logger.error("Audio import failed: %s is empty", job->fileName);
    return fail(AudioImportError::emptyAudio(job->fileName));
  }
  job->sampleCount = samples->size();
  // 16000 samples count as one second, so 40000 samples are logged as 2.5.
  const std::string seconds = oneDecimal(static_cast<double>(job->sampleCount) / 16000.0);
  deps_.logger.info("Loaded %ld samples (%ss) from %s", job->sampleCount, seconds, job->fileName);

  const Date now = deps_.now();
  Session& session = job->session;
  session.id = Uuid::random();
  session.name = job->name ? *job->name : defaultSessionName(now);
  if (job->name) session.userEdits.insert(Session::UserEdit::name);
  session.createdAt = now;
  session.updatedAt = now;
  session.audioSource = AudioSource::audioImport;
  sessions_.insert(sessions_.begin(), session);
  sessionsChanged.emit();
  saveSession(session);

  const fs::path destination = job->folder / (session.id.toString() + ".m4a");
  // Holding the samples behind a shared pointer means that copying the task copies a pointer and
  // not the whole recording.
  auto shared = std::make_shared<std::vector<float>>(std::move(*samples));
  std::weak_ptr<SessionStore*> store = self_;
  // The task owns its writer, samples and destination, so it can finish even if the store is
  // destroyed meanwhile.
  auto write = base::TaskPool::shared().submit(
      [writer = deps_.saveAsM4A, shared, destination] { writer(*shared, destination); });
  write.then(*job->queue, [store, job](TaskResult<void> written) {
    auto self = store.lock();
    if (!self) return;
    (*self)->importWritten(job, std::move(written));
  });
}

// Last step, with three endings: the write failed, the session was deleted meanwhile, or the audio
// is attached.
void SessionStore::importWritten(std::shared_ptr<ImportJob> job, TaskResult<void> written) {
  const Session& session = job->session;
  const std::string idText = session.id.toString();
  const fs::path destination = job->folder / (idText + ".m4a");
  if (!written.ok()) {
    std::string description = "unknown error";
    try {
      // get() rethrows the writer's exception, which is how its message is obtained. Something not
      // derived from std::exception leaves the text at "unknown error".
      written.get();
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
    deps_.logger.error("Audio import failed: M4A conversion error for session %s: %s", idText, description);
    // Removes the session importDecoded had already listed and saved. This comes before done, so
    // the caller does not find a session without its audio.
    deleteSession(session.id);
    job->done(TaskResult<Session>::failure(std::make_exception_ptr(AudioImportError::conversionFailed(description))));
    return;
  }

  if (!indexOf(session.id)) {
    // Deleted while its audio was being written: nothing links the file any more.
    std::error_code ec;
    fs::remove(destination, ec);
    deps_.logger.error("Session %s not found for attaching audio", idText);
    // The import itself worked, so this is reported as success, with the job's copy, which has no
    // audio path.
    job->done(TaskResult<Session>::success(session));
    return;
  }
  deps_.logger.info("Saved imported audio as M4A: %s", destination.filename().string());
  attachAudio(session.id, destination.string());
  deps_.logger.info("Created audio import session: %s from %s (%ss)", idText, job->fileName,
                    oneDecimal(static_cast<double>(job->sampleCount) / 16000.0));
  // The stored copy: the one without the audio path would drop the link when saved.
  Session result = session;
  result.audioFilePath = destination.string();
  if (auto index = indexOf(session.id)) result = sessions_[*index];  // an observer may have removed it
  job->done(TaskResult<Session>::success(std::move(result)));
}

}  // namespace mirel::session
