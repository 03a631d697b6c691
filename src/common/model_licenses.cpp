/*
 * Maps models to their licence documents and copies those documents beside a downloaded model. A
 * model id leads to an entry of the fixed table, and the entry's id leads to its document list.
 * Each listed document is read from the licence folder, compared with the copy already in place
 * and written only if they differ. The licence folder is looked up afresh for each installation,
 * and an override, the only state that changes here, comes before the search on disk.
 */
#include "common/model_licenses.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/atomic_file.h"

#ifndef MIREL_RESOURCES_SOURCE_DIR
#define MIREL_RESOURCES_SOURCE_DIR ""
#endif

namespace mirel::common::ModelLicenses {

namespace fs = std::filesystem;

namespace {

// Far above any licence text; a link to a device is never read.
constexpr std::size_t kMaxLicenseDocumentBytes = 16u << 20;

// Fields are filled by position: id, name, license, attribution, modelIDs, repositories,
// documents. The two sets have the same type, so swapping them would still compile but break the
// lookup by model. Keep ids unique and give each model id to one entry, because both lookups stop
// at the first match. Every document named must exist in the licence folder, or installing that
// entry fails when it gets there.
std::vector<Entry> makeEntries() {
  return {
      {"whisper",
       "Whisper",
       "MIT",
       "OpenAI; MLX conversions by mlx-community. Mirel does not modify these weights.",
       {"tiny", "base", "small", "medium", "large-v3", "small.en", "large-v3-v20240930",
        "large-v3-v20240930_626MB", "large-v3-v20240930_turbo_632MB"},
       {"mlx-community/whisper-tiny-mlx", "mlx-community/whisper-base-mlx", "mlx-community/whisper-small-mlx",
        "mlx-community/whisper-medium-mlx", "mlx-community/whisper-large-v3-mlx",
        "mlx-community/whisper-small.en-mlx", "mlx-community/whisper-large-v3-turbo",
        "mlx-community/whisper-large-v3-mlx-4bit", "mlx-community/whisper-large-v3-turbo-q4"},
       {"Whisper-NOTICE.txt", "Whisper-MIT.txt", "Argmax-MIT.txt", "Whisper-Model-Card.txt"}},
      {"distil-whisper",
       "Distil-Whisper",
       "MIT",
       "OpenAI and Hugging Face; distilled by Hugging Face and converted to MLX by mlx-community.",
       {"distil-large-v3_594MB"},
       {"mlx-community/distil-whisper-large-v3"},
       {"Whisper-NOTICE.txt", "Distil-Whisper-MIT.txt", "Whisper-MIT.txt", "Argmax-MIT.txt",
        "Distil-Whisper-Model-Card.txt"}},
      {"embedding-gemma",
       "Embedding Gemma Transcribe",
       "Apache-2.0; Gemma use policy",
       "Google DeepMind made the EmbeddingGemma model; the model provider behind the EmbeddingGemma download "
       "host supplied the speech reader, the punctuation model, the fine-tuning and the Core ML conversion. "
       "Mirel's integration is independent, and the downloaded weights are unchanged.",
       {"embedding-gemma"},
       {"google/embeddinggemma-2"},
       {"EG2-NOTICE.txt", "Apache-2.0.txt", "Gemma-Prohibited-Use-Policy.txt", "EmbeddingGemma-Model-Card.txt"}},
      {"voxtral",
       "Voxtral Mini Realtime",
       "Apache-2.0; voxmlx code MIT",
       "Voxtral Mini Realtime is made by Mistral AI; the 6-bit MLX conversion is by mlx-community, made with "
       "voxmlx. Mirel's port of voxmlx credits the author of voxmlx.",
       {"voxtral"},
       {"mlx-community/Voxtral-Mini-4B-Realtime-6bit"},
       {"Voxtral-NOTICE.txt", "Apache-2.0.txt", "voxmlx-MIT.txt", "Voxtral-Model-Card.txt",
        "Voxtral-Upstream-Model-Card.txt"}},
      {"diarization",
       "Speaker Diarization",
       "MIT and Apache-2.0 (file-specific)",
       "pyannote segmentation 3.0 by Herve Bredin (MIT), exported to ONNX by the sherpa-onnx project; ERes2Net "
       "speaker embedding by the 3D-Speaker project of Alibaba DAMO Academy (Apache-2.0), as published in "
       "sherpa-onnx's speaker-embedding collection. Mirel does not modify these models.",
       {},
       {"csukuangfj/sherpa-onnx-pyannote-segmentation-3-0", "csukuangfj/speaker-embedding-models"},
       {"Diarization-NOTICE.txt", "Diarization-CC-BY-4.0.txt", "Diarization-README.txt"}},
      {"qwen",
       "Qwen 2.5 (7B and 1.5B)",
       "Apache-2.0",
       "Qwen Team, Alibaba Cloud; converted to 4-bit MLX by mlx-community. Mirel does not modify these weights.",
       {"qwen3", "qwen3-1.7b"},
       {"mlx-community/Qwen2.5-7B-Instruct-4bit", "mlx-community/Qwen2.5-1.5B-Instruct-4bit"},
       {"Qwen-NOTICE.txt", "Qwen-Apache-2.0.txt", "Qwen-7B-Model-Card.txt", "Qwen-1.5B-Model-Card.txt"}},
      {"deepseek",
       "DeepSeek R1 Distill Qwen 7B",
       "MIT and inherited Apache-2.0",
       "DeepSeek; distilled from Alibaba Qwen 2.5 and converted to 4-bit MLX by mlx-community. Mirel adjusts the "
       "chat template, not the weights.",
       {"deepseek-r1-8b"},
       {"mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit"},
       {"DeepSeek-NOTICE.txt", "DeepSeek-MIT.txt", "Qwen-Apache-2.0.txt", "DeepSeek-Model-Card.txt",
        "DeepSeek-Upstream-Model-Card.txt"}},
      {"llama",
       "Llama 3.2 (3B and 1B)",
       "Llama 3.2 Community License and Acceptable Use Policy",
       "Built with Llama. Llama 3.2 is licensed under the Llama 3.2 Community License, Copyright (c) Meta "
       "Platforms, Inc. All Rights Reserved. 4-bit MLX conversion by mlx-community; these are text-only models.",
       {"llama3.2", "llama3.2-1b"},
       {"mlx-community/Llama-3.2-3B-Instruct-4bit", "mlx-community/Llama-3.2-1B-Instruct-4bit"},
       {"Notice", "Llama-3.2-LICENSE.txt", "Llama-3.2-AUP.txt", "Llama-3B-Model-Card.txt",
        "Llama-1B-Model-Card.txt"}},
  };
}

// Guards overrideFolder. As a function-local static it is ready even if it is first needed during
// the static initialisation of another source file.
std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so callers hold overrideMutex for as long as they use it.
std::optional<fs::path>& overrideFolder() {
  static std::optional<fs::path> folder;
  return folder;
}

// The error_code overload makes a failed check, such as one on an unreadable folder, count as no
// marker instead of throwing.
bool hasMarker(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / std::string(kMarkerDocument), ec);
}

// Follows the kernel's link to the running program, so the result depends neither on the working
// directory nor on how the program was started. Without a readable /proc there is no result, and
// licenseDirectory goes on to the source tree.
std::optional<fs::path> executableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

[[noreturn]] void throwNoSuchFile() {
  throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = makeEntries();
  return table;
}

// The pointer refers into the static table and stays valid for the rest of the program. An entry
// without model ids is never returned here; it can be reached only by its own id.
const Entry* licenseEntry(std::string_view modelId) {
  for (const auto& entry : entries()) {
    if (entry.modelIDs.empty()) continue;
    // The set has no transparent comparator, so the lookup needs a real std::string.
    if (entry.modelIDs.contains(std::string(modelId))) return &entry;
  }
  return nullptr;
}

// Only builds the path and does not touch the disk; licenseDirectory checks the marker itself.
fs::path findLicenseDirectory(const fs::path& resourceFolder) {
  return resourceFolder / "ModelLicenses";
}

// Takes effect at the next call of licenseDirectory. An installation that has already fetched its
// source folder finishes with that one.
void setLicenseDirectoryOverride(std::optional<fs::path> folder) {
  std::lock_guard lock(overrideMutex());
  overrideFolder() = std::move(folder);
}

// Tries the override, the installed folder and the source tree, in that order. For /usr/bin/mirel
// the installed folder is /usr/share/mirel/ModelLicenses.
fs::path licenseDirectory() {
  {
    std::lock_guard lock(overrideMutex());
    // The override is returned without a marker check, so a fixture folder need not contain the
    // marker. The path is copied out while the lock is held.
    if (overrideFolder()) return *overrideFolder();
  }
  std::optional<fs::path> installed;
  if (auto exe = executableFolder()) {
    installed = findLicenseDirectory(exe->parent_path() / "share" / "mirel");
    if (hasMarker(*installed)) return *installed;
  }
  const fs::path sourceTree = fs::path(MIREL_RESOURCES_SOURCE_DIR) / "ModelLicenses";
  if (!std::string_view(MIREL_RESOURCES_SOURCE_DIR).empty() && hasMarker(sourceTree)) return sourceTree;
  // No folder has the marker. The installed path is preferred even so, which makes a later read
  // error name the place where the documents belong.
  return installed.value_or(sourceTree);
}

void installLicenseDocuments(std::string_view entryId, const fs::path& directory) {
  const Entry* entry = nullptr;
  for (const auto& e : entries()) {
    if (e.id == entryId) {
      entry = &e;
      break;
    }
  }
  // This check comes before create_directories so that an unknown id leaves no empty folder
  // behind.
  if (!entry) throwNoSuchFile();

  const fs::path target = directory / "ModelLicenses";
  fs::create_directories(target);  // throws filesystem_error
  // Fetched once before the loop, so all documents of one run come from the same folder even if
  // the override changes meanwhile.
  const fs::path source = licenseDirectory();
  for (const auto& document : entry->documents) {
    base::FileRead read = base::readRegularFile(source / document, kMaxLicenseDocumentBytes);
    if (read.status != base::FileRead::Status::ok) {
      // Stands for every failure that the three checks below do not name.
      std::error_code error = std::make_error_code(std::errc::permission_denied);
      if (read.status == base::FileRead::Status::missing) error = std::make_error_code(std::errc::no_such_file_or_directory);
      if (read.status == base::FileRead::Status::notRegular) error = std::make_error_code(std::errc::invalid_argument);
      if (read.status == base::FileRead::Status::tooLarge) error = std::make_error_code(std::errc::file_too_large);
      throw fs::filesystem_error("Cannot read licence document", source / document, error);
    }
    const std::optional<std::string> bytes = std::move(read.bytes);
    // A target that is missing, not a regular file or over the size limit does not have status ok,
    // so it goes on to the write like one with different bytes. Running the installation again
    // after a failure therefore writes only what is still missing or different.
    if (auto existing = base::readRegularFile(target / document, kMaxLicenseDocumentBytes);
        existing.status == base::FileRead::Status::ok && existing.bytes == *bytes)
      continue;
    base::writeFileAtomically(target / document, *bytes);
  }
}

// Resolves the model to its entry and passes on the entry's id, which is then looked up a second
// time; unique ids make both lookups find the same entry.
void installLicenseDocumentsForModel(std::string_view modelId, const fs::path& directory) {
  const Entry* entry = licenseEntry(modelId);
  if (!entry) throwNoSuchFile();
  installLicenseDocuments(entry->id, directory);
}

}  // namespace mirel::common::ModelLicenses
