#pragma once
// Tiny speaker models in the toolkit's real ONNX format, written by
// make_models.py from the project's Python environment, and test tones.
#include <filesystem>
#include <vector>

namespace mirel::test {

inline constexpr double kToneA = 300.0;  // local speaker 0 of the tone models
inline constexpr double kToneB = 1500.0;

// segmentation.onnx and embedding.onnx in `folder`: fixed weights that hear
// the two tones as two voices. Throws when the generator fails.
void writeToneModels(const std::filesystem::path& folder);
// Random weights of the published models' shapes and sizes.
void writeBenchModels(const std::filesystem::path& folder);

std::vector<float> tone(double frequency, double seconds, float amplitude = 0.5f);
// Tones of `seconds` each, one after the other.
std::vector<float> tones(const std::vector<double>& frequencies, double seconds);

}  // namespace mirel::test
