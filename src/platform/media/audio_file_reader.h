#pragma once
// Decodes the best audio stream of any file FFmpeg can read, one decoded
// block at a time, as channel 0 in 32-bit float at the file's own rate.
//
//   AudioFileReader reader(path);                 // throws MediaError
//   reader.sampleRate(); reader.durationSeconds();  // container data, no decoding
//   reader.readChannel0([&](const float* s, std::size_t n, int rate) { ... });
//
// Memory follows what is decoded: one block at a time, never a length taken
// from the header. MPEG-4 files are trimmed to their track's duration, so the
// encoder's padding after the last sample does not come back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace mirel::platform::media {

class AudioFileReader {
 public:
  // Opens the file and finds its audio stream. Throws MediaError.
  explicit AudioFileReader(const std::filesystem::path& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  // As the container declares them (0 when it does not say).
  int sampleRate() const;
  int channels() const;
  // The duration the container declares, without decoding; absent when unknown.
  std::optional<double> durationSeconds() const;

  using BlockFn = std::function<void(const float* channel0, std::size_t frames, int sampleRate)>;
  // Decodes to the end. Packets the decoder rejects are skipped; a file of
  // nothing but such packets, or a read error, throws MediaError. Returns the
  // number of frames handed to `block`. Call once.
  std::uint64_t readChannel0(const BlockFn& block);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirel::platform::media
