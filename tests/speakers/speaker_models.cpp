/*
 * Runs a Python generator through the shell to write model files into a folder, and computes sine
 * samples at 16000 per second. Both model writers share one helper that differs by its mode
 * argument, waits for the generator to end and throws on a non-zero status.
 */
#include "speaker_models.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace mirel::test {

namespace {

void generate(const std::filesystem::path& folder, const char* mode) {
  // The mode stays unquoted, so an empty one adds no argument.
  const std::string command = std::string("'") + MIREL_PYTHON + "' '" + MIREL_MAKE_MODELS + "' '" + folder.string() +
                              "' " + mode;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_models.py failed: " + command);
}

}  // namespace

void writeToneModels(const std::filesystem::path& folder) { generate(folder, ""); }
void writeBenchModels(const std::filesystem::path& folder) { generate(folder, "--bench"); }

std::vector<float> tone(double frequency, double seconds, float amplitude) {
  // The cast drops any fraction of a sample.
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / 16000.0));
  }
  return out;
}

std::vector<float> tones(const std::vector<double>& frequencies, double seconds) {
  std::vector<float> out;
  for (double f : frequencies) {
    auto part = tone(f, seconds);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace mirel::test
