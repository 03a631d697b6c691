/*
 * Keeps the voice profiles in memory and writes the whole list to profiles.json after each change,
 * with each sample in a WAV file beside it. The constructor loads the list; creating, updating and
 * deleting change profiles_, save, and only then emit profilesChanged, so listeners see the
 * finished change. A failed save is logged, not thrown, and the change stays in memory for the
 * next save to write. unreadEntries_ and keepBadFile_ carry what loading could not read over to
 * the next save, so it is not lost. Nothing here takes a lock, so calls must not overlap.
 */
#include "speakers/voice_profile_store.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/iso8601.h"
#include "base/json_depth.h"
#include "base/paths.h"

namespace mirel::speakers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kProfilesFile = "profiles.json";
// Hundreds of profiles take a few megabytes; a link to a device or a huge
// file is refused rather than read into memory.
constexpr std::size_t kMaxProfilesFileBytes = 64u << 20;

// Throws on a value JSON cannot hold. saveProfiles encodes the whole list before it touches the
// disk, so the old file then stays as it was.
json encode(const VoiceProfile& p) {
  for (float x : p.embedding) {
    // JSON has no NaN or infinity: written, it would come back as null and
    // fail the whole file at the next launch.
    if (!std::isfinite(x)) throw std::runtime_error("the embedding of " + p.name + " holds a value that is not finite");
  }
  if (!std::isfinite(p.audioDuration)) throw std::runtime_error("the duration of " + p.name + " is not finite");
  json j = {
      {"id", p.id.toString()},
      {"name", p.name},
      {"createdAt", base::formatISO8601(p.createdAt)},
      {"updatedAt", base::formatISO8601(p.updatedAt)},
      {"embedding", p.embedding},
      {"audioDuration", p.audioDuration},
  };
  // Left out when there is no sample; decode treats a missing key and null alike.
  if (p.audioFileName) j["audioFileName"] = *p.audioFileName;
  return j;
}

// A missing key or a value that is not a string throws as well, from at() and get().
std::chrono::system_clock::time_point date(const json& j, const char* key) {
  auto t = base::parseISO8601(j.at(key).get<std::string>());
  if (!t) throw std::runtime_error(std::string("\"") + key + "\" is not an ISO-8601 date");
  return *t;
}

// Throws on a missing key or a wrong type, which tells loadProfiles to set the entry aside. Only
// audioFileName is optional.
VoiceProfile decode(const json& j) {
  VoiceProfile p;
  auto id = base::Uuid::parse(j.at("id").get<std::string>());
  if (!id) throw std::runtime_error("\"id\" is not a UUID");
  p.id = *id;
  p.name = j.at("name").get<std::string>();
  p.createdAt = date(j, "createdAt");
  p.updatedAt = date(j, "updatedAt");
  p.embedding = j.at("embedding").get<std::vector<float>>();
  p.audioDuration = j.at("audioDuration").get<double>();
  if (auto it = j.find("audioFileName"); it != j.end() && !it->is_null()) p.audioFileName = it->get<std::string>();
  return p;
}

// Whole seconds: 12.9 s becomes 12 s, so two changes within one second can carry the same time.
std::chrono::system_clock::time_point now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The one name a profile's sample may have: writeSample writes to it and ownAudioFile accepts no
// other.
std::string ownFileName(const base::Uuid& id) { return id.toString() + ".wav"; }

// The user's locale at secondary strength: case does not order names, accents do.
const icu::Collator* collator() {
  // Built at the first call and kept, so a later change of the default locale has no effect on it.
  static const std::unique_ptr<icu::Collator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !c) {
      // ICU functions do nothing when handed a failed status, so it is reset before the root
      // locale is tried.
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (c) c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  return instance.get();
}

}  // namespace

// Without a data folder the result is nullopt, and a store given that works in memory only.
std::optional<fs::path> VoiceProfileStore::defaultDirectory() {
  auto data = base::paths::applicationDataDirectory();
  if (!data) return std::nullopt;
  return *data / "voice_profiles";
}

VoiceProfileStore::VoiceProfileStore(std::optional<fs::path> profilesDirectory)
    : directory_(std::move(profilesDirectory)) {
  // The two calls below dereference directory_, so they must not run without one.
  if (!directory_) {
    logger_.error("No data folder: voice profiles are neither loaded nor saved");
    return;
  }
  ensureDirectory();
  loadProfiles();
}

// A folder that already exists is no error. After a failure the store still works in memory, and
// each failed write is logged on its own.
void VoiceProfileStore::ensureDirectory() {
  std::error_code ec;
  fs::create_directories(*directory_, ec);
  if (ec) logger_.error("Failed to create voice profiles directory: %s", ec.message());
}

// No file means an empty list. A readable list is split into profiles and unread entries. Anything
// else leaves the list empty and marks the file to be kept.
void VoiceProfileStore::loadProfiles() {
  const fs::path file = *directory_ / kProfilesFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logger_.info("No profiles file found, starting with empty list");
    return;
  }
  try {
    base::FileRead read = base::readRegularFile(file, kMaxProfilesFileBytes);
    if (read.status != base::FileRead::Status::ok) throw std::runtime_error(read.describe(kMaxProfilesFileBytes));
    if (base::jsonNestsDeeperThan(read.bytes)) throw std::runtime_error("the file nests too deeply");
    const json list = json::parse(read.bytes);
    if (!list.is_array()) throw std::runtime_error("the file does not hold a list");
    // Collected in locals, so the members change only after every entry has been walked.
    std::vector<VoiceProfile> loaded;
    std::vector<json> unread;
    for (const auto& entry : list) {
      // One damaged entry must not hide the others; it stays in the file.
      try {
        loaded.push_back(decode(entry));
      } catch (const std::exception& e) {
        // Both counts together are the entry's position from 0: after two good entries and one
        // bad, the next is number 3.
        logger_.error("Skipped voice profile entry %ld: %s", loaded.size() + unread.size(), e.what());
        unread.push_back(entry);
      }
    }
    profiles_ = std::move(loaded);
    unreadEntries_ = std::move(unread);
    logger_.info("Loaded %ld voice profiles", profiles_.size());
  } catch (const std::exception& e) {
    profiles_.clear();
    unreadEntries_.clear();
    // Makes the next save move the file aside rather than replace it with the new, empty-based
    // list.
    keepBadFile_ = true;
    logger_.error("Failed to load voice profiles: %s", e.what());
    return;
  }
  for (const auto& p : profiles_) {
    // The foreign name stays in the profile and is saved again, but ownAudioFile returns nothing
    // for it, so that file is neither opened nor deleted here.
    if (p.audioFileName && !ownAudioFile(p)) {
      logger_.error("Ignoring audio file name '%s' of voice profile %s: not its own sample", *p.audioFileName,
                    p.id.toString());
    }
  }
}

void VoiceProfileStore::saveProfiles() {
  if (!directory_) {
    logger_.error("Failed to save voice profiles: %s", "there is no data folder");
    return;
  }
  const fs::path file = *directory_ / kProfilesFile;
  try {
    json list = json::array();
    for (const auto& p : profiles_) list.push_back(encode(p));
    // Written back unchanged, after the profiles, whatever their place was before.
    for (const auto& entry : unreadEntries_) list.push_back(entry);
    std::error_code missing;
    // The bad file has been removed in the meantime: there is nothing to keep, and the rename
    // below would fail.
    if (keepBadFile_ && !fs::exists(file, missing)) keepBadFile_ = false;
    if (keepBadFile_) {
      // The unreadable file may be the user's only copy: it moves aside
      // under a free name instead of being overwritten.
      fs::path aside = *directory_ / "profiles.json.bad";
      std::error_code ec;
      // exists() follows links and reports a dangling one as absent, so is_symlink is asked too.
      // With "profiles.json.bad" taken, the next names tried are "profiles.json.bad.1" and
      // "profiles.json.bad.2".
      for (int n = 1; fs::exists(aside, ec) || fs::is_symlink(aside, ec); ++n) {
        aside = *directory_ / ("profiles.json.bad." + std::to_string(n));
      }
      // The throwing form on purpose of order: if the move fails, the write below is skipped,
      // keepBadFile_ stays set and the next save tries again.
      fs::rename(file, aside);
      keepBadFile_ = false;
      logger_.error("Moved the unreadable voice profiles file to %s", aside.filename().string());
    }
    // The replace handler turns invalid UTF-8 in a name into the replacement character; by default
    // dump would throw and nothing would be saved.
    base::writeFileAtomically(file, list.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    logger_.info("Saved %ld voice profiles", profiles_.size());
  } catch (const std::exception& e) {
    logger_.error("Failed to save voice profiles: %s", e.what());
  }
}

void VoiceProfileStore::sortProfiles() {
  const icu::Collator* c = collator();
  // Names that compare equal, such as "Anna" and "anna", keep their present order. Without a
  // collator the names are ordered by bytes.
  std::stable_sort(profiles_.begin(), profiles_.end(), [c](const VoiceProfile& a, const VoiceProfile& b) {
    if (!c) return a.name < b.name;
    UErrorCode status = U_ZERO_ERROR;
    return c->compare(icu::UnicodeString::fromUTF8(a.name), icu::UnicodeString::fromUTF8(b.name), status) ==
           UCOL_LESS;
  });
}

std::optional<fs::path> VoiceProfileStore::ownAudioFile(const VoiceProfile& profile) const {
  // The name comes from a file that can be edited, so it must equal <ID>.wav exactly;
  // "../other.wav" gives nothing and cannot lead outside the folder.
  if (!directory_ || !profile.audioFileName || *profile.audioFileName != ownFileName(profile.id)) return std::nullopt;
  return *directory_ / *profile.audioFileName;
}

// Returns the failure as text instead of throwing, so a profile can still be stored without its
// new sample.
bool VoiceProfileStore::writeSample(const base::Uuid& id, const std::string& bytes, std::string& error) const {
  if (!directory_) {
    error = "there is no data folder";
    return false;
  }
  try {
    base::writeFileAtomically(*directory_ / ownFileName(id), bytes);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

VoiceProfile VoiceProfileStore::createProfile(const std::string& name, const std::vector<float>& embedding,
                                              const std::optional<std::string>& audioData, double audioDuration) {
  VoiceProfile profile;
  profile.id = base::Uuid::random();
  // The sample goes first and its name is set only once it is written, so the saved list does not
  // name a file that was never made.
  if (audioData) {
    std::string error;
    if (writeSample(profile.id, *audioData, error)) {
      profile.audioFileName = ownFileName(profile.id);
      logger_.info("Saved audio file for profile: %s", *profile.audioFileName);
    } else {
      logger_.error("Failed to save audio file: %s", error);
    }
  }
  profile.name = name;
  profile.embedding = embedding;
  profile.createdAt = profile.updatedAt = now();
  profile.audioDuration = audioDuration;
  profiles_.push_back(profile);
  sortProfiles();
  saveProfiles();
  logger_.info("Created voice profile: %s (id: %s)", name, profile.id.toString());
  profilesChanged.emit();
  return profile;
}

// A field passed as nullopt keeps its value, and an unknown id changes nothing and emits nothing.
void VoiceProfileStore::updateProfile(const base::Uuid& id, const std::optional<std::string>& name,
                                      const std::optional<std::vector<float>>& embedding,
                                      const std::optional<std::string>& audioData,
                                      const std::optional<double>& audioDuration) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VoiceProfile& p) { return p.id == id; });
  if (it == profiles_.end()) {
    logger_.error("Profile not found for update: %s", id.toString());
    return;
  }
  VoiceProfile copy = *it;
  if (name) copy.name = *name;
  if (embedding) copy.embedding = *embedding;
  if (audioDuration) copy.audioDuration = *audioDuration;
  if (audioData) {
    // Written whole over <ID>.wav: a failed write leaves the old sample in place.
    std::string error;
    if (writeSample(id, *audioData, error)) {
      copy.audioFileName = ownFileName(id);
      logger_.info("Updated audio file for profile: %s", *copy.audioFileName);
    } else {
      logger_.error("Failed to save updated audio file: %s", error);
    }
  }
  copy.updatedAt = now();
  *it = copy;
  // Sorting may put another profile where the iterator points, so only the copy is used from here
  // on.
  sortProfiles();
  saveProfiles();
  logger_.info("Updated voice profile: %s", copy.name);
  profilesChanged.emit();
}

// Removes the profile even when its sample cannot be deleted. Erasing keeps the order of the rest,
// so no sort is needed.
void VoiceProfileStore::deleteProfile(const base::Uuid& id) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VoiceProfile& p) { return p.id == id; });
  if (it == profiles_.end()) {
    logger_.error("Profile not found for deletion: %s", id.toString());
    return;
  }
  if (auto file = ownAudioFile(*it)) {
    std::error_code ec;
    // remove() also returns false, with no error set, when the file was already gone; the message
    // below tells the two apart.
    if (fs::remove(*file, ec)) {
      logger_.info("Deleted audio file: %s", *it->audioFileName);
    } else {
      logger_.error("Failed to delete audio file: %s", ec ? ec.message() : std::string("No such file or directory"));
    }
  }
  // Copied because the erase destroys the profile, and the log line comes after it.
  const std::string name = it->name;
  profiles_.erase(it);
  saveProfiles();
  logger_.info("Deleted voice profile: %s", name);
  profilesChanged.emit();
}

// The sample may have gone since the profile was saved, so the disk is checked at each call.
std::optional<fs::path> VoiceProfileStore::audioFileURL(const VoiceProfile& profile) const {
  auto file = ownAudioFile(profile);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return std::nullopt;
  return file;
}

// Counts the list and the samples of loaded profiles; a file that cannot be measured adds nothing.
// Lists moved aside and samples of unread entries are not included.
std::int64_t VoiceProfileStore::totalStorageBytes() const {
  if (!directory_) return 0;
  std::int64_t total = 0;
  std::error_code ec;
  const auto listSize = fs::file_size(*directory_ / kProfilesFile, ec);
  if (!ec) total += static_cast<std::int64_t>(listSize);
  for (const auto& p : profiles_) {
    auto file = ownAudioFile(p);
    if (!file) continue;
    const auto size = fs::file_size(*file, ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace mirel::speakers
