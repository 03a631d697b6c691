#include "screen/interrupted_movies.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "base/logging.h"
#include "platform/media/movie_writer.h"
#include "screen/numbered_files.h"

namespace mirel::screen {

namespace fs = std::filesystem;

namespace {

bool isTemporaryMovie(const std::string& name) {
  return name.starts_with(".recording_") && name.find(".mp4.tmp-") != std::string::npos;
}

}  // namespace

bool folderHoldsMovie(const fs::path& folder) {
  return highestNumber(folderNames(folder), "recording_", ".mp4") > 0;
}

std::vector<RecoveredMovie> recoverInterruptedMovies(const fs::path& sessionsFolder) {
  static const base::Logger log{"ScreenRecordingManager"};
  std::vector<RecoveredMovie> recovered;
  std::error_code ec;
  for (fs::directory_iterator session(sessionsFolder, ec); !ec && session != fs::directory_iterator();
       session.increment(ec)) {
    const auto id = base::Uuid::parse(session->path().filename().string());
    if (!id) continue;
    const fs::path folder = session->path() / "videos";
    std::vector<std::string> names = folderNames(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!isTemporaryMovie(name)) continue;
      const fs::path temporary = folder / name;
      const fs::path movie =
          folder / numberedName("recording_", highestNumber(folderNames(folder), "recording_", ".mp4") + 1, ".mp4");
      try {
        if (platform::media::finishInterruptedMovie(temporary, movie)) {
          log.info("Recovered an interrupted screen recording: %s", movie);
          recovered.push_back({*id, movie, folder});
        } else {
          std::error_code ignored;
          fs::remove(temporary, ignored);
        }
      } catch (const std::exception& e) {
        log.error("Failed to recover screen recording %s: %s", temporary, e.what());
      }
    }
  }
  return recovered;
}

}  // namespace mirel::screen
