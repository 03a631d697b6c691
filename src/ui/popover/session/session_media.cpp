/*
 * Decides which of a session's stored media paths the menus may offer. sessionMedia forms the
 * session's own folder from the sessions folder and the id, passes stored paths through
 * confinedPath, and looks for a movie in the videos folder only once that folder has passed. A
 * stored videos folder shuts out the single movie file, even when the folder is refused or holds
 * no movie.
 */
#include "ui/popover/session/session_media.h"

namespace mirel::ui::popover {

namespace fs = std::filesystem;

std::optional<fs::path> confinedPath(const fs::path& sessionFolder, const std::string& stored) {
  const fs::path path(stored);
  if (stored.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(sessionFolder, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  // Compares whole path parts: from /s/A, the target /s/A/v gives "v" but /s/AB gives "../AB",
  // which a plain text prefix test would let through.
  const fs::path relative = target.lexically_relative(base);
  // The folder itself is not inside it.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return target;
}

namespace {

// Whether the folder can be listed, and then whether it holds a movie.
std::optional<bool> holdsMovie(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    if (entry.path().extension() == ".mp4") return true;
  }
  return false;
}

}  // namespace

SessionMedia sessionMedia(const session::Session& s, const std::optional<fs::path>& sessionsFolder,
                          const std::function<void(const std::string&)>& refused) {
  SessionMedia media;
  if (!sessionsFolder) return media;
  const fs::path own = *sessionsFolder / s.id.toString();
  const auto check = [&](const std::optional<std::string>& stored) -> std::optional<fs::path> {
    if (!stored) return std::nullopt;
    auto path = confinedPath(own, *stored);
    // An unset path has already returned above, so it is not reported; the callback itself may be
    // empty.
    if (!path && refused) refused(*stored);
    return path;
  };
  using Video = SessionMenuFacts::Video;
  if (s.videoFolderPath) {
    if (const auto folder = check(s.videoFolderPath)) {
      const auto movie = holdsMovie(*folder);
      // An unlistable folder counts the movie path; the folder still wins.
      if (movie ? *movie : s.videoFilePath.has_value()) media.video = Video::folder;
    }
  } else if (s.videoFilePath && check(s.videoFilePath)) {
    media.video = Video::file;
  }
  media.screenshots = check(s.screenshotFolderPath).has_value();
  return media;
}

}  // namespace mirel::ui::popover
