/*
 * Copies audio files into a private folder and deletes them again, working on open descriptors
 * instead of trusting paths twice. copyIn checks the source, has prepare create and check the
 * folder, then opens the folder and creates, fills and, on an error, unlinks the copy relative to
 * that descriptor. remove first asks holds whether the file lies directly inside, while
 * removeLeftovers lists the folder through the same checked opening. Failures inside copyIn and
 * prepare travel as DropCopyError; the deleting methods report them through their results.
 */
#include "ui/popover/new_session/audio_drop_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/uuid.h"

namespace mirel::ui::popover {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

std::string reason(int error) { return std::strerror(error); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The moved-from object is left at -1, so the descriptor is closed exactly once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder's own entry, never followed: a folder of this user that no one else may write to.
void checkFolder(const fs::path& folder, const struct stat& st) {
  // A link can be seen here only because the caller used lstat; stat would describe the link's
  // target.
  if (S_ISLNK(st.st_mode)) throw DropCopyError("The drop folder " + folder.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw DropCopyError("The drop folder " + folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) throw DropCopyError("The drop folder " + folder.string() + " belongs to another user");
  // One write bit for group or others is enough to refuse: mode 0755 passes, 0775 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw DropCopyError("The drop folder " + folder.string() + " may be written by other users");
}

// The checked folder, opened without following a link in its last component.
Fd openFolder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throw DropCopyError("Cannot read the drop folder: " + reason(errno));
  checkFolder(folder, st);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw DropCopyError("Cannot open the drop folder: " + reason(errno));
  // The entry checked above is the one opened.
  struct stat opened {};
  // An inode number is unique only within one device, so both numbers must match. A difference
  // means the path was replaced between lstat and open, and the checks above were made on
  // something else.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    throw DropCopyError("The drop folder changed while it was opened");
  return fd;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // Interrupted before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      throw DropCopyError("Cannot write the copy: " + reason(errno));
    }
    // write may take less than it was given: if 1,000,000 of 1,048,576 bytes go out, the next
    // round sends the remaining 48,576.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

AudioDropFolder::AudioDropFolder(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

std::optional<fs::path> AudioDropFolder::path() const {
  if (folder_) return folder_;
  auto cache = base::paths::cacheHome();
  if (!cache) return std::nullopt;
  return *cache / "Mirel" / "AudioDrops";
}

fs::path AudioDropFolder::prepare() const {
  auto folder = path();
  if (!folder) throw DropCopyError("No cache folder is available for dropped files");
  std::error_code ec;
  // The error code is not examined, because a missing parent makes the mkdir below fail with a
  // reason of its own.
  fs::create_directories(folder->parent_path(), ec);
  // The last folder is made by mkdir, not by create_directories, so that it has no wider mode than
  // 0700 from the start. EEXIST is accepted since openFolder then judges whatever is there.
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
    throw DropCopyError("Cannot create the drop folder " + folder->string() + ": " + reason(errno));
  // Called for its checks only; the returned descriptor closes at once.
  openFolder(*folder);
  return *folder;
}

fs::path AudioDropFolder::copyIn(const fs::path& source, const std::string& extension,
                                 const std::function<void(std::uint64_t)>& chunkCopied) const {
  // Non-blocking, so that a FIFO or a device is refused at once instead of
  // waiting for a writer.
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in) throw DropCopyError("Cannot open " + source.filename().string() + ": " + reason(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw DropCopyError("Cannot read " + source.filename().string() + ": " + reason(errno));
  if (!S_ISREG(st.st_mode)) throw DropCopyError(source.filename().string() + " is not a regular file");
  // Once the source is known to be a regular file, non-blocking mode has served its purpose and is
  // switched off for the reads.
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  const fs::path folder = prepare();
  Fd dir = openFolder(folder);
  const std::string name = base::Uuid::random().toString() + "." + extension;
  // O_EXCL makes an existing name an error instead of overwriting it. Failure throws before the
  // try block, so the cleanup there only ever unlinks a file this call created.
  Fd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw DropCopyError("Cannot create the copy: " + reason(errno));
  try {
    std::vector<char> buffer(kChunkBytes);
    std::uint64_t copied = 0;
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw DropCopyError("Cannot read " + source.filename().string() + ": " + reason(errno));
      }
      if (n == 0) break;
      writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n));
      copied += static_cast<std::uint64_t>(n);
      // Reports a running total, not the chunk size: with full reads, 2,500,000 bytes give
      // 1,048,576, then 2,097,152, then 2,500,000. An exception from the callback also ends in the
      // cleanup below.
      if (chunkCopied) chunkCopied(copied);
    }
    // EINVAL means the file system cannot sync this file, which does not spoil the copy.
    if (::fsync(out.get()) != 0 && errno != EINVAL)
      throw DropCopyError("Cannot write the copy: " + reason(errno));
  } catch (...) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    throw;
  }
  return folder / name;
}

bool AudioDropFolder::holds(const fs::path& file) const {
  auto folder = path();
  if (!folder || file.filename().empty()) return false;
  std::error_code a, b;
  // Only the parent is resolved, so the file itself may be missing, and a link inside the folder
  // counts as the link, not its target.
  const auto parent = fs::canonical(fs::absolute(file).parent_path(), a);
  const auto own = fs::canonical(*folder, b);
  return !a && !b && parent == own;
}

bool AudioDropFolder::remove(const fs::path& file) const {
  if (!holds(file)) return false;
  return ::unlink(file.c_str()) == 0;
}

std::size_t AudioDropFolder::removeLeftovers() const {
  auto folder = path();
  if (!folder) return 0;
  std::size_t removed = 0;
  try {
    Fd dir = openFolder(*folder);
    // closedir closes the descriptor the listing was given, so it gets a duplicate and dir stays
    // usable for the calls below.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return 0;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        names.push_back(name);
    }
    ::closedir(listing);
    // Names are collected first so that the folder is not changed while readdir walks it.
    for (const auto& name : names)
      if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  } catch (const DropCopyError&) {
    // Only openFolder throws this error here, so the count is still 0.
    return removed;
  }
  return removed;
}

}  // namespace mirel::ui::popover
