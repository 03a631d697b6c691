#pragma once
// The diarization toolkit on sherpa-onnx: pyannote segmentation plus a
// speaker-embedding model, fetched from the model hub into
// <data folder>/models/speaker-diarization/ and loaded only when each file
// has its pinned SHA-256 (the toolkit ends the process on a malformed model).
//
//   auto toolkit = makeSherpaToolkit({});           // the pinned table, HF_ENDPOINT
//   auto offline = toolkit->prepareOffline(config);  // downloads, verifies, loads
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub_client.h"
#include "speakers/diarization_toolkit.h"

namespace mirel::speakers {

// One model file: where it comes from and what it must be.
struct SpeakerModelFile {
  std::string repository;
  std::string commit;
  std::string path;    // inside the repository
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string fileName;  // inside the model folder
};

// The pinned segmentation and embedding models, in that order.
const std::vector<SpeakerModelFile>& speakerModelFiles();

struct SherpaToolkitOptions {
  // Empty: the pinned table. Exactly two files: segmentation, embedding.
  std::vector<SpeakerModelFile> files;
  // None: <data folder>/models/speaker-diarization (none without a data folder).
  std::optional<std::filesystem::path> folder;
  hub::HubOptions hub;
  // ONNX Runtime threads per model; 0: up to four, by the cores.
  int numThreads = 0;
};

std::unique_ptr<DiarizationToolkit> makeSherpaToolkit(SherpaToolkitOptions options);

// Most seconds of one speaker's audio that go into its embedding.
inline constexpr double kMaxEmbeddingSeconds = 30.0;

}  // namespace mirel::speakers
