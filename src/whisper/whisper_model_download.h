#pragma once
// Fetches a Whisper model by variant from the model hub into the application
// data folder, ready for the engine: config.json, the MLX weights and the
// tokenizer files side by side.
//
//   WhisperModelDownloader downloader;
//   auto folder = downloader.download({.variant = "base", .downloadBase = appData,
//                                      .progress = onProgress, .stop = stop});
//
// Built-in variants come from the table in whisper_variants.h and land in
// <downloadBase>/models/<ModelPaths::kWhisperModelRepository>/<variant>/.
// A custom repository lands in <downloadBase>/models/<repository>/<variant>/:
// the repository's <variant>/ folder when it holds config.json, else the whole
// repository when config.json is at its root; without tokenizer files it gets
// the table's tokenizer for its n_vocab. Files gather in a staging folder that
// is renamed into place only when complete, so an interrupted download never
// leaves a folder that counts as installed. Blocking: run on a pool task.
// Cancellation throws base::TaskCancelled; hub failures are hub::HubError.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "hub/hub_client.h"

namespace mirel::whisper {

// A request we refuse before any transfer, or a repository that holds no model.
class WhisperDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WhisperDownloadRequest {
  std::string variant;
  std::optional<std::filesystem::path> downloadBase;
  // A custom model's repository ("owner/name"); none: the built-in table.
  std::optional<std::string> repository;
  std::string revision = "main";
  // Completed fraction of all bytes, at most about ten times a second.
  std::function<void(double)> progress;
  std::stop_token stop;
};

class WhisperModelDownloader {
 public:
  explicit WhisperModelDownloader(hub::HubOptions options = {});

  std::filesystem::path download(const WhisperDownloadRequest& request) const;

  // A variant a user typed: relative, "/"-separated, no ".", ".." or empty
  // parts, no "\".
  static bool isValidVariant(const std::string& variant);

 private:
  std::filesystem::path downloadBuiltIn(const WhisperDownloadRequest& request,
                                        const std::filesystem::path& base) const;
  std::filesystem::path downloadCustom(const WhisperDownloadRequest& request,
                                       const std::filesystem::path& base) const;

  hub::HubClient hub_;
};

}  // namespace mirel::whisper
