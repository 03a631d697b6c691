#pragma once
// The tiny 6-bit Voxtral checkpoint as the default repository's snapshot in
// the hub cache under XDG_CACHE_HOME, so engines load it by the real road
// with the hub offline (HF_HUB_OFFLINE=1), licences from the source tree.
//
//   test::ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
//   auto folder = cacheTinyVoxtral();                 // once per process
#include <filesystem>
#include <string>

#include "common/model_licenses.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"

namespace mirel::test {

inline const std::string kVoxtralRepoFolder = "models--mlx-community--Voxtral-Mini-4B-Realtime-6bit";
inline const std::string kTinyVoxtralCommit = "5eed0000000000000000000000000000000000ab";

inline std::filesystem::path hubCacheRoot() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  return std::filesystem::path(cache ? cache : "/nonexistent") / "huggingface" / "hub";
}

// Writes the snapshot (and refs/main) when it is not there yet. Seed 5's
// greedy decode accepts text tokens when streamed (many seeds only ever
// repeat the streaming pad, which the stream never penalises).
inline std::filesystem::path cacheTinyVoxtral(std::uint64_t seed = 5) {
  common::ModelLicenses::setLicenseDirectoryOverride(std::filesystem::path(MIREL_LICENSE_SOURCE_DIR));
  const auto repo = hubCacheRoot() / kVoxtralRepoFolder;
  const auto snapshot = repo / "snapshots" / kTinyVoxtralCommit;
  if (!std::filesystem::exists(snapshot / "config.json")) {
    TinyVoxtralOptions options = tinyVoxtralModel();
    options.weights->seed = seed;
    writeTinyVoxtral(snapshot, options);
    writeFile(repo / "refs" / "main", kTinyVoxtralCommit);
  }
  return snapshot;
}

inline void removeCachedVoxtral() { std::filesystem::remove_all(hubCacheRoot() / kVoxtralRepoFolder); }

}  // namespace mirel::test
