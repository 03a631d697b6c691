/*
 * Gives a download a randomly named folder beside its destination and later renames that folder
 * into place. Until install() succeeds the destructor removes it, so an exception on the way
 * clears the partial files.
 */
#include "hub/staging_folder.h"

#include <cstdio>
#include <random>
#include <system_error>

#include "hub/hub_error.h"

namespace mirel::hub {

namespace fs = std::filesystem;

StagingFolder::StagingFolder(const fs::path& destination) {
  std::random_device rd;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", (static_cast<unsigned long long>(rd()) << 32) ^ rd());
  path_ = destination.parent_path() / (".staging-" + destination.filename().string() + "-" + suffix);
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (ec) throw HubError(HubError::Kind::io, "Could not create " + path_.string() + ": " + ec.message());
}

StagingFolder::~StagingFolder() {
  if (kept_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void StagingFolder::install(const fs::path& destination) {
  std::error_code ec;
  // The old folder goes first, since a rename cannot replace a directory that still has content.
  fs::remove_all(destination, ec);
  fs::rename(path_, destination, ec);
  if (ec) {
    throw HubError(HubError::Kind::io, "Could not move the download into " + destination.string() + ": " +
                                           ec.message());
  }
  kept_ = true;
}

}  // namespace mirel::hub
