#pragma once
// Real audio files for tests, made by the ffmpeg and sox command-line tools,
// and small signal helpers.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mirel::test {

// Runs a shell command; returns its standard output. Fails the test (fatal
// for the caller via ASSERT on the returned flag) when it exits non-zero.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult runCommand(const std::string& command);

// Quotes a path for the shell.
std::string shellQuote(const std::filesystem::path& p);

// `ffmpeg -v error -y <args>`; true on success.
bool ffmpeg(const std::string& args);

// One field of the first audio stream as ffprobe reports it ("" when absent).
std::string ffprobeStream(const std::filesystem::path& file, const std::string& field);

std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude = 0.5f);

// Normalised cross-correlation of the overlap of a and b, b shifted by `lag`.
double correlation(const std::vector<float>& a, const std::vector<float>& b, long lag = 0);

double rms(const float* samples, std::size_t count);

}  // namespace mirel::test

namespace mirel::test {
// How much of the signal is a tone of `frequency`: 1 for a pure tone of that
// frequency, near 0 for silence or other frequencies.
double toneFraction(const std::vector<float>& samples, double frequency, double rate);
}  // namespace mirel::test
