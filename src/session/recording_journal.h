#pragma once
// The audio of a running recording, kept on disk as it arrives so that a
// crash or a kill loses at most the last moments: `<UUID>.recording` beside
// the session file, a 16-byte header ("MIRELREC", format version, sample
// rate) followed by 16 kHz mono float32 little-endian samples.
//
//   RecordingJournal journal(folder / RecordingJournal::fileName(id));  // throws on failure
//   journal.append(block);   // plain write(2): survives a killed process
//   journal.sync();          // survives a power cut too
//   ...
//   auto samples = RecordingJournal::read(path);   // whole samples only
//
// Not thread-safe: one owner (the audio writer's queue) calls it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace mirel::session {

class RecordingJournal {
 public:
  static constexpr std::string_view kExtension = ".recording";
  static constexpr std::uint32_t kSampleRate = 16000;
  static constexpr std::size_t kHeaderBytes = 16;

  // `<UPPER-UUID>.recording`.
  static std::string fileName(const base::Uuid& id);
  // The id of a journal's file name; nullopt for any other name.
  static std::optional<base::Uuid> idOf(const std::filesystem::path& name);

  // Creates (or truncates) the file and writes the header. Throws
  // std::system_error when the file cannot be created.
  explicit RecordingJournal(std::filesystem::path path);
  ~RecordingJournal();
  RecordingJournal(const RecordingJournal&) = delete;
  RecordingJournal& operator=(const RecordingJournal&) = delete;

  // Throws std::system_error on a failed write (a full disk).
  void append(std::span<const float> samples);
  // Flushes the file's data to the device.
  void sync();
  // Closes the file and deletes it.
  void remove();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t samplesWritten() const { return samples_; }

  // The samples of a journal file; a sample cut off by a crash is dropped.
  // nullopt when the file cannot be read or is no journal.
  static std::optional<std::vector<float>> read(const std::filesystem::path& path);

 private:
  void close();

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t samples_ = 0;
};

}  // namespace mirel::session
