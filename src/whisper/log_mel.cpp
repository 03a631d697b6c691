/*
 * Computes a log-mel spectrogram from raw samples. Framing and windowing are done in plain loops,
 * and MLX then does the Fourier transform, filter bank and logarithm, one chunk of frames at a
 * time. The clamp relative to the maximum waits until the chunks are joined, because it depends on
 * the loudest value of the whole recording.
 */
#include "whisper/log_mel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "mlx/fft.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace mirel::whisper {

namespace mx = mlx::core;

namespace {

// A real 400-point transform has 201 distinct bins, from 0 to 8000 Hz in steps of 40 Hz.
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kChunkFrames = 1000;  // bounds the framed copy of long recordings

// Linear up to 1000 Hz, which is mel 15, and logarithmic above, where 27 mels multiply the
// frequency by 6.4: 6400 Hz is mel 42.
double hzToMel(double hz) {
  const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
  const double logStep = std::log(6.4) / 27.0;
  return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / fSp;
}

// Inverse of hzToMel; the constants of both must stay equal.
double melToHz(double mel) {
  const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
  const double logStep = std::log(6.4) / 27.0;
  return mel >= minLogMel ? minLogHz * std::exp(logStep * (mel - minLogMel)) : mel * fSp;
}

// Mirrors indices outside [0, n) back inside, as reflect padding does.
long reflectIndex(long i, long n) {
  // The period would be 0 here, and the modulo below would divide by it.
  if (n == 1) return 0;
  const long period = 2 * (n - 1);
  // The end samples are not repeated: with n = 5 the period is 8, so 5 maps to 3, and -2 becomes 6
  // and then 2. The remainder of a negative number is not positive in C++, hence the correction
  // that follows.
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace

std::vector<float> melFilters(int nMels) {
  if (nMels <= 0) throw std::invalid_argument("[melFilters] nMels must be positive, got " + std::to_string(nMels));
  const double fMax = kSampleRate / 2.0;
  std::vector<double> melHz(static_cast<std::size_t>(nMels) + 2);
  const double melMax = hzToMel(fMax);
  // Edges are evenly spaced in mel. Band m rises from edge m to m + 1 and falls to m + 2, so 80
  // bands need 82 edges.
  for (int i = 0; i < nMels + 2; ++i) melHz[i] = melToHz(melMax * i / (nMels + 1));

  std::vector<float> weights(static_cast<std::size_t>(nMels) * kBins);
  for (int m = 0; m < nMels; ++m) {
    const double lowerWidth = melHz[m + 1] - melHz[m], upperWidth = melHz[m + 2] - melHz[m + 1];
    // Scales each triangle to unit area in Hz, so wide high bands do not outweigh narrow low ones.
    const double norm = 2.0 / (melHz[m + 2] - melHz[m]);
    for (int k = 0; k < kBins; ++k) {
      const double f = fMax * k / (kBins - 1);
      const double lower = (f - melHz[m]) / lowerWidth, upper = (melHz[m + 2] - f) / upperWidth;
      weights[static_cast<std::size_t>(m) * kBins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
    }
  }
  return weights;
}

mx::array logMelSpectrogram(std::span<const float> samples, int nMels, int padding) {
  if (padding < 0) throw std::invalid_argument("[logMelSpectrogram] padding must not be negative");
  const long length = static_cast<long>(samples.size()) + padding;
  // A last part shorter than a hop gives no frame: 480,000 samples give 3000 frames, 479,999 give
  // 2999. Returning on zero frames also keeps an empty signal away from reflectIndex.
  const int frames = static_cast<int>(length / kHopLength);
  if (frames == 0) return mx::zeros({0, nMels}, mx::float32);

  std::vector<float> window(kFftSize);
  for (int n = 0; n < kFftSize; ++n)
    window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
  // Reflection uses the padded length, so the appended zeros are mirrored as part of the signal.
  auto sampleAt = [&](long i) -> float {
    i = reflectIndex(i, length);
    return i < static_cast<long>(samples.size()) ? samples[static_cast<std::size_t>(i)] : 0.0f;
  };

  const auto filters = melFilters(nMels);
  const mx::array filtersT = mx::transpose(mx::array(filters.data(), {nMels, kBins}, mx::float32));

  std::vector<mx::array> chunks;
  std::vector<float> framed;
  for (int first = 0; first < frames; first += kChunkFrames) {
    const int count = std::min(kChunkFrames, frames - first);
    framed.assign(static_cast<std::size_t>(count) * kFftSize, 0.0f);
    for (int f = 0; f < count; ++f) {
      // Frame 0 starts at sample -200, which centres it on sample 0.
      const long start = static_cast<long>(first + f) * kHopLength - kFftSize / 2;
      float* row = framed.data() + static_cast<std::size_t>(f) * kFftSize;
      for (int n = 0; n < kFftSize; ++n) row[n] = sampleAt(start + n) * window[n];
    }
    const mx::array spectrum = mx::fft::rfft(mx::array(framed.data(), {count, kFftSize}, mx::float32), -1);
    const mx::array power = mx::square(mx::abs(spectrum));
    mx::array logSpec = mx::log10(mx::maximum(mx::matmul(power, filtersT), mx::array(1e-10f)));
    // Evaluating each chunk now keeps the lazy graph from holding the framed input of all chunks
    // at once.
    mx::eval(logSpec);
    chunks.push_back(std::move(logSpec));
  }
  mx::array logSpec = chunks.size() == 1 ? chunks.front() : mx::concatenate(chunks, 0);
  // With a maximum of 0.5 the floor is -7.5, and the scaling below maps the two to 1.125 and
  // -0.875. Pure silence is -10 throughout and becomes -1.5.
  logSpec = mx::maximum(logSpec, mx::subtract(mx::max(logSpec), mx::array(8.0f)));
  logSpec = mx::divide(mx::add(logSpec, mx::array(4.0f)), mx::array(4.0f));
  mx::eval(logSpec);
  return logSpec;
}

}  // namespace mirel::whisper
