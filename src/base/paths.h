#pragma once
// Where the application keeps its files, worked out from the environment on
// every call. A relative XDG_* value is ignored (the XDG rule); with neither
// the XDG variable nor HOME a folder is unavailable (nullopt), never "/".
#include <filesystem>
#include <optional>

namespace mirel::base::paths {

std::optional<std::filesystem::path> homeDirectory();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> dataHome();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> configHome();
// $XDG_CACHE_HOME, else $HOME/.cache.
std::optional<std::filesystem::path> cacheHome();

// <dataHome>/Mirel: sessions, voice profiles, models. Not created here.
std::optional<std::filesystem::path> applicationDataDirectory();
// <configHome>/Mirel: settings.json.
std::optional<std::filesystem::path> configDirectory();
// The model hub's shared cache: $HF_HOME/hub, else <cacheHome>/huggingface/hub.
std::optional<std::filesystem::path> hubCacheDirectory();

}  // namespace mirel::base::paths
