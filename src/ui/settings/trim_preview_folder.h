#pragma once
// Where trim previews are written: a private folder (mode 0700) made once per
// process under $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp) and removed with
// everything in it when the process ends. Each preview is a new file created
// exclusively under a unique name, so nobody else can place or swap it.
//
//   auto file = writeTrimPreview(profileId, wavBytes);   // throws on failure
#include <filesystem>
#include <string>

#include "base/uuid.h"

namespace mirel::ui::settings {

// The folder, made on first use; throws std::runtime_error when it cannot be.
const std::filesystem::path& trimPreviewFolder();

// "trim_preview_<ID>_XXXXXX.wav" in the folder, holding `bytes`; throws
// std::runtime_error with the reason (nothing is left behind then).
std::filesystem::path writeTrimPreview(const base::Uuid& profileId, const std::string& bytes);

}  // namespace mirel::ui::settings
