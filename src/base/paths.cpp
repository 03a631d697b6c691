#include "base/paths.h"

#include <cstdlib>

namespace mirel::base::paths {

namespace {

constexpr const char* kAppFolder = "Mirel";

// An environment value usable as a base folder: set, non-empty and absolute.
// Relative values are ignored so that a stray "XDG_CONFIG_HOME=config" never
// scatters files relative to whatever the working directory happens to be.
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdgHome(const char* variable, const char* underHome) {
  if (auto p = absoluteEnv(variable)) return p;
  if (auto home = homeDirectory()) return *home / underHome;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory() { return absoluteEnv("HOME"); }

std::optional<std::filesystem::path> dataHome() { return xdgHome("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> configHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> cacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> applicationDataDirectory() {
  if (auto base = dataHome()) return *base / kAppFolder;
  return std::nullopt;
}

std::optional<std::filesystem::path> configDirectory() {
  if (auto base = configHome()) return *base / kAppFolder;
  return std::nullopt;
}

std::optional<std::filesystem::path> hubCacheDirectory() {
  if (auto hf = absoluteEnv("HF_HOME")) return *hf / "hub";
  if (auto cache = cacheHome()) return *cache / "huggingface" / "hub";
  return std::nullopt;
}

}  // namespace mirel::base::paths
