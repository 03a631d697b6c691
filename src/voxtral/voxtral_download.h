#pragma once
// Fetches a Voxtral repository ("*.safetensors" and "*.json" at "main") into
// the model-hub cache and returns its snapshot folder, falling back to a
// cached copy (judged by its config.json) when the hub wants authorisation or
// cannot be reached. The default repository gets the "voxtral" licence
// documents in <folder>/ModelLicenses, in every path.
//
//   fs::path folder = downloadVoxtralModel(std::string(common::ModelPaths::kVoxtralModelRepository),
//                                          std::nullopt, onProgress, stop);
//
// Failures: TranscriptionEngineError::downloadFailed with the reason; in a
// fallback, the licence installer's own error; cancellation:
// base::TaskCancelled. Blocking: run on a pool task.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "hub/hub_client.h"

namespace mirel::voxtral {

// `downloadBase` replaces the hub cache folder; `hubOptions` carries the
// transfer settings (and, for tests, the endpoint).
std::filesystem::path downloadVoxtralModel(const std::string& repoId,
                                           const std::optional<std::filesystem::path>& downloadBase,
                                           hub::ProgressCallback progressHandler, std::stop_token stop = {},
                                           hub::HubOptions hubOptions = {});

}  // namespace mirel::voxtral
