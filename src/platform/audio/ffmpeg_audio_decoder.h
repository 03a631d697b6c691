#pragma once
// AudioDecoder over FFmpeg (libavformat, libavcodec, libswresample) for any
// file it can read: the best audio stream, mono as mono, anything else as
// stereo. MPEG-4 priming is dropped by the decoder and the padding after the
// track's duration is cut here, so what plays is exactly duration() long.
#include <filesystem>
#include <memory>

#include "platform/audio/audio_decoder.h"

namespace mirel::platform::audio {

class FfmpegAudioDecoder : public AudioDecoder {
 public:
  // Opens the file and its decoder. Throws AudioDecoderError.
  explicit FfmpegAudioDecoder(const std::filesystem::path& path);
  ~FfmpegAudioDecoder() override;

  int sampleRate() const override;
  int channels() const override;
  double duration() const override;
  bool decode(std::vector<float>& out) override;
  void seek(double seconds) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirel::platform::audio
