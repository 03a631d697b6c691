#include "platform/media/libav_support.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/logging.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace mirel::platform::media::detail {

std::string libavErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof(text)) < 0) std::snprintf(text, sizeof(text), "error %d", code);
  return text;
}

namespace {

void forwardLibavLine(void* avcl, int level, const char* fmt, va_list args) {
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

}  // namespace mirel::platform::media::detail
