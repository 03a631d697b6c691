#pragma once
// Encodes 16 kHz mono float samples as AAC (FFmpeg's native encoder with its
// fast coder, otherwise its default settings) into a container chosen by the
// destination's extension (".m4a": MPEG-4 audio).
//
//   AacFileWriter writer(folder / "ID.m4a");   // writes ".ID.m4a.tmp-<hex>" beside it
//   writer.write(samples.data(), samples.size());
//   writer.finish();                           // flushed, synced, renamed into place
//
// Until finish() succeeds the destination is untouched; a writer destroyed
// before that (an exception on the way) removes its temporary file.
#include <cstddef>
#include <filesystem>
#include <memory>

namespace mirel::platform::media {

class AacFileWriter {
 public:
  static constexpr int kSampleRate = 16000;

  // Throws MediaError when the container, the encoder or the file cannot be opened.
  explicit AacFileWriter(std::filesystem::path destination);
  ~AacFileWriter();
  AacFileWriter(const AacFileWriter&) = delete;
  AacFileWriter& operator=(const AacFileWriter&) = delete;

  // Throws MediaError on an encoding or write failure.
  void write(const float* samples, std::size_t count);
  // Drains the encoder, writes the trailer, syncs and renames. Throws MediaError.
  void finish();

  const std::filesystem::path& temporaryPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirel::platform::media
