/*
 * Generates repeatable tones and noise, measures their level and spectrum, and loads raw float
 * fixtures. The generators depend on their arguments alone and keep no state between calls, so a
 * test can rebuild the same input at will. Intermediate sums and phases are kept in double and
 * narrowed to float at the end.
 */
#include "signals.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

namespace mirel::audio::test {

// The phase comes from the index rather than a running sum, so rounding does not build up: at
// 16000 samples per second a 1000 Hz tone repeats every 16 samples.
std::vector<float> sine(float hz, float amplitude, std::size_t count) {
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return x;
}

std::vector<float> noise(float rms, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // The lower bound stays above zero because log(0) would make the sample infinite.
  std::uniform_real_distribution<double> u(1e-12, 1.0);
  std::vector<float> x(count);
  for (auto& v : x) {  // Box-Muller: the same numbers on every library
    v = static_cast<float>(rms * std::sqrt(-2 * std::log(u(rng))) * std::cos(2 * std::numbers::pi * u(rng)));
  }
  return x;
}

// The result has the length of a: a shorter b leaves the tail as it was, and extra samples of b
// are ignored.
std::vector<float> add(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out(a.begin(), a.end());
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
  return out;
}

float rmsOf(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

double dB(double ratio) { return 20 * std::log10(ratio); }

// Values are not normalised: a sine of amplitude A on an inner bin gives about (A * n / 2)
// squared, so compare spectra of equal length.
std::vector<double> powerSpectrum(std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<double> power(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Reducing k * i modulo n keeps the angle within one turn and so precise: k = 4000, i =
      // 7999, n = 8000 gives 4000, half a turn.
      const double phase = 2 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
      re += x[i] * std::cos(phase);
      im -= x[i] * std::sin(phase);
    }
    power[k] = re * re + im * im;
  }
  return power;
}

// A zero in the pattern yields an empty call, but at least one entry must be positive or the loop
// does not end. Total 2500 with {300, 0, 1600} gives 300, 0, 1600, 300, 0, 300.
std::vector<std::size_t> splitSizes(std::size_t total, const std::vector<std::size_t>& pattern) {
  std::vector<std::size_t> sizes;
  std::size_t used = 0;
  for (std::size_t i = 0; used < total; i = (i + 1) % pattern.size()) {
    const std::size_t take = std::min(pattern[i], total - used);
    sizes.push_back(take);
    used += take;
  }
  return sizes;
}

std::vector<float> readFloat32File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Integer division drops trailing bytes that do not fill a float.
  std::vector<float> x(std::filesystem::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  return x;
}

std::filesystem::path fixturePath(const char* name) {
  return std::filesystem::path(MIREL_PREPROCESSOR_FIXTURES) / name;
}

}  // namespace mirel::audio::test
