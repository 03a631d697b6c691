#pragma once
// One step of a model download: the object of every
// com.velkor.mirel.modelDownloadStateDidChange event.
#include <optional>
#include <string>
#include <string_view>

namespace mirel::transcription {

struct ModelDownloadState {
  enum class Phase { started, progress, finished, failed };

  std::string modelId;
  double progress = 0;
  std::string status;
  Phase phase = Phase::started;
  std::optional<std::string> errorDescription;
  bool isCancelled = false;

  friend bool operator==(const ModelDownloadState&, const ModelDownloadState&) = default;
};

std::string_view rawValue(ModelDownloadState::Phase phase);
std::optional<ModelDownloadState::Phase> downloadPhaseFromRawValue(std::string_view raw);

// "Downloading <name>... <percent>%", percent truncated toward zero.
std::string downloadingStatus(std::string_view name, double progress);

}  // namespace mirel::transcription
