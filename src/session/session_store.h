#pragma once
// The single owner of all sessions: every session in memory, newest first,
// and one file per session in the sessions folder ($XDG_DATA_HOME/Mirel/
// sessions/<UUID>.json.gz, raw DEFLATE of the session's JSON). Building the
// store creates the folder and loads every file before the constructor
// returns, converting old plain `<UUID>.json` files and returning sessions
// left processing by a crash to `none`.
//
// Every changing operation works on a copy of the session, writes the copy
// back into `sessions`, keeps `activeSession` in step and rewrites the file.
// An unknown id is logged ("Session <ID> not found for ...") and changes
// nothing. Operations return no status and throw nothing; failures go to the
// log (category "SessionStore").
//
// Observation: `sessionsChanged` fires on every change in place (an element
// replaced, inserted or removed); assigning a whole list fires only when the
// ids differ in order. `activeSessionChanged` fires only when the active
// session's identity changes (none/some/another id), never for an updated copy
// assigned by a mutation; a change of the active copy in place (a tag removed
// everywhere) fires it too.
//
// Main thread only: background callers post to the main queue.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/signal.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "common/speaker_id.h"
#include "session/audio_import_error.h"
#include "session/session.h"

namespace mirel::session {

class SessionStore {
 public:
  // A compressed file that inflates past this is cut off there (and then
  // fails to decode); a document longer than this is never written.
  static constexpr std::size_t kMaxDocumentBytes = 104'857'600;
  // The capacity every reader passes to decompress (the cap is ten times it).
  static constexpr std::size_t kReadCapacity = 10'485'760;

  struct Dependencies {
    // The sessions folder, worked out on every use; nullopt when unavailable.
    std::function<std::optional<std::filesystem::path>()> sessionsDirectory = defaultSessionsDirectory;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    base::EventBus* bus = nullptr;  // null: EventBus::shared()
    base::Logger logger{"SessionStore"};
    // The audio import's writer (runs on the task pool); throws on failure
    // and leaves no file behind.
    std::function<void(std::span<const float> samples, const std::filesystem::path& destination)> saveAsM4A =
        defaultSaveAsM4A;
    // Start-up reads and decodes the session files on this many threads: the
    // constructing thread and helpers from the shared task pool (0: one per
    // pool worker; 1: the constructing thread alone). The list, its order and
    // the log lines are the same for every count.
    std::size_t loadThreads = 0;
  };

  // Creates the sessions folder when missing and loads every session file.
  SessionStore();
  explicit SessionStore(Dependencies dependencies);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The process-wide store with the real folder, clock and bus, built on
  // first use (on the main thread).
  static SessionStore& shared();

  // $XDG_DATA_HOME/Mirel/sessions, or nullopt when base paths have none.
  static std::optional<std::filesystem::path> defaultSessionsDirectory();
  // AudioUtils::saveAsM4A.
  static void defaultSaveAsM4A(std::span<const float> samples, const std::filesystem::path& destination);
  // The name of a session created without one: its local time as
  // "yyyy-MM-dd HH:mm" in the current TZ.
  static std::string defaultSessionName(Date createdAt);

  // ---- observed state ----
  const std::vector<Session>& sessions() const { return sessions_; }
  const std::optional<Session>& activeSession() const { return activeSession_; }
  base::Signal<> sessionsChanged;
  base::Signal<> activeSessionChanged;

  // ---- files ----
  std::optional<std::filesystem::path> sessionsDirectory() const;
  // <sessions>/<UPPER-UUID><extension>; nullopt without a sessions folder.
  std::optional<std::filesystem::path> sessionFileURL(const base::Uuid& id, std::string_view extension) const;
  // Raw DEFLATE; an empty input comes back empty. nullopt on failure (logged).
  std::optional<std::string> compress(std::string_view bytes) const;
  // Inflates up to ten times `capacity`, growing as needed; output past that
  // is cut off. nullopt (logged) when the stream does not inflate at all.
  std::optional<std::string> decompress(std::string_view bytes, std::size_t capacity) const;
  // Writes `<UUID>.json.gz` atomically, removes `<UUID>.json`, then replaces
  // the listed session with this id (never adds one). Failures are logged
  // and leave the old file as it was.
  void saveSession(const Session& session);
  // Sessions whose last save did not reach the disk (a full disk, no
  // descriptors): the copy that was to be written is kept for the retry.
  bool hasUnsavedSessions() const { return !unsaved_.empty(); }
  bool isUnsaved(const base::Uuid& id) const { return unsaved_.contains(id); }
  // Saves each of them again (a session deleted meanwhile is dropped);
  // returns how many are still unsaved.
  std::size_t retryUnsavedSessions();
  // Emitted on the main thread when a session file could not be written,
  // with the error's text.
  base::Signal<const base::Uuid&, const std::string&> saveFailed;
  // From memory when listed, else from its files; never added to the list.
  std::optional<Session> loadSession(const base::Uuid& id) const;

  // ---- recording ----
  // A new recording session, named after the current local time
  // ("yyyy-MM-dd HH:mm") when no name is given; listed first and active.
  Session createSession(std::optional<std::string> name, AudioSource audioSource);
  void appendSegment(const base::Uuid& id, TranscriptSegment segment);
  void updateTranscriptionModel(const base::Uuid& id, std::string model);
  void attachVideoFolder(const base::Uuid& id, std::string path);
  void attachScreenshotFolder(const base::Uuid& id, std::string path);
  void stopRecording(const base::Uuid& id);
  void attachAudio(const base::Uuid& id, std::string path);
  void updateProcessingState(const base::Uuid& id, Session::ProcessingState state,
                             std::optional<std::string> status = std::nullopt);
  void attachSpeakerSegments(const base::Uuid& id, std::vector<SpeakerSegment> segments);
  // Removes the session, its media inside the sessions folder and every file
  // it was read from; an id held by no session still has its files removed.
  void deleteSession(const base::Uuid& id);

  // ---- results and edits ----
  void updateTitle(const base::Uuid& id, std::string_view title);
  void updateSummary(const base::Uuid& id, std::string summary);
  void updateTags(const base::Uuid& id, std::set<std::string> tags);
  void updateSpeakerSentiments(const base::Uuid& id, std::map<std::string, std::string> sentiments);
  void renameSession(const base::Uuid& id, std::string_view name);
  void updateSummaryPromptRefinement(const base::Uuid& id, std::optional<std::string> refinement);
  void replaceSegments(const base::Uuid& id, std::vector<TranscriptSegment> segments);
  void updateSpeakerName(const base::Uuid& id, common::SpeakerId speakerId, std::string_view name);
  // The edited whole text goes back into the segments it touches (see
  // transcript_edit.h); the others keep their text, times and speakers.
  void updateTranscript(const base::Uuid& id, std::string_view text);
  // Who changed the texts: only the user's own edits make a later
  // re-transcription ask first; a join's correction of a cut word does not.
  enum class EditSource { user, joinCorrection };
  void updateSegmentTexts(const base::Uuid& id, const std::map<base::Uuid, std::string>& edits,
                          EditSource source = EditSource::user);

  // ---- queries (in store order; nothing is cached) ----
  // createdAt within [from, to], both ends included; with speakers, every one
  // of them must be a value of the session's speakerNames (exact text).
  std::vector<Session> sessionsInRange(Date from, Date to, const std::set<std::string>& speakers) const;
  // Sessions whose name, full transcript (speaker labels included) or one of
  // whose tags contains `query`, all lower-cased by the Unicode default
  // mapping (an empty query matches all; the query is not trimmed); with
  // tags, at least one in common (exact); with speakers, as sessionsInRange.
  std::vector<Session> searchSessions(std::string_view query, const std::set<std::string>& tags,
                                      const std::set<std::string>& speakers) const;
  std::set<std::string> allTags() const;
  std::set<std::string> allSpeakerNames() const;
  // (tag, number of sessions carrying it), most used first; ties in no
  // particular order.
  std::vector<std::pair<std::string, std::int64_t>> tagCounts() const;

  // ---- housekeeping ----
  // Removes the tag from every session carrying it (new updatedAt, saved)
  // and from the active copy (updatedAt kept, not saved separately).
  void removeTagFromAllSessions(const std::string& tag);
  // The sessions created before now minus `days` calendar days in local
  // time (DST-aware, time of day kept), in list order. Below 1 day: none.
  std::vector<base::Uuid> sessionsOlderThan(std::int64_t days) const;
  // Deletes sessionsOlderThan(days) except the ids in `keep` (sessions being
  // recorded or processed) and logs how many went.
  void deleteSessionsOlderThan(std::int64_t days, const std::set<base::Uuid>& keep = {});
  // Bytes of the session files, every session's audio and video file, the
  // .mp4 files of its videos folder and everything in its screenshots folder.
  // 0 (logged) when the sessions folder cannot be listed.
  std::int64_t storageSize() const;
  // The paths storageSize reads, taken on the main thread, so the file walk
  // itself can run on any thread: storageSize(storageSnapshot()) equals
  // storageSize() for an unchanged folder.
  struct StorageSnapshot {
    struct Media {
      std::optional<std::string> audioFilePath, videoFilePath, videoFolderPath, screenshotFolderPath;
    };
    std::optional<std::filesystem::path> folder;
    std::vector<Media> sessions;
  };
  StorageSnapshot storageSnapshot() const;
  std::int64_t storageSize(const StorageSnapshot& snapshot) const;
  // The session's audio as 16 kHz mono samples, or nullopt (logged). Reads
  // only its argument and the disk, so any thread may call it.
  std::optional<std::vector<float>> loadAudioSamples(const Session& session) const;

  // ---- interrupted recordings ----
  using RecoveredHandler = std::function<void(const Session&)>;
  // Run once at launch, before any recording starts: no session is still
  // recording then. Each session marked recording is marked stopped and saved
  // (updatedAt kept). Where its journal (<UUID>.recording) remains, the audio
  // is rebuilt from it as <UUID>.m4a on the task pool and attached, the
  // journal removed, and `recovered` runs on the main queue with the stored
  // session. A journal of no listed session, or one that cannot be read, is
  // logged and left alone; a failed rebuild keeps its journal for the next
  // launch. Transcript segments stay as they were.
  void recoverInterruptedRecordings(RecoveredHandler recovered);
  // The session as it was before a re-transcription replaced its content:
  // `<UUID>.earlier.gz` beside the session file, a copy of that file, kept
  // until the run has stored its whole transcript. Launching with one left
  // (a killed or crashed run) puts it back over the session file before the
  // sessions load, byte for byte; deleting the session removes it.
  static constexpr std::string_view kEarlierExtension = ".earlier.gz";
  // Keeps the session's current file; one already kept (an unfinished
  // earlier run) stays, as it holds what the user had. False, with the
  // reason logged, when nothing could be kept: the run must not start.
  bool keepEarlierContent(const base::Uuid& id);
  bool hasEarlierContent(const base::Uuid& id) const;
  // Puts the kept file back over the session and reloads it; false when
  // none was kept or it cannot be read (then it is left where it is).
  bool restoreEarlierContent(const base::Uuid& id);
  // The run has finished (or given everything back): the copy goes.
  void dropEarlierContent(const base::Uuid& id);

  // Links each session's M4A that lies beside it unnamed, and removes audio
  // imports left without audio or text (part of the launch's recovery).
  void relinkOrphanedAudio(const std::filesystem::path& folder,
                           const std::vector<std::pair<base::Uuid, std::filesystem::path>>& journals);

  // Left by the start-up on a session whose finalisation was interrupted
  // while it still read "Finalizing...": its last seconds were never
  // transcribed. Finishing the transcript (or a re-transcription) clears it.
  static constexpr std::string_view kTranscriptIncompleteStatus = "Transcript incomplete";
  std::vector<Session> sessionsWithIncompleteTranscript() const;

  // ---- typed and imported sessions ----
  // A session of typed text (one 0-0 s segment of the trimmed text, none when
  // it is blank), listed first and saved; never active.
  Session createManualSession(std::optional<std::string> name, std::string_view text);
  // The stored session (carrying audioFilePath), or AudioImportError from get().
  using ImportCompletion = std::function<void(base::TaskResult<Session>)>;
  // Makes a session from an audio file: the file is decoded, and the audio
  // written as <sessions>/<UUID>.m4a, on the task pool; the session is listed
  // and saved on the main thread in between. `done` runs on the main queue
  // with the stored session or the error; a failed write leaves no session
  // and no audio file. Nothing is delivered when the store is gone by then.
  void importAudio(const std::filesystem::path& file, std::optional<std::string> name, ImportCompletion done);

 private:
  void createSessionsDirectory();
  void loadSessions();
  void migrateLegacySessions();
  void resetStuckProcessing();
  // Before the files are listed: every kept earlier content back in place.
  void restoreInterruptedRetranscriptions(const std::filesystem::path& folder);

  // One session file read and decoded without touching the store (any
  // thread): the session, or the error lines the load logs for it, in order.
  struct FileReading {
    std::optional<Session> session;
    std::vector<std::string> errors;
  };
  static FileReading readSessionFile(const std::filesystem::path& file, bool compressed);
  // decompress without the log line; nullopt when nothing inflates.
  static std::optional<std::string> inflate(std::string_view bytes, std::size_t capacity);
  struct LoadedFile {
    std::filesystem::path file;
    bool compressed = true;
    Session session;
  };
  // The files that hold each id once, in listing order; the rest are logged.
  std::vector<LoadedFile> keepOneFilePerId(std::vector<LoadedFile> candidates) const;
  void assignSessions(std::vector<Session> sessions);
  void assignActiveSession(std::optional<Session> session);
  std::optional<std::size_t> indexOf(const base::Uuid& id) const;
  // Steps 1-2 of every mutation: a copy of the listed session, or the
  // not-found line ("Session <ID> not found for <wording>") and nullopt.
  std::optional<Session> copyForChange(const base::Uuid& id, std::string_view wording) const;
  // Steps 5-6: the copy replaces the listed session and the active copy.
  void writeBack(const Session& copy);
  void postSessionDidUpdate(const base::Uuid& id);
  void assertMainThread() const;

  // The main-thread steps of an import, after the decode.
  struct ImportJob;
  void importDecoded(std::shared_ptr<ImportJob> job, std::optional<std::vector<float>> samples);
  void importWritten(std::shared_ptr<ImportJob> job, base::TaskResult<void> written);
  void journalRebuilt(const base::Uuid& id, const std::filesystem::path& journal, const std::filesystem::path& audio,
                      base::TaskResult<std::optional<std::size_t>> rebuilt, const RecoveredHandler& recovered);

  // Media removal confined to the session's own media: `<ID>.m4a` in the
  // sessions folder and what lies inside `<ID>/`.
  bool isOwnMedia(const std::string& path, const base::Uuid& id) const;
  void removeMediaItem(const std::string& path, bool folder, std::string_view deleted, std::string_view failed,
                       const base::Uuid& id);
  void removeEmptyParent(const std::string& path, const base::Uuid& id);

  Dependencies deps_;
  base::EventBus& bus_;
  std::vector<Session> sessions_;
  std::optional<Session> activeSession_;
  // Every file the start-up load read a session from, by the id it held,
  // so a deletion also removes copies under other names. A path leaves the
  // map when a save writes another session there.
  std::unordered_map<std::string, base::Uuid> startupFiles_;
  std::map<base::Uuid, Session> unsaved_;
  // Work that comes back from the task pool finds the store through this.
  std::shared_ptr<SessionStore*> self_ = std::make_shared<SessionStore*>(this);
};

}  // namespace mirel::session
