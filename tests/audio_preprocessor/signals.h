#pragma once
// Test signals and measurements for the preprocessor tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace mirel::audio::test {

inline constexpr float kRate = 16000;

std::vector<float> sine(float hz, float amplitude, std::size_t count);
// Gaussian noise with the given RMS, reproducible from the seed.
std::vector<float> noise(float rms, std::size_t count, std::uint32_t seed);
std::vector<float> add(std::span<const float> a, std::span<const float> b);
float rmsOf(std::span<const float> x);
double dB(double ratio);
// Power per DFT bin 0..n/2 of x (plain DFT; short inputs only).
std::vector<double> powerSpectrum(std::span<const float> x);

// Splits `total` samples into call sizes following `pattern`, repeated;
// the last call takes what is left.
std::vector<std::size_t> splitSizes(std::size_t total, const std::vector<std::size_t>& pattern);

std::vector<float> readFloat32File(const std::filesystem::path& path);
std::filesystem::path fixturePath(const char* name);

}  // namespace mirel::audio::test
