#pragma once
// Whole-file writes that readers never see half done: the bytes go to a
// temporary file in the target's folder, are flushed to disk, and the file is
// renamed over the target. On failure the temporary is removed and the old
// file is untouched.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::base {

// The temporary is ".<name>.tmp-<random hex>" beside the target, so folder
// scans that look for ".json", ".json.gz" or ".m4a" files never pick it up.
// A new file gets 0644 less the umask; a replaced file keeps its permissions.
// Throws std::system_error naming the target and the step that failed.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or nullopt if it cannot be opened or read (missing,
// a folder, no permission, not a regular file). Opened non-blocking, so a
// FIFO in its place cannot hang the caller.
std::optional<std::string> readFileBytes(const std::filesystem::path& path);

// A file the user's folders hold, read without trusting what it is: opened
// non-blocking, refused unless fstat says it is a regular file (a FIFO, a
// device, a link to /dev/zero), and refused past `maxBytes`.
struct FileRead {
  enum class Status { ok, missing, notRegular, tooLarge, failed };
  Status status = Status::failed;
  std::string bytes;  // only with ok
  int error = 0;      // errno of missing and failed
  // "not a regular file", "larger than 1048576 bytes", the errno text.
  std::string describe(std::size_t maxBytes) const;
};
FileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Removes the temporaries an interrupted write left in `folder`: regular
// files named ".<target>.tmp-<hex>" (the naming of writeFileAtomically and of
// the media writers) whose <target> `ownsTarget` accepts and which were last
// changed before `before`. Nothing else in the folder is touched. Returns the
// names removed.
std::vector<std::string> removeStaleTemporaries(const std::filesystem::path& folder,
                                                const std::function<bool(std::string_view target)>& ownsTarget,
                                                std::chrono::system_clock::time_point before);

// When this process started (its first static initialisation).
std::chrono::system_clock::time_point processStartTime();

// Steps of writeFileAtomically that tests can make fail.
enum class AtomicWriteStage { open, write, sync, rename };

// Test hook: the given step fails with EIO on every following write until
// reset with nullopt. Process-wide.
void setAtomicWriteFaultForTesting(std::optional<AtomicWriteStage> stage);

}  // namespace mirel::base
