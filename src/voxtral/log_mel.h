#pragma once
// Voxtral's audio front end: 16 kHz mono samples to the [128, frames] log-mel
// spectrogram the encoder takes, one frame per 10 ms.
//
//   mx::array mel = voxtralLogMel(voxtralPadAudio(samples, 32, 17));  // batch
//
//   std::optional<std::vector<float>> tail;                            // streaming
//   auto [mel, next] = voxtralStreamingLogMel(block, tail);
//   tail = std::move(next);
//
// Window 400, hop 160; the transform is two products against a cosine and a
// sine basis, framing one gather. Bands are log10 of the power, floored at
// -6.5 (a fixed floor), then (x + 4) / 4: silence is -0.625 everywhere.
// Results are lazy MLX arrays; the caller evaluates them. Invalid counts and
// lengths throw std::invalid_argument.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mlx/array.h"

namespace mirel::voxtral {

inline constexpr int kMelSampleRate = 16000;
inline constexpr int kMelWindow = 400;
inline constexpr int kMelHop = 160;
inline constexpr int kMelBins = 201;      // 0 to 8 kHz in steps of 40 Hz
inline constexpr int kMelBands = 128;
inline constexpr int kSamplesPerToken = 1280;  // one audio token: 8 frames

// Built once per process and evaluated; shared by every caller.
const mlx::core::array& voxtralHannWindow();                                        // [400]
const std::pair<mlx::core::array, mlx::core::array>& voxtralDFTBasis();             // cos, sin: [201, 400]
const mlx::core::array& voxtralMelFilters();                                        // [128, 201]

// `left` and `right` tokens of silence around the samples, which are first
// padded with zeros to a whole number of tokens.
std::vector<float> voxtralPadAudio(std::span<const float> samples, std::int64_t leftTokens, std::int64_t rightTokens);

// [128, samples / 160]: frames centred by 200 zeros at either end, the last
// (mostly padding) frame dropped.
mlx::core::array voxtralLogMel(std::span<const float> samples);

struct VoxtralStreamingMel {
  mlx::core::array mel;      // [128, frames]
  std::vector<float> tail;   // samples the next call's frames start with
};

// Streaming form: `tail` is the previous call's tail, absent on a stream's
// first call (which starts the stream with 200 zeros). The frames of
// successive calls join into one sequence however the audio is split: the
// tail keeps every sample from the first frame not yet computed (240 to 399
// samples; the whole buffer while it is shorter than one window).
VoxtralStreamingMel voxtralStreamingLogMel(std::span<const float> samples,
                                           const std::optional<std::vector<float>>& tail);

// [frameCount, 400] windowed frames of a 1-D signal, one every 160 samples,
// all inside the signal.
mlx::core::array voxtralFrames(const mlx::core::array& signal, int frameCount);
// [F, 201] power spectrum to the [128, F] spectrogram.
mlx::core::array voxtralLogMelFromPower(const mlx::core::array& power);

}  // namespace mirel::voxtral
