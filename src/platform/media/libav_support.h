#pragma once
// Shared by the FFmpeg wrappers of this folder; nothing above platform/ sees it.
#include <filesystem>
#include <string>

namespace mirel::platform::media::detail {

// av_strerror as a string ("Invalid data found when processing input").
std::string libavErrorText(int code);

// Sends libav's own log lines to the "FFmpeg" category at debug level instead
// of stderr. Idempotent and thread-safe.
void routeLibavLogs();

// ".<name>.tmp-<random hex>" made empty in `folder`: a folder scan for
// "*.m4a" or "recording_*.mp4" never sees it. 0644 less the umask, like every
// other file the application writes. Throws MediaError.
std::filesystem::path createTemporaryFile(const std::filesystem::path& folder, const std::string& name);

// Durable before it becomes visible under its real name: fsync, then rename.
// Throws MediaError.
void syncAndRename(const std::filesystem::path& temporary, const std::filesystem::path& destination);

}  // namespace mirel::platform::media::detail
