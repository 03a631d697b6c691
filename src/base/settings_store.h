#pragma once
// The user-defaults store. Registered defaults live in memory for the running
// process only; written values persist in <configDirectory>/settings.json,
// rewritten atomically on every change. Readers see a written value first,
// then the registered default, then the accessor's empty value. Safe to use
// from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging.h"

namespace mirel::base {

class SettingsStore {
 public:
  using Value = std::variant<bool, std::int64_t, double, std::string>;
  using ChangeHandler = std::function<void(const std::string& key)>;

  // The process-wide store over <configDirectory>/settings.json (in memory
  // only when no config folder is available).
  static SettingsStore& standard();

  // A store over `file`; nullopt keeps everything in memory. An existing file
  // that cannot be parsed is renamed to "<name>.bad" with one error line, and
  // the store starts empty.
  explicit SettingsStore(std::optional<std::filesystem::path> file);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Replaces or adds registered defaults (never written to the file).
  void registerDefaults(const std::vector<std::pair<std::string, Value>>& defaults);

  // Typed readers. Numbers convert among themselves (a Boolean reads as 0/1,
  // a double reads as an integer truncated toward zero); any other mismatch,
  // or a missing key, reads the empty value.
  std::optional<std::string> string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  float floatValue(std::string_view key) const;
  // Raw value: stored, else registered; nullopt when neither, or when the
  // file holds a kind of value the store does not model (null, array, object,
  // a number too large to be finite).
  std::optional<Value> object(std::string_view key) const;
  // True when a value is stored or registered for the key.
  bool hasValue(std::string_view key) const;
  // True when a value was written (registered defaults do not count), of any
  // kind: a stored value always hides the registered one.
  bool hasStoredValue(std::string_view key) const;

  // The value stored under the key as the file holds it (any JSON kind, a
  // correction below ignored); nullopt when nothing is stored.
  std::optional<nlohmann::json> storedJson(std::string_view key) const;
  // The stored value as object() would give it without a correction.
  std::optional<Value> storedValue(std::string_view key) const;
  std::vector<std::string> storedKeys() const;
  // Until the key is next written or removed, readers see `readAs` instead
  // of the stored value (nullopt: as if nothing were stored, so the
  // registered default or the reader's fallback applies). The file keeps
  // what it holds. False when this very correction is already in place.
  bool correct(std::string_view key, std::optional<Value> readAs);

  // Writers. A float is stored as the double of its exact value (0.008f reads
  // back as 0.00800000038...). A non-finite number is refused with an error
  // line and nothing changes.
  void set(std::string_view key, Value value);
  void setBool(std::string_view key, bool value) { set(key, Value(value)); }
  void setInteger(std::string_view key, std::int64_t value) { set(key, Value(value)); }
  void setDouble(std::string_view key, double value) { set(key, Value(value)); }
  void setFloat(std::string_view key, float value) { set(key, Value(static_cast<double>(value))); }
  void setString(std::string_view key, std::string value) { set(key, Value(std::move(value))); }
  void remove(std::string_view key);

  // Called after every write or removal of a stored key, on the writing thread,
  // with no lock held. Returns an id for removeObserver.
  std::uint64_t addObserver(ChangeHandler handler);
  void removeObserver(std::uint64_t id);

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void load();
  // Writes one snapshot of the stored values, with fileMutex_ held; a
  // snapshot older than the one already on disk is dropped.
  void persist(const std::string& bytes, std::uint64_t generation, nlohmann::json written);
  std::string snapshotLocked() const;
  void notify(const std::string& key);
  // The file as last read or written by this store: its stamp and contents.
  struct DiskStamp {
    std::int64_t mtimeNs = 0;
    std::int64_t size = -1;
    std::uint64_t inode = 0;
    bool operator==(const DiskStamp&) const = default;
  };
  std::optional<DiskStamp> stampOfFile() const;
  // Before a write: when the file changed on disk since this store last read
  // or wrote it (a hand edit), takes in the keys changed there, except
  // `writing`. Returns the keys taken in.
  std::vector<std::string> mergeDiskChangesLocked(std::string_view writing);

  std::optional<std::filesystem::path> file_;
  // False when there is no file, or when the existing file could neither be
  // read nor moved aside: then nothing is written, so it is never clobbered.
  bool persistent_ = false;
  mutable std::mutex mutex_;
  nlohmann::json stored_ = nlohmann::json::object();  // keeps keys we do not know
  std::map<std::string, std::optional<Value>, std::less<>> corrections_;
  std::map<std::string, Value, std::less<>> registered_;
  std::uint64_t generation_ = 0;  // bumped under mutex_ on every change
  std::optional<DiskStamp> diskStamp_;                  // under mutex_
  nlohmann::json onDisk_ = nlohmann::json::object();  // under mutex_: what diskStamp_ names
  std::mutex fileMutex_;
  std::uint64_t writtenGeneration_ = 0;  // under fileMutex_
  std::mutex observersMutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ChangeHandler>>> observers_;
  std::uint64_t nextObserver_ = 1;
  Logger log_{"SettingsStore"};
};

}  // namespace mirel::base
