/*
 * Holds the sessions in memory, newest first, and mirrors them to one compressed file per id.
 * Start-up reads the folder in parallel, settles on one file per id, sorts, migrates legacy files
 * and clears processing states left by an earlier run. An edit takes a copy through copyForChange,
 * alters it, puts it into the list and the active session, and hands it to saveSession. A copy
 * whose file write fails waits in unsaved_ for retryUnsavedSessions. The list, the active session
 * and the bookkeeping maps have no lock, so calls that change them belong on the main thread.
 */
#include "session/session_store.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/atomic_file.h"
#include "base/compression.h"
#include "base/main_queue.h"
#include "base/parallel_for.h"
#include "base/paths.h"
#include "common/constants.h"
#include "session/recording_journal.h"
#include "session/session_coding.h"
#include "session/session_file_names.h"
#include "session/transcript_edit.h"
#include "text/unicode_text.h"

namespace mirel::session {

namespace fs = std::filesystem;
using base::Uuid;

namespace {

// A lookup that fails counts as absent instead of throwing. Links are followed, so a link whose
// target is gone is absent too.
bool itemExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The path with any trailing separator dropped, so parent_path() is the folder above.
fs::path withoutTrailingSeparator(const fs::path& p) {
  // "x/videos/" normalizes to a path with an empty last component, whose parent_path() is
  // "x/videos"; without this step the parent of the folder would come out as the folder itself.
  fs::path normal = p.lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

// Whether `p` (resolved, symlinks included) lies strictly inside `root`.
bool liesStrictlyInside(const fs::path& p, const std::optional<fs::path>& root) {
  if (!root) return false;
  std::error_code ec;
  // Both paths must exist for canonical() to succeed, so a missing root or item ends as "not
  // inside".
  const fs::path resolvedRoot = fs::canonical(*root, ec);
  if (ec) return false;
  const fs::path resolved = fs::canonical(p, ec);
  if (ec) return false;
  // Compared component by component, not as text: "/s/AB" starts with the characters of "/s/A" but
  // its second component differs, so it is outside.
  auto r = resolvedRoot.begin();
  auto q = resolved.begin();
  for (; r != resolvedRoot.end(); ++r, ++q) {
    if (q == resolved.end() || *q != *r) return false;
  }
  // The root is used up here. If the path is used up as well, the two are equal, and the root does
  // not count as inside itself.
  return q != resolved.end();
}

// The file when it is a regular one of a size a session can have.
std::optional<std::string> readBoundedFile(const fs::path& file) {
  base::FileRead read = base::readRegularFile(file, SessionStore::kMaxDocumentBytes);
  if (read.status != base::FileRead::Status::ok) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace

SessionStore::SessionStore() : SessionStore(Dependencies{}) {}

SessionStore::SessionStore(Dependencies dependencies)
    : deps_(std::move(dependencies)), bus_(deps_.bus ? *deps_.bus : base::EventBus::shared()) {
  // The checks and the order matter here: loading may already save sessions (migration, reset of
  // stuck states), so the folder has to be created before it runs.
  assertMainThread();
  createSessionsDirectory();
  loadSessions();
}

SessionStore& SessionStore::shared() {
  // Built on the first call, and the constructor reads the disk and asserts the thread, so that
  // first call belongs on the main thread.
  static SessionStore store;
  return store;
}

std::optional<fs::path> SessionStore::defaultSessionsDirectory() {
  auto data = base::paths::applicationDataDirectory();
  if (!data) return std::nullopt;
  return *data / "sessions";
}

void SessionStore::assertMainThread() const {
#ifndef NDEBUG
  // Debug builds alone check this, and a process without a main queue skips the check.
  if (auto queue = base::MainQueue::sharedPointer()) assert(queue->isMainThread());
#endif
}

// TZ is re-read so a changed zone applies.
std::string SessionStore::defaultSessionName(Date createdAt) {
  // floor rounds down before 1970 too: half a second before the epoch becomes -1, where a cast
  // towards zero would give 0.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(createdAt));
  tzset();
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  // strftime returns 0 when the text does not fit, which would give an empty name; "2024-03-05
  // 09:07" takes 16 of the 32 bytes.
  return std::string(buffer, n);
}

// ---------------------------------------------------------------- files

std::optional<fs::path> SessionStore::sessionsDirectory() const { return deps_.sessionsDirectory(); }

std::optional<fs::path> SessionStore::sessionFileURL(const Uuid& id, std::string_view extension) const {
  // The folder is asked for anew on each call, and the extension brings its own leading dot. The
  // file name comes from the id alone, so renaming a session does not move its file.
  auto folder = sessionsDirectory();
  if (!folder) return std::nullopt;
  return *folder / (id.toString() + std::string(extension));
}

std::optional<std::string> SessionStore::compress(std::string_view bytes) const {
  // Empty input maps to empty output without a deflate stream; inflate has the matching case, so
  // the pair still round-trips.
  if (bytes.empty()) return std::string();
  try {
    // Level 1: every change rewrites the whole file, so speed matters more
    // than the last few percent of size (a three-hour session stays near 10 ms).
    return base::deflateRaw(bytes, 1);
  } catch (const std::exception&) {
    deps_.logger.error("Compression failed");
    return std::nullopt;
  }
}

// Uses no member and writes no log line, because readSessionFile calls it from worker threads;
// decompress is the variant that logs.
std::optional<std::string> SessionStore::inflate(std::string_view bytes, std::size_t capacity) {
  if (bytes.empty()) return std::string();
  // One growing buffer up to the larger of the two attempts a fixed-size
  // decoder would make; what does not fit is cut off and then fails to decode.
  base::InflateResult result;
  try {
    // The limit is ten times `capacity`, so a small file that expands enormously cannot take
    // unbounded memory.
    result = base::inflateRaw(bytes, capacity * 10);
  } catch (const std::exception&) {
    result.status = base::InflateResult::Status::corrupt;
  }
  using Status = base::InflateResult::Status;
  const bool produced = !result.bytes.empty();
  // Output that was cut off at the limit or by a truncated stream is passed on, and decodeSession
  // rejects incomplete JSON. A corrupt stream, or one that gives no bytes, is a failure here.
  if (produced && (result.status == Status::complete || result.status == Status::tooLarge ||
                   result.status == Status::truncated)) {
    return std::move(result.bytes);
  }
  return std::nullopt;
}

std::optional<std::string> SessionStore::decompress(std::string_view bytes, std::size_t capacity) const {
  auto inflated = inflate(bytes, capacity);
  if (!inflated) deps_.logger.error("Decompression failed");
  return inflated;
}

// Encodes, compresses and writes the file, and updates the list entry last. The early returns
// leave the list and the file on disk as they were. A failed write is the one case that also keeps
// a copy for a retry and signals saveFailed.
void SessionStore::saveSession(const Session& session) {
  assertMainThread();
  const std::string idText = session.id.toString();
  const auto url = sessionFileURL(session.id, kCompressedExtension);
  if (!url) {
    deps_.logger.error("Could not determine file URL for session %s", idText);
    return;
  }

  std::string document;
  try {
    document = encodeSession(session);
  } catch (const SessionCodingError& e) {
    deps_.logger.error("Failed to save session %s: %s", idText, e.what());
    return;
  }
  // Tested before anything is written: a larger document would replace a readable file with one
  // that the bounded readers refuse.
  if (document.size() > kMaxDocumentBytes) {
    deps_.logger.error("Failed to save session %s: %s", idText,
                       "The session is too large to store (" + std::to_string(document.size()) +
                           " bytes of JSON; at most " + std::to_string(kMaxDocumentBytes) + " can be read back).");
    return;
  }

  const auto compressed = compress(document);
  if (!compressed) {
    deps_.logger.error("Failed to compress session %s", idText);
    return;
  }

  try {
    base::writeFileAtomically(*url, *compressed);
  } catch (const std::exception& e) {
    deps_.logger.error("Failed to save session %s: %s", idText, e.what());
    // Kept for the retry: a caller's copy may never reach the list otherwise.
    unsaved_.insert_or_assign(session.id, session);
    // Emitted after the copy is stored, so a handler that calls retryUnsavedSessions at once finds
    // it.
    saveFailed.emit(session.id, std::string(e.what()));
    return;
  }
  // A successful write settles an earlier failure for this id. retryUnsavedSessions relies on this
  // to see what is left.
  unsaved_.erase(session.id);
  // At start-up a file named after one id may have carried another. Say A.json.gz held session B:
  // now that A has been written to that path, the entry pointing to B must go, or deleting B would
  // remove A's file.
  if (auto owner = startupFiles_.find(url->string()); owner != startupFiles_.end() && owner->second != session.id) {
    startupFiles_.erase(owner);
  }

  char ratio[32];
  // Size after compression as a percentage of the JSON: 50,000 bytes from 200,000 gives "25.0".
  // The test for empty avoids a division by zero.
  std::snprintf(ratio, sizeof ratio, "%.1f",
                document.empty() ? 0.0 : static_cast<double>(compressed->size()) / document.size() * 100.0);
  deps_.logger.debug("Saved session %s - %ld bytes -> %ld bytes (%s%%)", idText, document.size(),
                     compressed->size(), std::string(ratio));

  // Removed only once the compressed file is in place, so one readable form exists at each moment.
  // If the process dies in between, both files remain and keepOneFilePerId prefers the compressed
  // one.
  if (auto legacy = sessionFileURL(session.id, kLegacyExtension); legacy && itemExists(*legacy)) {
    std::error_code ec;
    if (fs::remove(*legacy, ec) && !ec) {
      deps_.logger.debug("Removed legacy uncompressed file for session %s", idText);
    }
  }

  // Replaces an entry but does not add one: saving a session that is not listed writes its file
  // and nothing more. After an edit that already wrote to the list, this signals a second time.
  if (auto index = indexOf(session.id)) {
    sessions_[*index] = session;
    sessionsChanged.emit();
  }
}

std::size_t SessionStore::retryUnsavedSessions() {
  assertMainThread();
  // The copies are collected first because saveSession erases from and inserts into unsaved_,
  // which must not happen while this loop holds an iterator into it.
  std::vector<Session> pending;
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    // Saving a session that has left the list would create its file again, and the next start
    // would bring it back.
    if (indexOf(it->first)) {
      pending.push_back(it->second);
      ++it;
    } else {
      it = unsaved_.erase(it);  // deleted meanwhile
    }
  }
  // Every change saves, so the kept copy is the newest one anybody wrote.
  for (const auto& session : pending) saveSession(session);
  if (!pending.empty() && unsaved_.empty()) deps_.logger.info("Saved %ld sessions that had failed to save", pending.size());
  // The number still waiting; zero means that nothing is left to retry.
  return unsaved_.size();
}

std::optional<Session> SessionStore::loadSession(const Uuid& id) const {
  assertMainThread();
  // The list is preferred because it may be newer than the disk, for example after a failed save.
  if (auto index = indexOf(id)) return sessions_[*index];
  const std::string idText = id.toString();

  // A compressed file that cannot be read or decoded falls through to the legacy file of the same
  // id; one that does not inflate ends the search.
  if (auto url = sessionFileURL(id, kCompressedExtension); url && itemExists(*url)) {
    if (auto bytes = readBoundedFile(*url)) {
      auto json = decompress(*bytes, kReadCapacity);
      if (!json) {
        deps_.logger.error("Failed to decompress session %s", idText);
        return std::nullopt;
      }
      try {
        return decodeSession(*json);
      } catch (const SessionCodingError& e) {
        deps_.logger.error("Failed to load session %s: %s", idText, e.what());
      }
    } else {
      deps_.logger.error("Failed to load session %s: %s", idText, "The file could not be read.");
    }
  }

  auto legacy = sessionFileURL(id, kLegacyExtension);
  if (!legacy || !itemExists(*legacy)) return std::nullopt;
  auto bytes = readBoundedFile(*legacy);
  if (!bytes) {
    deps_.logger.error("Failed to load legacy session %s: %s", idText, "The file could not be read.");
    return std::nullopt;
  }
  try {
    return decodeSession(*bytes);
  } catch (const SessionCodingError& e) {
    deps_.logger.error("Failed to load legacy session %s: %s", idText, e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- start-up

void SessionStore::createSessionsDirectory() {
  const auto folder = sessionsDirectory();
  if (!folder) {
    deps_.logger.error("Could not determine sessions directory path");
    return;
  }
  // An existing path is accepted as it is. When creation fails the error is logged and
  // loadSessions then finds no folder and starts with an empty list.
  if (itemExists(*folder)) return;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    deps_.logger.error("Failed to create sessions directory: %s", ec.message());
  } else {
    deps_.logger.info("Created sessions directory at %s", folder->string());
  }
}

// Runs on worker threads, so it returns its log lines in `errors` instead of writing them;
// loadSessions logs them later in listing order. A reading without a session has at least one such
// line.
SessionStore::FileReading SessionStore::readSessionFile(const fs::path& file, bool compressed) {
  const std::string name = file.filename().string();
  const char* failedToLoad = compressed ? "Failed to load session from %s: %s" : "Failed to load legacy session from %s: %s";
  FileReading reading;
  base::FileRead read = base::readRegularFile(file, kMaxDocumentBytes);
  if (read.status == base::FileRead::Status::notRegular || read.status == base::FileRead::Status::tooLarge) {
    // A FIFO would hang the start and a link to a device would fill memory.
    reading.errors.push_back(
        base::formatLogMessage("Skipped session file %s: %s", {name, read.describe(kMaxDocumentBytes)}));
    return reading;
  }
  if (read.status != base::FileRead::Status::ok) {
    reading.errors.push_back(base::formatLogMessage(failedToLoad, {name, "The file could not be read."}));
    return reading;
  }
  std::optional<std::string> bytes = std::move(read.bytes);
  std::string json;
  if (compressed) {
    auto inflated = inflate(*bytes, kReadCapacity);
    if (!inflated) {
      // Two lines, matching what decompress and its caller log for a single session.
      reading.errors.push_back("Decompression failed");
      reading.errors.push_back(base::formatLogMessage("Failed to decompress %s", {name}));
      return reading;
    }
    json = std::move(*inflated);
  } else {
    json = std::move(*bytes);
  }
  // For a compressed file this still holds the packed bytes; they are released before decoding,
  // since several files may be in memory at the same time.
  bytes.reset();
  try {
    reading.session = decodeSession(json);
  } catch (const SessionCodingError& e) {
    reading.errors.push_back(base::formatLogMessage(failedToLoad, {name, e.what()}));
  }
  return reading;
}

void SessionStore::loadSessions() {
  const auto folder = sessionsDirectory();
  if (!folder) {
    deps_.logger.error("Sessions directory not available");
    return;
  }
  if (!itemExists(*folder)) {
    deps_.logger.info("Sessions directory does not exist yet");
    assignSessions({});
    return;
  }

  // Comes before the listing, so a session file that this step changes is read in its new state.
  restoreInterruptedRetranscriptions(*folder);

  std::vector<fs::path> compressedFiles, legacyFiles;
  {
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    // The increment reports through `ec` instead of throwing, and the loop stops at the first
    // error; the check below tells that apart from a normal end.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      if (isCompressedSessionFileName(name)) {
        compressedFiles.push_back(it->path());
      } else if (isLegacySessionFileName(name)) {
        legacyFiles.push_back(it->path());
      }
    }
    // A listing that broke off is dropped as a whole, so a partial list is not shown as if it were
    // complete. Migration and reset are skipped with it.
    if (ec) {
      deps_.logger.error("Failed to enumerate sessions directory: %s", ec.message());
      assignSessions({});
      return;
    }
  }

  // Reading and decoding (inflate, JSON) is the cost; it runs in parallel.
  // Everything after it, the log lines included, goes in listing order
  // (compressed files, then legacy files), as if one thread read them all.
  const std::size_t fileCount = compressedFiles.size() + legacyFiles.size();
  // Sized in advance so that each worker writes to its own element; no lock is needed and the
  // vector does not reallocate.
  std::vector<FileReading> readings(fileCount);
  base::parallelFor(base::TaskPool::shared(), fileCount, deps_.loadThreads, [&](std::size_t i) {
    // One index runs over both lists: with three compressed and two legacy files, i = 2 is the
    // last compressed file and i = 3 is legacyFiles[0].
    const bool compressed = i < compressedFiles.size();
    readings[i] = readSessionFile(compressed ? compressedFiles[i] : legacyFiles[i - compressedFiles.size()], compressed);
  });

  std::vector<LoadedFile> candidates;
  candidates.reserve(fileCount);
  for (std::size_t i = 0; i < fileCount; ++i) {
    const bool compressed = i < compressedFiles.size();
    // The line is already formatted and may contain a file name with a percent sign, so it goes in
    // as an argument and not as the format.
    for (const auto& line : readings[i].errors) deps_.logger.error("%s", line);
    if (readings[i].session) {
      candidates.push_back({compressed ? compressedFiles[i] : legacyFiles[i - compressedFiles.size()], compressed,
                            std::move(*readings[i].session)});
    }
  }
  readings.clear();
  readings.shrink_to_fit();

  std::vector<Session> loaded;
  loaded.reserve(candidates.size());
  std::int64_t legacyCount = 0;
  for (auto& kept : keepOneFilePerId(std::move(candidates))) {
    // Remembers which file each listed session came from, so that deleteSession can remove a file
    // whose name differs from the id. Files that lost in keepOneFilePerId are not entered here.
    startupFiles_[kept.file.string()] = kept.session.id;
    if (!kept.compressed) ++legacyCount;
    loaded.push_back(std::move(kept.session));
  }

  // Newest first, the order that createSession keeps by inserting at the front. Being stable, the
  // sort leaves sessions of the same time in the order they were kept.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const Session& a, const Session& b) { return a.createdAt > b.createdAt; });
  // The list has to be in place before the two steps below, which walk sessions_ and have
  // saveSession replace its elements.
  assignSessions(std::move(loaded));
  deps_.logger.info("Loaded %ld sessions from disk (%ld compressed, %ld legacy)", sessions_.size(),
                    compressedFiles.size(), legacyCount);

  if (legacyCount >= 1) migrateLegacySessions();
  resetStuckProcessing();
}

// One file per id. The file named after the id wins, then a compressed file
// over a legacy one, then the one listed first. A plain `<UUID>.json` beside
// its own `<UUID>.json.gz` is the old form of the same file (the migration
// removes it); any other loser is logged once and left exactly as it is: it
// is never listed, so nothing saves over it, moves it or deletes it.
std::vector<SessionStore::LoadedFile> SessionStore::keepOneFilePerId(std::vector<LoadedFile> candidates) const {
  auto namedAfterId = [](const LoadedFile& f) {
    return f.file.filename().string() ==
           f.session.id.toString() + std::string(f.compressed ? kCompressedExtension : kLegacyExtension);
  };
  // Lower wins: 0 is a compressed file named after its id, 1 a legacy file so named, 2 a
  // compressed file with another name, 3 a legacy one with another name.
  auto rank = [&](const LoadedFile& f) { return (namedAfterId(f) ? 0 : 2) + (f.compressed ? 0 : 1); };

  std::vector<LoadedFile> kept;
  kept.reserve(candidates.size());
  std::unordered_map<Uuid, std::size_t> winnerOf;
  std::vector<LoadedFile> losers;
  for (auto& candidate : candidates) {
    // kept.size() is the position the candidate will take if its id is new; for a known id the
    // stored position stays and leads to the current winner.
    auto [it, inserted] = winnerOf.try_emplace(candidate.session.id, kept.size());
    if (inserted) {
      kept.push_back(std::move(candidate));
      continue;
    }
    LoadedFile& winner = kept[it->second];
    // The strict comparison lets the earlier file keep a tie. If "copy.json.gz" (rank 2) came
    // first and "<UUID>.json" (rank 1) follows, the swap puts the second into the winner's place
    // and leaves the first in `candidate`, to be filed as a loser.
    if (rank(candidate) < rank(winner)) std::swap(winner, candidate);
    losers.push_back(std::move(candidate));
  }
  // Reported after the loop, because a winner can still be replaced while candidates are coming in
  // and the line should name the final one.
  for (const auto& loser : losers) {
    const LoadedFile& winner = kept[winnerOf.at(loser.session.id)];
    if (!loser.compressed && winner.compressed && namedAfterId(loser) && namedAfterId(winner)) continue;
    deps_.logger.error("Session file %s carries the id of %s, skipped", loser.file.filename().string(),
                       winner.file.filename().string());
  }
  return kept;
}

void SessionStore::migrateLegacySessions() {
  deps_.logger.info("Migrating legacy sessions to compressed format...");
  std::int64_t migrated = 0;
  // saveSession replaces elements in place; iterate by index over a stable size.
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    // A copy, since saveSession assigns to this very element and its signal handlers run during
    // the call.
    const Session session = sessions_[i];
    auto legacy = sessionFileURL(session.id, kLegacyExtension);
    // Looks for `<UUID>.json` itself, so a session loaded from a legacy file with another name is
    // passed over here and gets its compressed file at its next save.
    if (!legacy || !itemExists(*legacy)) continue;
    saveSession(session);
    ++migrated;
  }
  if (migrated >= 1) deps_.logger.info("Migrated %ld sessions to compressed format", migrated);
}

void SessionStore::resetStuckProcessing() {
  std::int64_t reset = 0;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    // Called at the end of loading, when no work of this run has begun, so a stored "processing"
    // state can only come from a run that ended early.
    if (sessions_[i].processingState != Session::ProcessingState::processing) continue;
    // Killed before the tail of the recording was transcribed: marked, so the
    // transcript can be finished from the audio file.
    const bool tailPending = sessions_[i].processingStatus == "Finalizing...";
    // The old status was read above because it is overwritten below. updatedAt keeps its value:
    // the reset does not count as an edit.
    sessions_[i].processingState = Session::ProcessingState::none;
    sessionsChanged.emit();
    if (tailPending) {
      sessions_[i].processingStatus = std::string(kTranscriptIncompleteStatus);
    } else {
      sessions_[i].processingStatus.reset();
    }
    sessionsChanged.emit();
    // Passes a temporary copy, because saveSession writes to the same list element.
    saveSession(Session(sessions_[i]));
    ++reset;
  }
  if (reset >= 1) deps_.logger.info("Reset %ld sessions stuck in processing state", reset);
}

std::vector<Session> SessionStore::sessionsWithIncompleteTranscript() const {
  std::vector<Session> found;
  for (const auto& s : sessions_) {
    // The state is tested as well as the marker, so a session that carries the marker while it is
    // being processed is not offered again. An absent status compares unequal.
    if (s.processingState == Session::ProcessingState::none && s.processingStatus == kTranscriptIncompleteStatus)
      found.push_back(s);
  }
  return found;
}

// ---------------------------------------------------------------- mutation pattern

void SessionStore::assignSessions(std::vector<Session> sessions) {
  // Equality looks at ids, so a list with the same ids but other contents is stored without a
  // signal. The comparison has to precede the move.
  const bool changed = sessions != sessions_;  // ids in order
  sessions_ = std::move(sessions);
  if (changed) sessionsChanged.emit();
}

void SessionStore::assignActiveSession(std::optional<Session> session) {
  // Only a change of identity signals: from none to one, from one to none, or to another id.
  // Storing a newer copy of the same session is silent, and listeners learn of edits through
  // sessionsChanged.
  const bool changed = session.has_value() != activeSession_.has_value() ||
                       (session && activeSession_ && session->id != activeSession_->id);
  activeSession_ = std::move(session);
  if (changed) activeSessionChanged.emit();
}

// The index holds only until the list changes; createSession shifts all entries by one. Look it up
// again after a call that emits a signal.
std::optional<std::size_t> SessionStore::indexOf(const Uuid& id) const {
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i].id == id) return i;
  }
  return std::nullopt;
}

// First step of an edit. Working on a copy keeps a half-made change out of the list, and an edit
// that returns early leaves no trace.
std::optional<Session> SessionStore::copyForChange(const Uuid& id, std::string_view wording) const {
  assertMainThread();
  if (auto index = indexOf(id)) return sessions_[*index];
  // `wording` becomes part of the format string, so it must not contain a percent sign; the id
  // fills the one placeholder.
  deps_.logger.error("Session %s not found for " + std::string(wording), id.toString());
  return std::nullopt;
}

// Second step of an edit: the list and the active copy get the same content before saveSession
// runs, so they agree even if the save fails. An id that has left the list is not added again.
void SessionStore::writeBack(const Session& copy) {
  if (auto index = indexOf(copy.id)) {
    sessions_[*index] = copy;
    sessionsChanged.emit();
  }
  if (activeSession_ && activeSession_->id == copy.id) assignActiveSession(copy);
}

// attachAudio and updateSpeakerName post this after saving, so a receiver that reads the store
// sees the new content.
void SessionStore::postSessionDidUpdate(const Uuid& id) { bus_.post(common::Constants::sessionDidUpdate, id); }

// ---------------------------------------------------------------- recording

Session SessionStore::createSession(std::optional<std::string> name, AudioSource audioSource) {
  assertMainThread();
  Session session;
  session.id = Uuid::random();
  session.createdAt = deps_.now();
  session.updatedAt = deps_.now();
  // Needs createdAt, which is why the time is set first. A given name is used as it is, even an
  // empty one.
  session.name = name ? std::move(*name) : defaultSessionName(session.createdAt);
  session.audioSource = audioSource;
  session.isRecording = true;

  // The front is the right place without sorting as long as the clock does not run backwards; the
  // start-up sort orders by createdAt.
  sessions_.insert(sessions_.begin(), session);
  sessionsChanged.emit();
  assignActiveSession(session);
  // Saved after the insertion. If the write fails, the session remains listed and
  // retryUnsavedSessions can still store it; it would drop an id that is not in the list.
  saveSession(session);
  deps_.logger.info("Created new session: %s - %s", session.id.toString(), session.name);
  // The caller gets a snapshot. Later changes go through the id and do not reach it.
  return session;
}

void SessionStore::appendSegment(const Uuid& id, TranscriptSegment segment) {
  auto copy = copyForChange(id, "appending segment");
  if (!copy) return;
  // Added at the end without looking at its time, so callers deliver segments in transcript order.
  // The save that follows rewrites the whole session file.
  copy->segments.push_back(std::move(segment));
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
}

void SessionStore::updateTranscriptionModel(const Uuid& id, std::string model) {
  auto copy = copyForChange(id, "updating transcription model");
  if (!copy) return;
  // Copied, not moved, because the log line below still uses it.
  copy->transcriptionModel = model;
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated transcription model for session %s: %s", id.toString(), model);
}

void SessionStore::attachVideoFolder(const Uuid& id, std::string path) {
  auto copy = copyForChange(id, "attaching video folder");
  if (!copy) return;
  // Stored without a check. Whether the folder may be removed along with the session is decided at
  // deletion, by isOwnMedia.
  copy->videoFolderPath = std::move(path);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Attached video folder to session %s", id.toString());
}

void SessionStore::attachScreenshotFolder(const Uuid& id, std::string path) {
  auto copy = copyForChange(id, "attaching screenshot folder");
  if (!copy) return;
  copy->screenshotFolderPath = std::move(path);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Attached screenshot folder to session %s", id.toString());
}

void SessionStore::stopRecording(const Uuid& id) {
  auto copy = copyForChange(id, "stopping recording");
  if (!copy) return;
  copy->isRecording = false;
  copy->updatedAt = deps_.now();
  // The list is updated directly instead of through writeBack: the active session is about to be
  // cleared, not refreshed.
  if (auto index = indexOf(id)) {
    sessions_[*index] = *copy;
    sessionsChanged.emit();
  }
  saveSession(*copy);
  // Cleared after the save, so a listener to activeSessionChanged finds the stopped session in the
  // list.
  if (activeSession_ && activeSession_->id == id) assignActiveSession(std::nullopt);
  deps_.logger.info("Stopped recording for session %s", id.toString());
}

void SessionStore::attachAudio(const Uuid& id, std::string path) {
  auto copy = copyForChange(id, "attaching audio");
  if (!copy) return;
  copy->audioFilePath = std::move(path);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  postSessionDidUpdate(id);
  deps_.logger.info("Attached audio file to session %s", id.toString());
}

void SessionStore::updateProcessingState(const Uuid& id, Session::ProcessingState state,
                                         std::optional<std::string> status) {
  auto copy = copyForChange(id, "updating processing state");
  if (!copy) return;
  copy->processingState = state;
  // Replaces the old status altogether: passing none clears it, including the mark for an
  // incomplete transcript.
  copy->processingStatus = status;
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.debug("Updated processing state for session %s: %s, status: %s", id.toString(),
                     Session::processingStateName(state), status ? *status : std::string("nil"));
}

void SessionStore::attachSpeakerSegments(const Uuid& id, std::vector<SpeakerSegment> segments) {
  auto copy = copyForChange(id, "attaching speaker segments");
  if (!copy) return;
  // Counted before the move, which leaves the vector's contents unspecified.
  const std::size_t count = segments.size();
  copy->speakerSegments = std::move(segments);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Attached %ld speaker segments to session %s", count, id.toString());
}

bool SessionStore::isOwnMedia(const std::string& path, const base::Uuid& id) const {
  const auto folder = sessionsDirectory();
  if (!folder) return false;
  // The audio file beside the session file, or anything in the session's own folder.
  std::error_code ec;
  // Links and ".." are resolved first, so a path is judged by where it leads: `<id>/../other.m4a`
  // becomes `other.m4a` in the sessions folder and is refused for this id. A path that does not
  // exist is refused as well.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path resolvedFolder = fs::canonical(*folder, ec);
  if (ec) return false;
  // For session A this accepts `A.m4a` in the sessions folder and whatever lies below `A/`, but
  // not the folder `A` itself.
  if (resolved == resolvedFolder / (id.toString() + ".m4a")) return true;
  return liesStrictlyInside(resolved, resolvedFolder / id.toString());
}

// `deleted` and `failed` are log formats with one placeholder each: the session id goes into the
// first, the system's error text into the second. `folder` chooses between removing a whole tree
// and removing a single item.
void SessionStore::removeMediaItem(const std::string& path, bool folder, std::string_view deleted,
                                   std::string_view failed, const base::Uuid& id) {
  // An item that is already gone is no error, so deleting a session whose media was removed by
  // hand stays quiet.
  if (!itemExists(path)) return;
  // A hand-edited or damaged file must not be able to point the removal at
  // the user's own folders or at another session's media.
  if (!isOwnMedia(path, id)) {
    deps_.logger.error("Refusing to delete %s: it is not the media of session %s", path, id.toString());
    return;
  }
  std::error_code ec;
  if (folder) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) {
    deps_.logger.error(failed, ec.message());
  } else {
    deps_.logger.info(deleted, id.toString());
  }
}

// Called after a media folder was removed, to take away the folder above it once that is empty. If
// videos and screenshots share a parent, the first call finds it still in use and the second
// removes it.
void SessionStore::removeEmptyParent(const std::string& path, const base::Uuid& id) {
  const fs::path parent = withoutTrailingSeparator(path).parent_path();
  if (parent.empty()) return;
  const auto folder = sessionsDirectory();
  std::error_code ec;
  // The session's own folder need not exist, hence the weak form. The next call overwrites `ec`,
  // so a failure here is recognized by the empty path it returns.
  const fs::path own = folder ? fs::weakly_canonical(*folder / id.toString(), ec) : fs::path();
  const fs::path resolved = fs::canonical(parent, ec);
  // The parent must be the session's own folder or lie below it. The sessions folder itself is
  // neither, so it stays even when empty.
  if (ec || own.empty() || (resolved != own && !liesStrictlyInside(resolved, own))) return;
  // remove() takes an empty directory only, so a file that appears after the check keeps the
  // folder.
  if (fs::is_directory(parent, ec) && fs::is_empty(parent, ec) && !ec) fs::remove(parent, ec);
}

// Takes the session out of memory first and then removes its media, its files and finally its
// copies. A failed removal is logged and the remaining steps still run; the session is not put
// back into the list.
void SessionStore::deleteSession(const Uuid& id) {
  assertMainThread();
  const std::string idText = id.toString();
  std::optional<Session> session;
  // Copied before the erase, because the media paths are needed further down.
  if (auto index = indexOf(id)) session = sessions_[*index];

  std::erase_if(sessions_, [&](const Session& s) { return s.id == id; });
  // A copy waiting for a retry goes with the session, so it cannot be written again.
  unsaved_.erase(id);
  sessionsChanged.emit();
  if (activeSession_ && activeSession_->id == id) assignActiveSession(std::nullopt);

  if (session) {
    if (session->audioFilePath) {
      removeMediaItem(*session->audioFilePath, false, "Deleted audio file for session %s",
                      "Failed to delete audio file: %s", id);
    }
    if (session->videoFilePath) {
      removeMediaItem(*session->videoFilePath, false, "Deleted video file for session %s",
                      "Failed to delete video file: %s", id);
    }
    if (session->videoFolderPath) {
      removeMediaItem(*session->videoFolderPath, true, "Deleted videos folder for session %s",
                      "Failed to delete videos folder: %s", id);
      removeEmptyParent(*session->videoFolderPath, id);
    }
    if (session->screenshotFolderPath) {
      removeMediaItem(*session->screenshotFolderPath, true, "Deleted screenshots folder for session %s",
                      "Failed to delete screenshots folder: %s", id);
      removeEmptyParent(*session->screenshotFolderPath, id);
    }
  }

  // Else the next launch would bring the session back.
  dropEarlierContent(id);
  // This and the steps after it depend on the id alone, so files are removed even for a session
  // that was not in the list.
  if (auto url = sessionFileURL(id, kCompressedExtension); url && itemExists(*url)) {
    std::error_code ec;
    fs::remove(*url, ec);
    if (ec) {
      deps_.logger.error("Failed to delete session file %s: %s", idText, ec.message());
    } else {
      deps_.logger.info("Deleted session %s", idText);
    }
  }
  if (auto url = sessionFileURL(id, kLegacyExtension); url && itemExists(*url)) {
    std::error_code ec;
    fs::remove(*url, ec);
    if (ec) {
      deps_.logger.error("Failed to delete legacy session file %s: %s", idText, ec.message());
    } else {
      deps_.logger.debug("Deleted legacy session file %s", idText);
    }
  }

  // A journal left by an interrupted recording would rebuild audio nobody owns.
  if (auto url = sessionFileURL(id, RecordingJournal::kExtension); url && itemExists(*url)) {
    std::error_code ec;
    fs::remove(*url, ec);
    if (!ec) deps_.logger.debug("Deleted recording journal of session %s", idText);
  }

  // Copies of this session under other names would bring it back at the next start.
  for (auto it = startupFiles_.begin(); it != startupFiles_.end();) {
    if (it->second != id) {
      ++it;
      continue;
    }
    // The path is copied out because erasing the entry destroys the key it comes from.
    const fs::path file = it->first;
    it = startupFiles_.erase(it);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link with a missing target is still found and
    // removed. A file that was removed above under its regular name is skipped here.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    fs::remove(file, ec);
    if (ec) {
      deps_.logger.error("Failed to delete session file %s: %s", file.filename().string(), ec.message());
    } else {
      deps_.logger.info("Deleted copy %s of session %s", file.filename().string(), idText);
    }
  }
}

// ---------------------------------------------------------------- results and edits

void SessionStore::updateTitle(const Uuid& id, std::string_view title) {
  auto copy = copyForChange(id, "updating title");
  if (!copy) return;
  // A blank title changes neither the name nor updatedAt, though the session is still written.
  if (auto trimmed = text::trimmed(title); !trimmed.empty()) {
    copy->name = std::move(trimmed);
    copy->updatedAt = deps_.now();
    copy->userEdits.erase(Session::UserEdit::name);  // a made title replaced the user's
  }
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated title for session %s", id.toString());
}

void SessionStore::updateSummary(const Uuid& id, std::string summary) {
  auto copy = copyForChange(id, "updating summary");
  if (!copy) return;
  // Stored untrimmed, and userEdits is left alone.
  copy->summary = std::move(summary);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated summary for session %s", id.toString());
}

void SessionStore::updateTags(const Uuid& id, std::set<std::string> tags) {
  auto copy = copyForChange(id, "updating tags");
  if (!copy) return;
  const std::size_t count = tags.size();
  copy->tags = std::move(tags);
  copy->updatedAt = deps_.now();
  // The marks in userEdits record what the user wrote. Calls that bring in generated content
  // (updateTitle, updateTags, replaceSegments) erase the mark of their field; the user's own edits
  // set it.
  copy->userEdits.erase(Session::UserEdit::tags);
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated %ld tags for session %s", count, id.toString());
}

void SessionStore::updateSpeakerSentiments(const Uuid& id, std::map<std::string, std::string> sentiments) {
  auto copy = copyForChange(id, "updating speaker sentiments");
  if (!copy) return;
  const std::size_t count = sentiments.size();
  // The map is replaced, not merged: a speaker missing from the new one loses the earlier
  // sentiment.
  copy->speakerSentiments = std::move(sentiments);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated %ld speaker sentiments for session %s", count, id.toString());
}

void SessionStore::renameSession(const Uuid& id, std::string_view name) {
  auto copy = copyForChange(id, "renaming");
  if (!copy) return;
  // Same trimming as updateTitle, but the name is marked as the user's. A blank name sets no mark
  // and keeps the old name.
  if (auto trimmed = text::trimmed(name); !trimmed.empty()) {
    copy->name = std::move(trimmed);
    copy->updatedAt = deps_.now();
    copy->userEdits.insert(Session::UserEdit::name);
  }
  // Written into the list before the save like every other edit, so a failed
  // save cannot leave the list and the active copy disagreeing.
  if (auto index = indexOf(id)) {
    sessions_[*index] = *copy;
    sessionsChanged.emit();
  }
  saveSession(*copy);
  // The one place where the active copy is refreshed after the save; with the id unchanged this
  // emits no signal.
  if (activeSession_ && activeSession_->id == id) assignActiveSession(*copy);
  deps_.logger.info("Renamed session %s to '%s'", id.toString(), std::string(name));
}

void SessionStore::updateSummaryPromptRefinement(const Uuid& id, std::optional<std::string> refinement) {
  auto copy = copyForChange(id, "updating summary prompt refinement");
  if (!copy) return;
  std::optional<std::string> stored;
  // Blank text means the same as none: "  " trims to nothing, `stored` stays empty and the earlier
  // refinement is cleared.
  if (refinement) {
    if (auto trimmed = text::trimmed(*refinement); !trimmed.empty()) stored = std::move(trimmed);
  }
  copy->summaryPromptRefinement = stored;
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  if (stored) {
    // Counts characters as a reader sees them, not bytes: an "e" with a combining accent is one.
    deps_.logger.info("Updated summary prompt refinement for session %s (%ld chars)", id.toString(),
                      text::graphemeCount(*stored));
  } else {
    deps_.logger.info("Cleared summary prompt refinement for session %s", id.toString());
  }
}

void SessionStore::replaceSegments(const Uuid& id, std::vector<TranscriptSegment> segments) {
  auto copy = copyForChange(id, "replacing segments");
  if (!copy) return;
  const std::size_t count = segments.size();
  copy->segments = std::move(segments);
  copy->updatedAt = deps_.now();
  // The new segments take the place of any text the user had edited, so the mark no longer
  // applies. The speaker names are kept.
  copy->userEdits.erase(Session::UserEdit::transcript);
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Replaced segments for session %s: %ld segments", id.toString(), count);
}

void SessionStore::updateSpeakerName(const Uuid& id, common::SpeakerId speakerId, std::string_view name) {
  auto copy = copyForChange(id, "updating speaker name");
  if (!copy) return;
  std::string trimmed = text::trimmed(name);
  // Unlike a blank title, this leaves before anything is written, so neither a save nor a
  // notification follows.
  if (trimmed.empty()) {
    deps_.logger.error("Cannot set empty speaker name for speaker %ld", speakerId);
    return;
  }
  // Adds the speaker if the id has no name yet, otherwise overwrites the name.
  copy->speakerNames[speakerId] = trimmed;
  copy->updatedAt = deps_.now();
  copy->userEdits.insert(Session::UserEdit::speakers);
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated speaker %ld name to '%s' in session %s", speakerId, trimmed, id.toString());
  postSessionDidUpdate(id);
}

void SessionStore::updateTranscript(const Uuid& id, std::string_view textArgument) {
  auto copy = copyForChange(id, "updating transcript");
  if (!copy) return;
  std::string trimmed = text::trimmed(textArgument);
  auto& segments = copy->segments;
  // With no segments there are no times to preserve, so the text becomes one new segment stamped
  // with the current time, even when the trimmed text is empty.
  if (segments.empty()) {
    TranscriptSegment made;
    made.id = Uuid::random();
    made.timestamp = deps_.now();
    made.text = std::move(trimmed);
    segments.push_back(std::move(made));
  } else {
    // Playback, speakers and re-transcription read the segment times: the
    // edit goes into the segments it touches and leaves the rest as they were.
    segments = placeEditedText(segments, trimmed);
  }
  copy->userEdits.insert(Session::UserEdit::transcript);
  copy->updatedAt = deps_.now();
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Updated full transcript for session %s", id.toString());
}

void SessionStore::updateSegmentTexts(const Uuid& id, const std::map<Uuid, std::string>& edits, EditSource source) {
  auto copy = copyForChange(id, "batch segment update");
  if (!copy) return;
  std::int64_t changed = 0;
  for (const auto& [segmentId, newText] : edits) {
    auto it = std::find_if(copy->segments.begin(), copy->segments.end(),
                           [&](const TranscriptSegment& s) { return s.id == segmentId; });
    // An id that is not in the transcript, for example because the segments were replaced in the
    // meantime, is skipped and the other edits still apply.
    if (it == copy->segments.end()) continue;
    it->text = newText;
    ++changed;
  }
  // Counts matched segments, not differing texts. With no match the session is neither saved nor
  // given a new updatedAt.
  if (changed == 0) return;
  copy->updatedAt = deps_.now();
  // Other sources leave the mark as they find it: they neither set it nor erase one that an
  // earlier user edit left.
  if (source == EditSource::user) copy->userEdits.insert(Session::UserEdit::transcript);
  writeBack(*copy);
  saveSession(*copy);
  deps_.logger.info("Batch updated %ld segments in session %s", changed, id.toString());
}

}  // namespace mirel::session
