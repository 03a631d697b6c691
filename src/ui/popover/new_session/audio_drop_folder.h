#pragma once
// The private folder that keeps copies of dropped audio files:
// <cacheHome>/Mirel/AudioDrops, made 0700 and used only while it is a real
// folder (no symlink) owned by this user and writable by nobody else. Each
// copy is a new <UPPER-UUID>.<ext>, created exclusively (never through a
// link), mode 0600. Only regular files are copied, and only copies directly
// inside the folder are ever deleted. Any thread; no state besides the path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace mirel::ui::popover {

// What went wrong with the folder or a copy; what() is a plain sentence.
class DropCopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioDropFolder {
 public:
  // Empty: <base::paths::cacheHome()>/Mirel/AudioDrops, worked out on each use.
  explicit AudioDropFolder(std::optional<std::filesystem::path> folder = std::nullopt);

  std::optional<std::filesystem::path> path() const;
  // Creates the folder when missing (0700) and checks it; throws
  // DropCopyError for a symlink, another owner, a non-folder or a folder
  // others may write to.
  std::filesystem::path prepare() const;
  // Copies the regular file `source` into the folder as a new
  // <UPPER-UUID>.<extension>; throws DropCopyError (nothing is left behind).
  // `chunkCopied` (optional) hears the bytes copied so far.
  std::filesystem::path copyIn(const std::filesystem::path& source, const std::string& extension,
                               const std::function<void(std::uint64_t)>& chunkCopied = {}) const;
  // True when `file` lies directly in the folder (its parent, resolved, is the folder).
  bool holds(const std::filesystem::path& file) const;
  // Deletes `file` when it lies directly in the folder; false otherwise or on failure.
  bool remove(const std::filesystem::path& file) const;
  // Deletes every regular file directly in a checked folder (leftovers of an
  // earlier run); a missing or refused folder is left alone. How many went.
  std::size_t removeLeftovers() const;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace mirel::ui::popover
