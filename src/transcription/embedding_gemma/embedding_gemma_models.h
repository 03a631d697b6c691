#pragma once
// The manifest that describes the EmbeddingGemma model folder: every file
// with its size, SHA-256 and source path below the download host.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::transcription::EmbeddingGemmaModels {

struct Manifest {
  struct File {
    std::string path;    // below the model folder
    std::uint64_t size;  // bytes
    std::string sha256;  // 64 lower-case hex digits, compared exactly
    std::string url;     // below the download base URL

    // The file at folder/path exists with exactly `size` bytes.
    bool hasExpectedSize(const std::filesystem::path& folder) const;
  };

  std::int64_t version = 0;
  std::vector<File> files;

  // Decodes the JSON (every key required, others ignored); throws the JSON
  // library's error for anything else, and
  // TranscriptionEngineError::downloadFailed("EG2 manifest lists an unsafe
  // path: ...") for a path or url that could leave its folder or host.
  static Manifest decode(std::string_view json);
};

}  // namespace mirel::transcription::EmbeddingGemmaModels
