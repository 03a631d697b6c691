#pragma once
// Whisper's audio front end: 16 kHz samples to a log-mel spectrogram.
//
//   mx::array mel = logMelSpectrogram(samples, 80, kWindowSamples);  // [frames, 80]
//
// 400-point periodic Hann window, hop 160, centred frames (reflect padding),
// power spectrum, Slaney-scale mel bands with Slaney normalisation, log10
// clamped below at 1e-10 and at (max - 8), then (x + 4) / 4. One frame per
// 10 ms: 30 s give 3000 frames.
#include <span>
#include <vector>

#include "mlx/array.h"

namespace mirel::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kWindowFrames = 3000;                       // one 30-s window
inline constexpr int kWindowSamples = kWindowFrames * kHopLength;  // 480,000
inline constexpr int kFramesPerSecond = kSampleRate / kHopLength;  // 100

// The mel filter bank, [nMels, kFftSize / 2 + 1] row-major.
std::vector<float> melFilters(int nMels);

// `padding` zeros are appended before framing (transcription appends one
// window so the last window is complete). Returns float32 [frames, nMels]
// with frames = (samples.size() + padding) / kHopLength.
mlx::core::array logMelSpectrogram(std::span<const float> samples, int nMels, int padding = 0);

}  // namespace mirel::whisper
