#pragma once
// The EmbeddingGemma encoder's input: log-mel features of at most 20 s of
// 16 kHz mono audio, from the window and mel filter files of the model folder.
//
//   EmbeddingGemmaAudio audio(folder);               // hann_320.f32, mel_filters_257x128.f32
//   auto mel = audio.computeLogMel(samples, stop);    // [1, 2000, 128], [1, 2000], E
//
// Frames of 320 samples every 160, centred on t * 160, zero-padded to a
// 512-point DFT; magnitudes of bins 0..256 through the filter matrix, then
// ln(mel + 0.001). E counts the 40 ms encoder frames (four feature frames
// each) that carry audio.
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/coreml/multi_array.h"

namespace mirel::transcription {

struct LogMelFeatures {
  platform::coreml::MultiArray inputFeatures;  // "input_features": float32 [1, 2000, 128]
  platform::coreml::MultiArray featureMask;    // "feature_mask": float32 [1, 2000]
  int encoderFrames = 0;
};

class EmbeddingGemmaAudio {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr std::size_t kMaxSamples = 320000;
  static constexpr int kWindowLength = 320;
  static constexpr int kHop = 160;
  static constexpr int kDftSize = 512;
  static constexpr int kBins = 257;
  static constexpr int kMelBands = 128;
  static constexpr int kFrames = 2000;
  static constexpr float kLogOffset = 0.001f;

  // Reads both files; a read error is thrown, a wrong length is
  // TranscriptionEngineError::loadFailed.
  explicit EmbeddingGemmaAudio(const std::filesystem::path& folder);
  EmbeddingGemmaAudio(std::vector<float> hann, std::vector<float> filters);

  // Throws transcriptionFailed("EG2 requires finite 16 kHz mono samples") for
  // more than 320,000 samples or a non-finite one; base::TaskCancelled at the
  // check every 100 frames.
  LogMelFeatures computeLogMel(std::span<const float> samples, std::stop_token stop = {}) const;

  const std::vector<float>& hann() const { return hann_; }
  const std::vector<float>& filters() const { return filters_; }  // bin-major: [k * 128 + j]

  // The whole file as `count` floats; loadFailed when its length is not 4 * count.
  static std::vector<float> loadFloats(const std::filesystem::path& file, std::size_t count);

 private:
  std::vector<float> hann_;
  std::vector<float> filters_;
};

}  // namespace mirel::transcription
