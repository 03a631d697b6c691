#pragma once
// Which entries of the sessions folder are session files, by name alone.
#include <filesystem>
#include <string_view>

namespace mirel::session {

inline constexpr std::string_view kCompressedExtension = ".json.gz";
inline constexpr std::string_view kLegacyExtension = ".json";

// `<name>.json.gz`, extensions compared exactly.
inline bool isCompressedSessionFileName(const std::filesystem::path& name) {
  return name.extension() == ".gz" && name.stem().extension() == ".json";
}

// `<name>.json`.
inline bool isLegacySessionFileName(const std::filesystem::path& name) { return name.extension() == ".json"; }

}  // namespace mirel::session
