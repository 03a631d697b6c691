#pragma once
// Where the application data folder and the downloaded Whisper models are.
// Computed anew at every call from the environment and the file system; no
// function throws, every failure gives no folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace mirel::common::ModelPaths {

// The folder, as "<organisation>/<collection>", that holds the built-in
// Whisper models: the MLX conversions the download table (whisper/
// whisper_variants.h) fetches from the hub land under
// <appSupportDirectory>/models/<organisation>/<collection>/<variant>, so the
// download and the lookup below must name the same folder.
inline constexpr std::string_view kWhisperModelRepository = "mlx-community/whisper";

// The Voxtral engine's repository; its files live in the model-hub cache.
inline constexpr std::string_view kVoxtralModelRepository = "mlx-community/Voxtral-Mini-4B-Realtime-6bit";

// <XDG_DATA_HOME or ~/.local/share>/Mirel; not created here.
std::optional<std::filesystem::path> appSupportDirectory();

// <appSupportDirectory>/models/<organisation>/<repository>.
std::optional<std::filesystem::path> whisperModelsDirectory();

// The folder of an installed Whisper model: the first entry of the models
// folder (in listing order) whose name ends with "-<modelId>", equals
// modelId or equals the variant, and that holds a config.json. A models
// folder that exists but cannot be listed is logged at error level.
std::optional<std::filesystem::path> installedWhisperModelFolder(
    std::string_view modelId, std::optional<std::string_view> variant = std::nullopt);

}  // namespace mirel::common::ModelPaths
