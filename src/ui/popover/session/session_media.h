#pragma once
// The media paths a session file names (its movie, videos folder and
// screenshots folder) are acted on only inside the session's own folder,
// `<sessions>/<UUID>/`, after every link is resolved: a file edited to name
// another place offers nothing and opens nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "session/session.h"
#include "ui/popover/session/session_menu.h"

namespace mirel::ui::popover {

// The canonical form of `stored` when it lies inside `sessionFolder`.
std::optional<std::filesystem::path> confinedPath(const std::filesystem::path& sessionFolder,
                                                  const std::string& stored);

struct SessionMedia {
  SessionMenuFacts::Video video = SessionMenuFacts::Video::none;
  bool screenshots = false;
};

// Which media items the menus offer. `refused` hears each stored path that
// lies outside the session folder. No sessions folder: none.
SessionMedia sessionMedia(const session::Session& session, const std::optional<std::filesystem::path>& sessionsFolder,
                          const std::function<void(const std::string&)>& refused);

}  // namespace mirel::ui::popover
