// The browser's and settings' queries and the bulk housekeeping of the store.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "audio/audio_utils.h"
#include "session/session_file_names.h"
#include "session/session_filter.h"
#include "session/session_store.h"

namespace mirel::session {

namespace fs = std::filesystem;

namespace {

std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// A missing or unreadable file counts as 0. The error must be checked, since file_size then
// returns the largest unsigned value, which would spoil a sum.
std::int64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// Sizes of the folder's immediate entries that `counts` accepts; 0 when it
// cannot be listed.
template <class Accept>
std::int64_t folderSize(const fs::path& folder, Accept counts) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Subfolders are not entered. If the walk breaks off midway, the sum so far is returned, whereas
  // storageSize gives up with 0 for the session folder.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!counts(it->path())) continue;
    std::error_code sizeError;
    const auto size = it->file_size(sizeError);
    if (!sizeError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace

// ---------------------------------------------------------------- queries

std::vector<Session> SessionStore::sessionsInRange(Date from, Date to, const std::set<std::string>& speakers) const {
  std::vector<Session> result;
  for (const auto& session : sessions_) {
    // Both ends of the range are included, so a session created exactly at from or to is returned.
    if (from <= session.createdAt && session.createdAt <= to && hasAllSpeakers(session, speakers)) {
      result.push_back(session);
    }
  }
  return result;
}

std::vector<Session> SessionStore::searchSessions(std::string_view query, const std::set<std::string>& tags,
                                                  const std::set<std::string>& speakers) const {
  // One filter is shared by the scanning threads, while the transcript buffer is separate for each
  // scan.
  const SessionFilter filter(query, tags, speakers);
  const bool textQuery = !query.empty();
  // Transcripts are scanned on a few threads of this call's own (never the
  // task pool, which may be busy with long work while the caller waits);
  // nothing changes the list meanwhile, since the caller is blocked.
  const std::size_t count = sessions_.size();
  // One char per session, not vector<bool>: threads write neighbouring entries at the same time,
  // and packed bits would share a byte and race.
  std::vector<char> matches(count, 0);
  // Short lists and searches without text stay on the calling thread. hardware_concurrency may
  // return 0, which the clamp raises to 1.
  const std::size_t threads =
      !textQuery || count < 64 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  // Scans the half-open range from first up to but not including last. The transcript string is
  // declared outside the loop so that one buffer serves the whole range.
  auto scan = [&](std::size_t first, std::size_t last) {
    std::string transcript;
    for (std::size_t i = first; i < last; ++i) matches[i] = filter.matches(sessions_[i], transcript);
  };
  if (threads == 1) {
    scan(0, count);
  } else {
    // The jthreads join when this block ends, so all matches are written before the results are
    // gathered below.
    std::vector<std::jthread> workers;
    // Rounds up so that no session is left over. With 101 sessions and 4 threads the chunk is 26:
    // workers take 26 to 52, 52 to 78 and 78 to 101, and the caller takes 0 to 26.
    const std::size_t chunk = (count + threads - 1) / threads;
    for (std::size_t first = chunk; first < count; first += chunk) {
      workers.emplace_back(scan, first, std::min(count, first + chunk));
    }
    scan(0, std::min(count, chunk));
  }

  // Collecting by index afterwards keeps the list's order, whichever thread finishes first.
  std::vector<Session> result;
  for (std::size_t i = 0; i < count; ++i) {
    if (matches[i]) result.push_back(sessions_[i]);
  }
  return result;
}

std::set<std::string> SessionStore::allTags() const {
  std::set<std::string> tags;
  for (const auto& session : sessions_) tags.insert(session.tags.begin(), session.tags.end());
  return tags;
}

std::set<std::string> SessionStore::allSpeakerNames() const {
  std::set<std::string> names;
  for (const auto& session : sessions_) {
    // Only the names count, not the speaker ids, so a name used in several sessions appears once.
    for (const auto& [id, name] : session.speakerNames) names.insert(name);
  }
  return names;
}

std::vector<std::pair<std::string, std::int64_t>> SessionStore::tagCounts() const {
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& session : sessions_) {
    for (const auto& tag : session.tags) ++counts[tag];
  }
  std::vector<std::pair<std::string, std::int64_t>> pairs(counts.begin(), counts.end());
  // Most used tags first. Only the count is compared, so tags with equal counts come in no defined
  // order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return pairs;
}

// ---------------------------------------------------------------- housekeeping

void SessionStore::removeTagFromAllSessions(const std::string& tag) {
  assertMainThread();
  const std::size_t count = sessions_.size();
  for (std::size_t i = 0; i < count && i < sessions_.size(); ++i) {
    // Sessions without the tag are passed over, so their updatedAt stays as it was and they are
    // not saved again.
    if (!sessions_[i].tags.contains(tag)) continue;
    sessions_[i].tags.erase(tag);
    sessionsChanged.emit();
    sessions_[i].updatedAt = deps_.now();
    sessions_[i].userEdits.insert(Session::UserEdit::tags);
    sessionsChanged.emit();
    // Passes a temporary copy, so the argument does not refer to an element of the list while the
    // save runs.
    saveSession(Session(sessions_[i]));
  }
  // The active session is an object of its own beside the list, so the tag has to be taken out
  // here as well.
  if (activeSession_ && activeSession_->tags.contains(tag)) {
    activeSession_->tags.erase(tag);
    activeSession_->userEdits.insert(Session::UserEdit::tags);
    activeSessionChanged.emit();
  }
  deps_.logger.info("Removed tag '%s' from all sessions", tag);
}

std::vector<base::Uuid> SessionStore::sessionsOlderThan(std::int64_t days) const {
  std::vector<base::Uuid> selected;
  // A retention below one day would select every session: refuse it.
  if (days < 1) return selected;
  const Date now = deps_.now();
  // time_t is taken at whole seconds; the fraction cut off here is added back to the cut-off
  // below.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(whole);
  // localtime_r is not required to read the time zone settings itself, so they are loaded first.
  tzset();
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return selected;
  // Calendar days in local time: across a DST change the cut-off keeps its
  // wall-clock time, which 24-hour steps would not.
  tm.tm_mday -= static_cast<int>(std::min<std::int64_t>(days, 1'000'000));
  // Lets mktime work out whether daylight saving applies on the target day. It also normalises the
  // day: 5 March less 10 days is day -5, which becomes 23 February in a common year.
  tm.tm_isdst = -1;
  const std::time_t cut = mktime(&tm);
  // If the date cannot be computed nothing is selected, so deleteSessionsOlderThan deletes
  // nothing.
  if (cut == static_cast<std::time_t>(-1)) return selected;
  const Date cutoff = std::chrono::system_clock::from_time_t(cut) + (now - whole);
  for (const auto& session : sessions_) {
    // Strictly earlier: a session created exactly at the cut-off stays.
    if (session.createdAt < cutoff) selected.push_back(session.id);
  }
  return selected;
}

void SessionStore::deleteSessionsOlderThan(std::int64_t days, const std::set<base::Uuid>& keep) {
  assertMainThread();
  // The ids are gathered before anything is deleted, because deleteSession changes the list that
  // sessionsOlderThan walks.
  std::vector<base::Uuid> selected = sessionsOlderThan(days);
  // Ids in keep are spared whatever their age, and the number logged below leaves them out.
  std::erase_if(selected, [&](const base::Uuid& id) { return keep.contains(id); });
  for (const auto& id : selected) deleteSession(id);
  deps_.logger.info("Deleted %ld sessions older than %ld days", selected.size(), days);
}

// Copies the folder and media paths out of the list, so that the slower disk work in storageSize
// can be done from the snapshot without reading sessions_.
SessionStore::StorageSnapshot SessionStore::storageSnapshot() const {
  StorageSnapshot snapshot;
  snapshot.folder = sessionsDirectory();
  snapshot.sessions.reserve(sessions_.size());
  for (const auto& session : sessions_) {
    snapshot.sessions.push_back(
        {session.audioFilePath, session.videoFilePath, session.videoFolderPath, session.screenshotFolderPath});
  }
  return snapshot;
}

std::int64_t SessionStore::storageSize() const { return storageSize(storageSnapshot()); }

std::int64_t SessionStore::storageSize(const StorageSnapshot& snapshot) const {
  if (!snapshot.folder) return 0;

  std::int64_t total = 0;
  {
    std::error_code ec;
    fs::directory_iterator it(*snapshot.folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      // Only session files are added here. Imported audio lies in the same folder but is counted
      // below through its session's path, so it does not enter the sum twice.
      if (!isCompressedSessionFileName(name) && !isLegacySessionFileName(name)) continue;
      std::error_code sizeError;
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += static_cast<std::int64_t>(size);
    }
    // Covers a folder that could not be opened and a walk that broke off. The partial sum is
    // dropped, and media files are not counted either.
    if (ec) {
      deps_.logger.error("Failed to calculate storage size: %s", ec.message());
      return 0;
    }
  }

  for (const auto& media : snapshot.sessions) {
    if (media.audioFilePath) total += sizeOf(*media.audioFilePath);
    if (media.videoFilePath) total += sizeOf(*media.videoFilePath);
    if (media.videoFolderPath) {
      // Only files ending in exactly ".mp4" count, whereas the screenshot folder below counts
      // whatever it directly holds.
      total += folderSize(*media.videoFolderPath, [](const fs::path& p) { return p.extension() == ".mp4"; });
    }
    if (media.screenshotFolderPath) {
      total += folderSize(*media.screenshotFolderPath, [](const fs::path&) { return true; });
    }
  }
  return total;
}

// Reads and decodes the file on the calling thread, so the caller waits for it. No value means no
// usable audio; a file that decodes to nothing comes back as an empty vector.
std::optional<std::vector<float>> SessionStore::loadAudioSamples(const Session& session) const {
  const std::string idText = session.id.toString();
  // A session without audio is normal, for example one made from typed text, so this is logged as
  // information and not as an error.
  if (!session.audioFilePath) {
    deps_.logger.info("No audio file for session %s", idText);
    return std::nullopt;
  }
  const std::string& path = *session.audioFilePath;
  std::error_code ec;
  // With the error code passed in, a path that cannot be checked is treated as not found instead
  // of throwing.
  if (!fs::exists(path, ec)) {
    deps_.logger.error("Audio file not found at: %s", path);
    return std::nullopt;
  }
  auto samples = audio::AudioUtils::loadAudioFile(path);
  if (!samples) {
    deps_.logger.error("Failed to load audio samples from: %s", path);
    return std::nullopt;
  }
  deps_.logger.info("Loaded %ld audio samples from session %s (%ss)", samples->size(), idText,
                    oneDecimal(static_cast<double>(samples->size()) / 16000.0));
  return samples;
}

}  // namespace mirel::session
