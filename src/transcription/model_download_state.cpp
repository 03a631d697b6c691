/*
 * Turns download phases into raw strings and back through one shared table, and words the status
 * line of a running download.
 */
#include "transcription/model_download_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace mirel::transcription {

namespace {
// Both lookups walk this table, so a new phase needs a row here and a larger count.
constexpr std::array<std::pair<ModelDownloadState::Phase, std::string_view>, 4> kPhases = {{
    {ModelDownloadState::Phase::started, "started"},
    {ModelDownloadState::Phase::progress, "progress"},
    {ModelDownloadState::Phase::finished, "finished"},
    {ModelDownloadState::Phase::failed, "failed"},
}};
}  // namespace

std::string_view rawValue(ModelDownloadState::Phase phase) {
  for (const auto& [p, raw] : kPhases) {
    if (p == phase) return raw;
  }
  // Reached only by a value without a row in the table.
  return "failed";
}

std::optional<ModelDownloadState::Phase> downloadPhaseFromRawValue(std::string_view raw) {
  for (const auto& [p, value] : kPhases) {
    if (value == raw) return p;
  }
  return std::nullopt;
}

std::string downloadingStatus(std::string_view name, double progress) {
  // NaN would slip through clamp's comparisons, so it counts as 0, and so do the infinities.
  const double clamped = std::clamp(std::isfinite(progress) ? progress : 0.0, 0.0, 1.0);
  // 0.999 shows as 99%, not 100%.
  const auto percent = static_cast<long>(std::trunc(clamped * 100.0));
  return "Downloading " + std::string(name) + "... " + std::to_string(percent) + "%";
}

}  // namespace mirel::transcription
