#pragma once
// A source of decoded audio for playback: interleaved 32-bit float frames at
// the file's rate, one or two channels, decoded a little at a time so memory
// does not grow with the file.
#include <stdexcept>
#include <string>
#include <vector>

namespace mirel::platform::audio {

// Opening or decoding failed; the text is the library's description.
class AudioDecoderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;

  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
  // Length in seconds as the container declares it; 0 when unknown or empty.
  virtual double duration() const = 0;
  // Appends the next decoded frames to `out`; false at the end of the file.
  // Throws AudioDecoderError.
  virtual bool decode(std::vector<float>& out) = 0;
  // The next decode starts at `seconds`. Throws AudioDecoderError.
  virtual void seek(double seconds) = 0;
};

}  // namespace mirel::platform::audio
