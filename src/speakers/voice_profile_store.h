#pragma once
// The saved voice profiles: an observable list sorted by name, persisted as
// profiles.json with one <ID>.wav sample per profile beside it. Main thread
// only; no call throws: failures are logged and the list shows how far the
// change got.
//
//   VoiceProfileStore store(VoiceProfileStore::defaultDirectory());
//   auto profile = store.createProfile("Alice", embedding, wavBytes, 4.2);
//   if (auto wav = store.audioFileURL(profile)) play(*wav);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/signal.h"
#include "speakers/voice_profile.h"

namespace mirel::speakers {

class VoiceProfileStore {
 public:
  // <data folder>/voice_profiles; none without a data folder.
  static std::optional<std::filesystem::path> defaultDirectory();

  // Creates the folder and loads profiles.json. Without a folder the list
  // stays empty and nothing is ever written.
  explicit VoiceProfileStore(std::optional<std::filesystem::path> profilesDirectory);

  const std::vector<VoiceProfile>& profiles() const { return profiles_; }
  base::Signal<> profilesChanged;

  VoiceProfile createProfile(const std::string& name, const std::vector<float>& embedding,
                             const std::optional<std::string>& audioData, double audioDuration);
  void updateProfile(const base::Uuid& id, const std::optional<std::string>& name,
                     const std::optional<std::vector<float>>& embedding, const std::optional<std::string>& audioData,
                     const std::optional<double>& audioDuration);
  void deleteProfile(const base::Uuid& id);
  // The profile's own sample when it exists.
  std::optional<std::filesystem::path> audioFileURL(const VoiceProfile& profile) const;
  std::int64_t totalStorageBytes() const;

  const std::optional<std::filesystem::path>& profilesDirectory() const { return directory_; }

 private:
  void ensureDirectory();
  void loadProfiles();
  void saveProfiles();
  void sortProfiles();
  // <directory>/<ID>.wav when the profile names exactly that file.
  std::optional<std::filesystem::path> ownAudioFile(const VoiceProfile& profile) const;
  bool writeSample(const base::Uuid& id, const std::string& bytes, std::string& error) const;

  base::Logger logger_{"VoiceProfileStore"};
  std::optional<std::filesystem::path> directory_;
  std::vector<VoiceProfile> profiles_;
  // An unreadable profiles.json waits to be moved aside before the next save.
  bool keepBadFile_ = false;
  // Entries that did not decode, kept as read so a save does not drop them.
  std::vector<nlohmann::json> unreadEntries_;
};

}  // namespace mirel::speakers
