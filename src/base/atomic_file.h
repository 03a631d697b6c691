#pragma once
// Whole-file writes that readers never see half done: the bytes go to a
// temporary file in the target's folder, are flushed to disk, and the file is
// renamed over the target. On failure the temporary is removed and the old
// file is untouched.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::base {

// The temporary is ".<name>.tmp-<random hex>" beside the target, so folder
// scans that look for ".json", ".json.gz" or ".m4a" files never pick it up.
// A new file gets 0644 less the umask; a replaced file keeps its permissions.
// Throws std::system_error naming the target and the step that failed.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or nullopt if it cannot be opened or read (missing,
// a folder, no permission).
std::optional<std::string> readFileBytes(const std::filesystem::path& path);

// Steps of writeFileAtomically that tests can make fail.
enum class AtomicWriteStage { open, write, sync, rename };

// Test hook: the given step fails with EIO on every following write until
// reset with nullopt. Process-wide.
void setAtomicWriteFaultForTesting(std::optional<AtomicWriteStage> stage);

}  // namespace mirel::base
