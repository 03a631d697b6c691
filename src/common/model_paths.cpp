/*
 * Resolves a model identifier to a folder on disk in three steps: the application data folder, the
 * models folder beneath it, then the entries of that folder. An empty result at one step ends the
 * search, so a missing data folder and a model that is not installed look the same to the caller.
 */
#include "common/model_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/logging.h"
#include "base/paths.h"

namespace mirel::common::ModelPaths {

namespace fs = std::filesystem;

namespace {

const base::Logger& logger() {
  static const base::Logger log{"ModelPaths"};
  return log;
}

bool matches(std::string_view name, std::string_view modelId,
             std::optional<std::string_view> variant) {
  // The dash ties the match to a whole last part of the name: "small" accepts "whisper-small" but
  // neither "whispersmall" nor "whisper-small.en".
  const std::string dashId = "-" + std::string(modelId);
  return name.ends_with(dashId) || name == modelId || (variant && name == *variant);
}

// All names directly inside `dir`, or the error that stopped the listing; a
// listing that breaks off half way counts as failed, not as a shorter list.
std::optional<std::vector<std::string>> listNames(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  while (it != fs::directory_iterator()) {
    names.push_back(it->path().filename().string());
    // The loop's ++ would throw on failure. A failed increment also leaves the end iterator, so ec
    // must be tested before the loop condition takes that for a complete listing.
    it.increment(ec);
    if (ec) return std::nullopt;
  }
  return names;
}

}  // namespace

std::optional<fs::path> appSupportDirectory() {
  return base::paths::applicationDataDirectory();
}

std::optional<fs::path> whisperModelsDirectory() {
  auto base = appSupportDirectory();
  if (!base) return std::nullopt;
  return *base / "models" / fs::path(std::string(kWhisperModelRepository));
}

std::optional<fs::path> installedWhisperModelFolder(std::string_view modelId,
                                                    std::optional<std::string_view> variant) {
  auto dir = whisperModelsDirectory();
  if (!dir) return std::nullopt;

  std::error_code ec;
  // A models folder that does not exist yet is an ordinary state and is not logged.
  if (!fs::exists(*dir, ec)) return std::nullopt;

  auto names = listNames(*dir, ec);
  if (!names) {
    logger().error("Failed to read model directory at %s: %s", dir->string(), ec.message());
    return std::nullopt;
  }

  for (const auto& name : *names) {
    if (!matches(name, modelId, variant)) continue;
    fs::path entry = *dir / name;
    std::error_code configEc;
    // A matching folder without config.json is passed over and the search goes on. The separate
    // error code makes a failed check count as absent for this entry alone.
    if (fs::exists(entry / "config.json", configEc)) return entry;
  }
  return std::nullopt;
}

}  // namespace mirel::common::ModelPaths
