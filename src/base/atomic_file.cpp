/*
 * Replaces whole files through a temporary and a rename, reads files under a type and size check,
 * and sweeps up temporaries left by interrupted writes. A write creates the temporary, sets its
 * permissions, fills, flushes and closes it, then renames it; the TempFile guard unlinks it if a
 * step throws. The sweep recognises leftovers by the name pattern the write uses, so the two must
 * change together. The injected fault is process-wide state that the write consults at four of its
 * steps.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/logging.h"

namespace mirel::base {

namespace {

const Logger& logger() {
  static const Logger instance{"AtomicFile"};
  return instance;
}

// -1: no fault; otherwise the AtomicWriteStage value.
std::atomic<int> injectedFault{-1};

// True (with errno = EIO) when tests asked this step to fail.
bool faultInjected(AtomicWriteStage stage) {
  // Relaxed order is enough, as the flag publishes no other data.
  if (injectedFault.load(std::memory_order_relaxed) != static_cast<int>(stage)) return false;
  errno = EIO;
  return true;
}

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& target) {
  throw std::system_error(error, std::generic_category(), what + " " + target.string());
}

std::string randomSuffix() {
  unsigned char raw[6];
  std::size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop carries
  // on from what is filled.
  while (filled < sizeof raw) {
    const ssize_t n = getrandom(raw + filled, sizeof raw - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom failed for a temporary file name");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : raw) {
    // High half first: 0xA7 becomes "a7". Six bytes give 12 digits, above the 8 that
    // removeStaleTemporaries requires.
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// Closes on scope exit and unlinks the temporary unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    closeFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int closeFd() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Forgotten even when close fails: Linux frees the number anyway, and a second close could hit
    // a descriptor another thread has just been given.
    fd_ = -1;
    return rc;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

void setAtomicWriteFaultForTesting(std::optional<AtomicWriteStage> stage) {
  injectedFault.store(stage ? static_cast<int>(*stage) : -1);
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  // A bare name such as "a.json" has no parent path. The temporary must share the target's folder,
  // because rename cannot cross file systems.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // Keep the temporary's name under NAME_MAX even for long target names.
  const std::string name = target.filename().string().substr(0, 200);
  if (name.empty()) fail(EINVAL, "no file name in", target);

  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;

  int fd = -1;
  std::filesystem::path tempPath;
  // Only a name collision (EEXIST) leads to another try; any other error leaves the loop with
  // errno intact for fail. O_EXCL ensures that an existing file is never opened and overwritten.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tempPath = folder / ("." + name + ".tmp-" + randomSuffix());
    if (faultInjected(AtomicWriteStage::open)) break;
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(errno, "cannot create a temporary file to write", target);
  // From here on, every throw closes the descriptor and unlinks the temporary.
  TempFile temp(fd, tempPath);

  // Done while the file is still empty, so the new bytes never sit under wider permissions than
  // the old file had. The mask drops the file type bits: 0100644 becomes 0644. Unlike the mode
  // given to open, fchmod ignores the umask.
  if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0)
    fail(errno, "cannot copy the permissions of", target);

  if (faultInjected(AtomicWriteStage::write)) fail(errno, "cannot write", target);
  std::size_t written = 0;
  // write may accept only part of the buffer, so each pass continues after the bytes already
  // taken. Empty input skips the loop and yields an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", target);
    }
    written += static_cast<std::size_t>(n);
  }

  // The flush must come before the rename; otherwise a power cut could leave the target's name on
  // a file whose data never reached the disk.
  if (faultInjected(AtomicWriteStage::sync) || ::fsync(fd) != 0) fail(errno, "cannot flush", target);
  // Some file systems report a delayed write error only at close, so it is checked while the old
  // file is still in place.
  if (temp.closeFd() != 0) fail(errno, "cannot close the temporary file for", target);

  if (faultInjected(AtomicWriteStage::rename) || ::rename(tempPath.c_str(), target.c_str()) != 0)
    fail(errno, "cannot rename the temporary file over", target);
  temp.release();

  // The new bytes are in place; a failed folder flush only weakens durability
  // across a power cut, so it is logged rather than reported as a failed write.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || ::fsync(dirFd) != 0) {
    const int error = errno;
    // fsync gives EINVAL where the file system cannot sync a folder, which is no news worth
    // logging.
    if (error != EINVAL)
      logger().warning("Could not flush folder %s after writing %s: %s", folder, target.filename(),
                  std::generic_category().message(error));
  }
  if (dirFd >= 0) ::close(dirFd);
}

FileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileRead result;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    result.error = errno;
    result.status = result.error == ENOENT ? FileRead::Status::missing : FileRead::Status::failed;
    return result;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // The status keeps its default, failed.
    result.error = errno;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.status = FileRead::Status::notRegular;
    return result;
  }
  // Refuses an oversized file before any memory is reserved for it; the negative test must precede
  // the cast to unsigned.
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    result.status = FileRead::Status::tooLarge;
    return result;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  // Reads to the end of the file and takes st_size only as a hint: files under /proc, for
  // instance, are regular but report size 0.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      result.status = FileRead::Status::tooLarge;
      return result;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  result.status = FileRead::Status::ok;
  // Handed over only after the end was reached, so a failed read never exposes partial content.
  result.bytes = std::move(bytes);
  return result;
}

std::string FileRead::describe(std::size_t maxBytes) const {
  switch (status) {
    case Status::ok: return "read";
    case Status::notRegular: return "not a regular file";
    case Status::tooLarge: return "larger than " + std::to_string(maxBytes) + " bytes";
    case Status::missing:
    case Status::failed: break;
  }
  return std::generic_category().message(error ? error : EIO);
}

std::vector<std::string> removeStaleTemporaries(const std::filesystem::path& folder,
                                                const std::function<bool(std::string_view target)>& ownsTarget,
                                                std::chrono::system_clock::time_point before) {
  std::vector<std::string> removed;
  std::error_code ec;
  // An error from opening or advancing the iterator ends the sweep quietly, with the names removed
  // so far returned.
  for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != '.') continue;
    // The last marker counts, as a target's own name may contain ".tmp-". In
    // ".a.json.tmp-0123456789ab" it is at 7, so the target is the 6 characters from index 1,
    // "a.json".
    const auto marker = name.rfind(".tmp-");
    if (marker == std::string::npos || marker <= 1) continue;
    const std::string_view suffix = std::string_view(name).substr(marker + 5);
    if (suffix.size() < 8 || suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // For a long target this is the name as writeFileAtomically shortened it, at most 200 bytes.
    if (!ownsTarget(std::string_view(name).substr(1, marker - 1))) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is skipped whatever it points to.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (changed >= before) continue;  // a write of this process may still be under way
    std::error_code removeError;
    if (std::filesystem::remove(it->path(), removeError)) removed.push_back(name);
  }
  return removed;
}

namespace {
// Set during static initialisation, before main runs and before any write.
const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
}  // namespace

std::chrono::system_clock::time_point processStartTime() { return startedAt; }

std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
  auto read = readRegularFile(path, std::numeric_limits<std::size_t>::max());
  if (read.status != FileRead::Status::ok) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace mirel::base
