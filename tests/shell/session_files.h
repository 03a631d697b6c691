// The running application's session files, read straight from its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/compression.h"
#include "base/uuid.h"
#include "session/session_coding.h"
#include "support/temp_env.h"

namespace mirel::test {

// The session files in the folder, by id.
inline std::vector<base::Uuid> sessionFiles(const std::filesystem::path& folder) {
  std::vector<base::Uuid> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".json.gz";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (auto id = base::Uuid::parse(name.substr(0, name.size() - suffix.size()))) out.push_back(*id);
  }
  return out;
}

// The session file as it is on disk, read afresh each time. Decoded without
// a store: opening one over the folder would reset a processing state the
// running application is about to finish, and write that over its file.
inline std::optional<session::Session> readSession(const std::filesystem::path& folder, const base::Uuid& id) {
  try {
    const std::string bytes = readFile(folder / (id.toString() + ".json.gz"));
    if (bytes.empty()) return std::nullopt;
    return session::decodeSession(base::inflateRaw(bytes, 1 << 26).bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace mirel::test
