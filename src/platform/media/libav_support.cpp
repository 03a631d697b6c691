/*
 * Gives the FFmpeg wrappers readable error texts, one process-wide log callback and the two halves
 * of writing a file under a hidden name. createTemporaryFile reserves that name with an empty
 * file; once the caller has filled and closed it, syncAndRename flushes it and puts it at its
 * destination.
 */
#include "platform/media/libav_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "base/logging.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace mirel::platform::media::detail {

std::string libavErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative result means libav has no text for the code, so its number is shown instead.
  if (av_strerror(code, text, sizeof(text)) < 0) std::snprintf(text, sizeof(text), "error %d", code);
  return text;
}

namespace {

void forwardLibavLine(void* avcl, int level, const char* fmt, va_list args) {
  // Installing a callback replaces libav's default one, level check included; a higher number is
  // less severe.
  if (level > av_log_get_level()) return;
  static const base::Logger log{"FFmpeg"};
  char line[1024];
  int printPrefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof(line), &printPrefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) log.debug("%s", text);
}

}  // namespace

void routeLibavLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(forwardLibavLine);
  });
}

std::filesystem::path createTemporaryFile(const std::filesystem::path& folder, const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(random()));
    std::filesystem::path candidate = folder / ("." + name + ".tmp-" + suffix);
    // O_EXCL fails on an existing name, so two writers can't get the same file.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a name collision is worth another draw; after attempts 0 to 16, 17 in all, that gives
    // up too.
    if (errno != EEXIST || attempt >= 16)
      throw MediaError("Could not create a file in " + folder.string() + ": " + std::strerror(errno));
  }
}

void syncAndRename(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // close() may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw MediaError("Could not sync " + name + ": " + std::strerror(err));
  }
  ::close(fd);
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    throw MediaError("Could not move " + name + " into place: " + std::strerror(errno));
}

}  // namespace mirel::platform::media::detail
