/*
 * Loads settings from one JSON file into stored_, answers typed reads, and writes the whole file
 * back after a change. Typed reads go through object(), which consults corrections_, then stored_,
 * then registered_. A write takes fileMutex_ and then mutex_, merges edits found on disk, changes
 * stored_, saves a snapshot with mutex_ released, and notifies observers last. load() turns
 * persistent_ on only when the file is absent, was read, or was moved aside; otherwise changes
 * stay in memory.
 */
#include "base/settings_store.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_depth.h"
#include "base/paths.h"

namespace mirel::base {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Value = SettingsStore::Value;

// Far above any settings file this application writes; a link to a device or
// a huge file is refused rather than read into memory.
constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;

// Joins several lambdas into one overload set, so std::visit calls the one that fits the type
// held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Null, arrays and objects have no Value form and give nullopt; storedJson() still returns them
// whole.
std::optional<Value> fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // The parser reports non-negative integers as unsigned, so 42 arrives here and becomes an
      // int64. 9223372036854775808 does not fit and becomes a double; larger values may lose low
      // digits that way.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      // JSON cannot carry one; never hand one out should a value slip in.
      double d = j.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return Value(d);
    }
    case json::value_t::string:
      return Value(j.get<std::string>());
    default:
      return std::nullopt;
  }
}

json toJson(const Value& v) {
  return std::visit([](const auto& x) { return json(x); }, v);
}

// Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2. As a double the upper limit below
// rounds to 2^63, so the >= test also catches the first value that does not fit.
std::int64_t truncateToInteger(double d) {
  if (std::isnan(d)) return 0;
  // Saturate: casting an out-of-range double to an integer is undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

SettingsStore& SettingsStore::standard() {
  // The path is worked out once, on first use, so later changes to the environment have no effect.
  // Without a configuration directory the store has no file and works in memory.
  static SettingsStore store([]() -> std::optional<fs::path> {
    if (auto dir = paths::configDirectory()) return *dir / "settings.json";
    return std::nullopt;
  }());
  return store;
}

SettingsStore::SettingsStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  load();
}

SettingsStore::~SettingsStore() = default;

// Runs from the constructor, before another thread can reach the object, so it takes no lock.
void SettingsStore::load() {
  if (!file_) return;
  std::error_code ec;
  bool exists = fs::exists(*file_, ec);
  if (ec) {
    log_.error("Cannot check settings file %s: %s; settings are kept in memory only", *file_,
               ec.message());
    return;
  }
  if (!exists) {
    persistent_ = true;
    return;
  }

  FileRead read = readRegularFile(*file_, kMaxSettingsFileBytes);
  // The file can vanish between the exists() check and the read; that counts as having no file
  // yet.
  if (read.status == FileRead::Status::missing) {
    persistent_ = true;
    return;
  }
  if (read.status != FileRead::Status::ok) {
    // Not known to be broken (or not ours to replace, such as a FIFO), so
    // never moved aside or overwritten.
    log_.error("Cannot read settings file %s (%s); settings are kept in memory only", *file_,
               read.describe(kMaxSettingsFileBytes));
    return;
  }
  // Nesting past the limit counts as unparsable: parsed, it would take the
  // memory, and written back, the disk.
  if (!jsonNestsDeeperThan(read.bytes)) {
    // Malformed text gives a discarded value instead of an exception. Valid JSON whose top level
    // is not an object, such as [1], is also moved aside below.
    json parsed = json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      stored_ = std::move(parsed);
      // This copy and the stamp are the baseline from which mergeDiskChangesLocked() later tells
      // what changed in the file.
      onDisk_ = stored_;
      diskStamp_ = stampOfFile();
      persistent_ = true;
      return;
    }
  }
  // clear() alone keeps the capacity; shrink_to_fit() asks for the memory back.
  read.bytes.clear();
  read.bytes.shrink_to_fit();

  // Keep the user's broken file for inspection instead of overwriting it.
  fs::path bad = *file_;
  // Appends to the name itself, giving settings.json.bad; the / operator would make a path below
  // the file.
  bad += ".bad";
  // On POSIX this replaces a .bad file left from an earlier failure, so just the latest one is
  // kept.
  fs::rename(*file_, bad, ec);
  if (ec) {
    log_.error("Settings file %s cannot be parsed and cannot be moved aside (%s); using defaults, "
               "settings are kept in memory only",
               *file_, ec.message());
    return;
  }
  log_.error("Settings file %s cannot be parsed; kept as %s, using defaults", *file_, bad);
  persistent_ = true;
}

void SettingsStore::registerDefaults(const std::vector<std::pair<std::string, Value>>& defaults) {
  std::lock_guard lock(mutex_);
  // A later registration of the same key wins, and keys not named stay. Defaults live apart from
  // stored_, so they are not written to the file.
  for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

std::optional<SettingsStore::Value> SettingsStore::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // A correction hides the stored value: one that holds a value is returned, and one that holds
  // nullopt falls through to the registered default.
  if (auto it = corrections_.find(key); it != corrections_.end()) {
    if (it->second) return it->second;
  } else if (auto stored = stored_.find(key); stored != stored_.end()) {
    return fromJson(*stored);
  }
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return std::nullopt;
}

bool SettingsStore::hasValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return stored_.contains(key) || registered_.contains(key);
}

// Gives the value as stored, whatever its JSON type, ignoring corrections and defaults.
std::optional<nlohmann::json> SettingsStore::storedJson(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = stored_.find(key); it != stored_.end()) return *it;
  return std::nullopt;
}

std::optional<SettingsStore::Value> SettingsStore::storedValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = stored_.find(key); it != stored_.end()) return fromJson(*it);
  return std::nullopt;
}

std::vector<std::string> SettingsStore::storedKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (auto it = stored_.begin(); it != stored_.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Changes only how object() reads the key; stored_ and the file keep the original. The correction
// lasts until the key is set, removed while stored, or adopted from a change on disk. Returns true
// when the correction is new or different, so repeating the same call returns false.
bool SettingsStore::correct(std::string_view key, std::optional<Value> readAs) {
  std::lock_guard lock(mutex_);
  if (auto it = corrections_.find(key); it != corrections_.end()) {
    if (it->second == readAs) return false;
    it->second = std::move(readAs);
    return true;
  }
  corrections_.emplace(std::string(key), std::move(readAs));
  return true;
}

bool SettingsStore::hasStoredValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return stored_.contains(key);
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  // Moves out of the local copy, not out of the store. Other types are not converted: a stored 5
  // gives nullopt.
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  return std::nullopt;
}

bool SettingsStore::boolean(std::string_view key) const {
  auto v = object(key);
  if (!v) return false;
  // Text is not interpreted, so a stored string "true" reads as false.
  return std::visit(Overloaded{
                        [](bool b) { return b; },
                        [](std::int64_t i) { return i != 0; },
                        [](double d) { return d != 0.0; },
                        [](const std::string&) { return false; },
                    },
                    *v);
}

std::int64_t SettingsStore::integer(std::string_view key) const {
  auto v = object(key);
  if (!v) return 0;
  // Text is not parsed: the string "7" reads as 0, while the number 7.9 reads as 7.
  return std::visit(Overloaded{
                        [](bool b) -> std::int64_t { return b ? 1 : 0; },
                        [](std::int64_t i) { return i; },
                        [](double d) { return truncateToInteger(d); },
                        [](const std::string&) -> std::int64_t { return 0; },
                    },
                    *v);
}

double SettingsStore::doubleValue(std::string_view key) const {
  auto v = object(key);
  if (!v) return 0.0;
  // Integers beyond 2^53 in magnitude may be rounded here.
  return std::visit(Overloaded{
                        [](bool b) { return b ? 1.0 : 0.0; },
                        [](std::int64_t i) { return static_cast<double>(i); },
                        [](double d) { return d; },
                        [](const std::string&) { return 0.0; },
                    },
                    *v);
}

float SettingsStore::floatValue(std::string_view key) const {
  return static_cast<float>(doubleValue(key));
}

// The caller holds mutex_, since this walks the whole of stored_.
std::string SettingsStore::snapshotLocked() const {
  // Compact: indentation grows with the square of the nesting of a value kept
  // as it was read. Invalid UTF-8 in a stored string must not make the whole
  // file unwritable.
  return stored_.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Readers see the new value once mutex_ is released, even if the file write then fails. Handlers
// run on the calling thread after the write attempt, first for keys adopted from disk and then for
// `key`, even when the value is the same as before.
void SettingsStore::set(std::string_view key, Value value) {
  if (auto* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
    // JSON has no spelling for it; the file would silently get null.
    log_.error("Refused to store the non-finite number %f under %s", *d, key);
    return;
  }
  std::string bytes;
  json written;
  std::uint64_t generation;
  std::vector<std::string> adopted;
  // One write of the file at a time, from the merge to the new stamp: a
  // write of this store is never mistaken for an edit made by hand.
  std::unique_lock fileLock(fileMutex_, std::defer_lock);
  // The order is fileMutex_ before mutex_. persist() takes mutex_ again while fileMutex_ is held,
  // so locking them the other way round elsewhere could deadlock.
  if (persistent_) fileLock.lock();
  {
    std::lock_guard lock(mutex_);
    // Merging comes before the snapshot, or the write would overwrite edits made to other keys in
    // the file.
    if (persistent_) adopted = mergeDiskChangesLocked(key);
    stored_[std::string(key)] = toJson(value);
    if (auto it = corrections_.find(key); it != corrections_.end()) corrections_.erase(it);
    generation = ++generation_;
    if (persistent_) {
      // The text and the JSON copy come from the same locked state, because `written` becomes the
      // new baseline once the text is on disk.
      bytes = snapshotLocked();
      written = stored_;
    }
  }
  if (persistent_) persist(bytes, generation, std::move(written));
  // Released before notifying: a handler that calls set() would otherwise wait for a mutex its own
  // thread holds.
  if (fileLock.owns_lock()) fileLock.unlock();
  for (const auto& other : adopted) notify(other);
  notify(std::string(key));
}

void SettingsStore::remove(std::string_view key) {
  std::string bytes;
  json written;
  std::uint64_t generation;
  std::vector<std::string> adopted;
  std::unique_lock fileLock(fileMutex_, std::defer_lock);
  if (persistent_) fileLock.lock();
  {
    std::lock_guard lock(mutex_);
    if (persistent_) adopted = mergeDiskChangesLocked(key);
    // Looked up after the merge, which may itself add or erase entries.
    auto it = stored_.find(key);
    if (it != stored_.end()) {
      stored_.erase(it);
      if (auto c = corrections_.find(key); c != corrections_.end()) corrections_.erase(c);
    } else if (adopted.empty()) {
      // Nothing was stored and nothing adopted, so there is no write and no notification. Adopted
      // changes alone still go on to both.
      return;
    }
    generation = ++generation_;
    if (persistent_) {
      bytes = snapshotLocked();
      written = stored_;
    }
  }
  if (persistent_) persist(bytes, generation, std::move(written));
  if (fileLock.owns_lock()) fileLock.unlock();
  for (const auto& other : adopted) notify(other);
  notify(std::string(key));
}

// Combines modification time in nanoseconds, size and inode: 2 s and 5 ns give 2000000005. A file
// replaced by rename normally has another inode, so it is noticed even if time and size match.
std::optional<SettingsStore::DiskStamp> SettingsStore::stampOfFile() const {
  struct stat st {};
  if (!file_ || ::stat(file_->c_str(), &st) != 0) return std::nullopt;
  return DiskStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

// A three-way merge of the baseline onDisk_, the file as it is now, and stored_. With baseline
// {a:1, b:2}, file {a:1, b:5} and a write of c, b becomes 5 in stored_, a keeps its value in
// memory, and b is returned. The key being written is skipped, so the caller's value wins. The
// caller holds fileMutex_ and mutex_.
std::vector<std::string> SettingsStore::mergeDiskChangesLocked(std::string_view writing) {
  const auto stamp = stampOfFile();
  // An unchanged stamp ends the work here, so an ordinary write does not read and parse the file
  // again.
  if (!stamp || stamp == diskStamp_) return {};
  FileRead read = readRegularFile(*file_, kMaxSettingsFileBytes);
  if (read.status != FileRead::Status::ok || jsonNestsDeeperThan(read.bytes)) return {};
  json disk = json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
  // Half a write by an editor, or not ours to understand: this write replaces it.
  if (disk.is_discarded() || !disk.is_object()) return {};
  std::vector<std::string> adopted;
  for (const auto& [key, value] : disk.items()) {
    if (key == writing) continue;
    const auto before = onDisk_.find(key);
    if (before != onDisk_.end() && *before == value) continue;  // not changed there
    stored_[key] = value;
    corrections_.erase(key);
    adopted.push_back(key);
  }
  for (const auto& [key, value] : onDisk_.items()) {
    // Only a key in the baseline can count as removed. A value held just in memory after a failed
    // write is therefore not taken for a deletion.
    if (key == writing || disk.contains(key) || !stored_.contains(key)) continue;
    stored_.erase(key);  // removed there
    corrections_.erase(key);
    adopted.push_back(key);
  }
  if (!adopted.empty()) log_.info("Settings file changed on disk; kept %ld values changed there", adopted.size());
  // Replaced last, because both loops compare against the old baseline.
  onDisk_ = std::move(disk);
  diskStamp_ = stamp;
  return adopted;
}

void SettingsStore::persist(const std::string& bytes, std::uint64_t generation, json written) {
  // fileMutex_ is held by the caller.
  if (generation <= writtenGeneration_) return;  // a newer snapshot is already on disk
  try {
    // Creates the folder when needed, as nothing in the path lookup does.
    fs::create_directories(file_->parent_path());
    writeFileAtomically(*file_, bytes);
    // Reached only when the write did not throw. After a failure the old baseline stays, and the
    // next snapshot carries the unsaved values because it is always the whole of stored_.
    writtenGeneration_ = generation;
    const auto stamp = stampOfFile();
    // Taken only to publish the new baseline; the slow file work above ran without it, so readers
    // were not held up.
    std::lock_guard state(mutex_);
    onDisk_ = std::move(written);
    diskStamp_ = stamp;
  } catch (const std::exception& e) {
    // The value stays in effect for this process; the next write retries the file.
    log_.error("Cannot write settings file %s: %s", *file_, e.what());
  }
}

std::uint64_t SettingsStore::addObserver(ChangeHandler handler) {
  std::lock_guard lock(observersMutex_);
  std::uint64_t id = nextObserver_++;
  // Shared ownership lets notify() keep a handler alive while calling it, even if it is removed
  // meanwhile.
  observers_.emplace_back(id, std::make_shared<ChangeHandler>(std::move(handler)));
  return id;
}

void SettingsStore::removeObserver(std::uint64_t id) {
  std::lock_guard lock(observersMutex_);
  // An unknown id is ignored. A notify() that has already copied the list may still call the
  // handler after this returns.
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void SettingsStore::notify(const std::string& key) {
  std::vector<std::shared_ptr<ChangeHandler>> handlers;
  {
    std::lock_guard lock(observersMutex_);
    handlers.reserve(observers_.size());
    // Copies pointers in registration order; an observer added by a handler is first called for a
    // later notification.
    for (const auto& entry : observers_) handlers.push_back(entry.second);
  }
  // Unlocked: a handler may read or write the store, or remove itself.
  for (const auto& handler : handlers) (*handler)(key);
}

}  // namespace mirel::base
