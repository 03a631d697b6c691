// The earlier content a re-transcription keeps until it has finished.
#include <system_error>

#include "base/atomic_file.h"
#include "session/session_coding.h"
#include "session/session_file_names.h"
#include "session/session_store.h"

namespace mirel::session {

namespace fs = std::filesystem;
using base::Uuid;

namespace {

// Yields the id in front of the extension, or nothing if the name ends differently. The comparison
// uses <=, so a name that is just the extension is refused too and the part handed to Uuid::parse
// holds at least one character.
std::optional<Uuid> earlierContentId(const fs::path& name) {
  const std::string text = name.string();
  const std::string_view extension = SessionStore::kEarlierExtension;
  if (text.size() <= extension.size() || text.compare(text.size() - extension.size(), extension.size(), extension) != 0)
    return std::nullopt;
  return Uuid::parse(text.substr(0, text.size() - extension.size()));
}

}  // namespace

// A true result means a kept file is on disk, whether this call wrote it or an earlier one did. On
// false, nothing is there to go back to.
bool SessionStore::keepEarlierContent(const Uuid& id) {
  assertMainThread();
  const std::string idText = id.toString();
  const auto kept = sessionFileURL(id, kEarlierExtension);
  const auto file = sessionFileURL(id, kCompressedExtension);
  const auto index = indexOf(id);
  // The index is needed just for the fallback below, but it is checked up front, so a session
  // missing from the list is refused even if its file exists.
  if (!kept || !file || !index) {
    deps_.logger.error("Could not keep the content of session %s before transcribing it again", idText);
    return false;
  }
  std::error_code ec;
  // An existing kept file is left alone. After an unfinished transcription the current file may
  // already hold partial content, and copying it again would overwrite the good earlier one.
  if (fs::is_regular_file(*kept, ec)) return true;
  // The file as it lies, unless its last save failed: then what the list holds.
  std::optional<std::string> bytes;
  if (!unsaved_.contains(id)) bytes = base::readFileBytes(*file);
  // Reached with no bytes in two cases: the session is marked unsaved, or its file could not be
  // read. Both fall back to encoding the copy in the list.
  if (!bytes) {
    try {
      bytes = compress(encodeSession(sessions_[*index]));
    } catch (const SessionCodingError& e) {
      deps_.logger.error("Could not keep the content of session %s: %s", idText, e.what());
      return false;
    }
  }
  // A file that reads as zero bytes has a value, so it skips the fallback above and is refused
  // here instead of being kept as useless content.
  if (!bytes || bytes->empty()) {
    deps_.logger.error("Could not keep the content of session %s before transcribing it again", idText);
    return false;
  }
  try {
    base::writeFileAtomically(*kept, *bytes);
  } catch (const std::exception& e) {
    deps_.logger.error("Could not keep the content of session %s: %s", idText, e.what());
    return false;
  }
  return true;
}

// Asks the disk and not the list, so it also answers for ids the list does not hold. An error
// while checking counts as no.
bool SessionStore::hasEarlierContent(const Uuid& id) const {
  const auto kept = sessionFileURL(id, kEarlierExtension);
  std::error_code ec;
  return kept && fs::is_regular_file(*kept, ec);
}

// Works in the order read, rename, then memory. Until the rename has succeeded the list and the
// unsaved marks are untouched, so each failure leaves things as they were.
bool SessionStore::restoreEarlierContent(const Uuid& id) {
  assertMainThread();
  const std::string idText = id.toString();
  const auto kept = sessionFileURL(id, kEarlierExtension);
  const auto file = sessionFileURL(id, kCompressedExtension);
  if (!kept || !file || !hasEarlierContent(id)) return false;
  FileReading reading = readSessionFile(*kept, true);
  // The id inside the file must match as well as the file name; otherwise another session's
  // content would take this one's place.
  if (!reading.session || reading.session->id != id) {
    for (const auto& line : reading.errors) deps_.logger.error("%s", line);
    deps_.logger.error("The kept content of session %s cannot be read; left as it is", idText);
    return false;
  }
  std::error_code ec;
  // The rename replaces the current file and uses up the kept one in a single step, so
  // hasEarlierContent answers false afterwards.
  fs::rename(*kept, *file, ec);
  if (ec) {
    deps_.logger.error("Could not put back the content of session %s: %s", idText, ec.message());
    return false;
  }
  // The file on disk is now the very content going into the list, so a failed save from before no
  // longer matters.
  unsaved_.erase(id);
  writeBack(*reading.session);
  postSessionDidUpdate(id);
  deps_.logger.info("Session %s is back as it was before its unfinished transcription", idText);
  return true;
}

// Can be called when nothing was kept: fs::remove sets no error for a file that does not exist.
void SessionStore::dropEarlierContent(const Uuid& id) {
  const auto kept = sessionFileURL(id, kEarlierExtension);
  if (!kept) return;
  std::error_code ec;
  fs::remove(*kept, ec);
  if (ec) deps_.logger.error("Could not remove the kept content of session %s: %s", id.toString(), ec.message());
}

// Works on files alone: it changes neither the list nor the unsaved marks and posts no update,
// unlike restoreEarlierContent.
void SessionStore::restoreInterruptedRetranscriptions(const fs::path& folder) {
  // Paths are collected first and renamed afterwards, because renaming entries during the walk
  // could make the iterator skip or repeat some.
  std::vector<std::pair<Uuid, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto id = earlierContentId(it->path().filename())) found.emplace_back(*id, it->path());
  }
  for (const auto& [id, kept] : found) {
    const std::string idText = id.toString();
    // Only a file that reads as this session replaces it.
    FileReading reading = readSessionFile(kept, true);
    if (!reading.session || reading.session->id != id) {
      for (const auto& line : reading.errors) deps_.logger.error("%s", line);
      deps_.logger.error("The kept content of session %s cannot be read; left as it is", idText);
      // One unreadable file does not stop the others. It keeps its name, so the next call finds it
      // again.
      continue;
    }
    std::error_code renamed;
    fs::rename(kept, folder / (idText + std::string(kCompressedExtension)), renamed);
    if (renamed) {
      deps_.logger.error("Could not put back the content of session %s: %s", idText, renamed.message());
      continue;
    }
    deps_.logger.info("Session %s is back as it was before a transcription that did not finish", idText);
  }
}

}  // namespace mirel::session
