#pragma once
// Shared by the FFmpeg wrappers of this folder; nothing above platform/ sees it.
#include <string>

namespace mirel::platform::media::detail {

// av_strerror as a string ("Invalid data found when processing input").
std::string libavErrorText(int code);

// Sends libav's own log lines to the "FFmpeg" category at debug level instead
// of stderr. Idempotent and thread-safe.
void routeLibavLogs();

}  // namespace mirel::platform::media::detail
