#pragma once
// A folder beside a destination that nobody else uses, where a multi-file
// download gathers until it is complete; removed unless installed. Only a
// complete folder is ever moved into place, so an interrupted download never
// leaves a folder that counts as installed.
#include <filesystem>

namespace mirel::hub {

class StagingFolder {
 public:
  // Creates "<parent>/.staging-<name>-<random>"; throws HubError (io).
  explicit StagingFolder(const std::filesystem::path& destination);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Moves the finished folder into place, over a half-made one; throws
  // HubError (io).
  void install(const std::filesystem::path& destination);

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace mirel::hub
