/*
 * Writes preview audio to uniquely named files inside one private folder per process.
 * writeTrimPreview asks trimPreviewFolder for the folder, which is created on the first call, then
 * creates a file there, writes all the bytes and returns its path. Failures throw, and a file that
 * was only partly written is unlinked first.
 */
#include "ui/settings/trim_preview_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace mirel::ui::settings {

namespace fs = std::filesystem;

namespace {

fs::path baseFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    std::error_code ec;
    // Relative paths and values that are not existing directories are passed over; the error_code
    // overload reports failure as false and does not throw.
    if (value && *value == '/' && fs::is_directory(value, ec)) return value;
  }
  return "/tmp";
}

struct PrivateFolder {
  fs::path path;
  PrivateFolder() {
    std::string pattern = (baseFolder() / "mirel-trim-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder 0700 and never reuses an existing name.
    if (!::mkdtemp(buffer.data())) {
      throw std::runtime_error(std::string("Could not create a private folder for previews: ") + std::strerror(errno));
    }
    path = buffer.data();
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// If the constructor throws, the static stays uninitialised and the next call tries again.
const fs::path& trimPreviewFolder() {
  // Made on first use, removed when the process exits normally.
  static const PrivateFolder folder;
  return folder.path;
}

fs::path writeTrimPreview(const base::Uuid& profileId, const std::string& bytes) {
  std::string pattern = (trimPreviewFolder() / ("trim_preview_" + profileId.toString() + "_XXXXXX.wav")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // The 4 is the length of ".wav", the suffix mkstemps leaves alone after the X's.
  const int fd = ::mkstemps(buffer.data(), 4);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  const fs::path file = buffer.data();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(file.c_str());
      throw std::runtime_error(std::strerror(error));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A delayed write error can surface only here, so a failed close also discards the file.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(file.c_str());
    throw std::runtime_error(std::strerror(error));
  }
  return file;
}

}  // namespace mirel::ui::settings
