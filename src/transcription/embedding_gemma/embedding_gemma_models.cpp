/*
 * Decodes the manifest and checks each entry before it is added, so a returned Manifest holds only
 * paths and URLs that passed the relative-path check. The download joins them to its folder and
 * base URL without checking again.
 */
#include "transcription/embedding_gemma/embedding_gemma_models.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "hub/file_transfer.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription::EmbeddingGemmaModels {

namespace fs = std::filesystem;

namespace {

// A source path below the base URL: relative, no scheme, no "..".
bool isSafeUrl(const std::string& url) {
  if (!hub::FileTransfer::isSafeRelativePath(url)) return false;
  const auto firstPart = url.substr(0, url.find('/'));
  return firstPart.find(':') == std::string::npos;
}

}  // namespace

bool Manifest::File::hasExpectedSize(const fs::path& folder) const {
  // Errors such as a missing file go into ec and become false, so a caller can probe a partial
  // folder without catching exceptions.
  std::error_code ec;
  const auto status = fs::status(folder / path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto bytes = fs::file_size(folder / path, ec);
  return !ec && bytes == size;
}

Manifest Manifest::decode(std::string_view json) {
  const auto root = nlohmann::json::parse(json);
  Manifest manifest;
  manifest.version = root.at("version").get<std::int64_t>();
  for (const auto& entry : root.at("files")) {
    const auto& size = entry.at("size");
    // The JSON library would convert -1 or 1.5 to an unsigned integer without complaint, so the
    // stored number type is checked before get.
    if (!size.is_number_unsigned()) throw std::invalid_argument("EG2 manifest: a size is not a whole number of bytes");
    File file{entry.at("path").get<std::string>(), size.get<std::uint64_t>(),
              entry.at("sha256").get<std::string>(), entry.at("url").get<std::string>()};
    if (!hub::FileTransfer::isSafeRelativePath(file.path)) {
      throw TranscriptionEngineError::downloadFailed("EG2 manifest lists an unsafe path: " + file.path);
    }
    if (!isSafeUrl(file.url)) {
      throw TranscriptionEngineError::downloadFailed("EG2 manifest lists an unsafe path: " + file.url);
    }
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

}  // namespace mirel::transcription::EmbeddingGemmaModels
